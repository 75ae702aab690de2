// A receiver on loopback that speaks the control link's byte stream: it accepts connections,
// records what arrives and sends what a test tells it to. Header-only, plain POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"

// Waits until Pred holds, running the main thread's queued Synchronize calls meanwhile.
// Bounded: false after TimeoutMs.
inline bool WaitUntil(const std::function<bool()>& Pred, int TimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return Pred();
        if (!CheckSynchronize(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until Pred holds while the main thread takes no queued calls, so that a worker waiting in
// Synchronize stays where it is. Bounded: false after TimeoutMs.
inline bool WaitWithoutPumping(const std::function<bool()>& Pred, int TimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return Pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Keeps running queued Synchronize calls for a while (to let things that must not happen show).
inline void PumpFor(int Ms)
{
    WaitUntil([] { return false; }, Ms);
}

class TFakeReceiver {
public:
    struct TConnection {
        int Fd = -1;
        std::vector<std::uint8_t> Bytes;
        std::vector<std::chrono::steady_clock::time_point> ArrivalTimes;  // one per recv chunk
        std::vector<std::size_t> ArrivalOffsets;
        bool PeerClosed = false;
        std::atomic<bool> Paused{false};  // stops reading, so the sender's writes back up
        std::thread Reader;
    };

    explicit TFakeReceiver(const std::string& Address, int Port = 1235) : FAddress(Address)
    {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(Port));
        if (::inet_pton(AF_INET, Address.c_str(), &sa.sin_addr) != 1 || !IsLoopback(sa))
            throw std::runtime_error("fake receiver: loopback addresses only");
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(FListen, 8) != 0)
            throw std::runtime_error("fake receiver: cannot listen on " + Address + ": " + std::strerror(errno));
        FAcceptor = std::thread([this] { AcceptLoop(); });
    }

    ~TFakeReceiver()
    {
        FStop = true;
        FAcceptor.join();
        ::close(FListen);
        std::vector<std::shared_ptr<TConnection>> conns;
        {
            std::lock_guard<std::mutex> lock(FLock);
            conns = FConnections;
        }
        for (auto& c : conns) {
            c->Reader.join();
            ::close(c->Fd);
        }
    }

    int Accepted()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return static_cast<int>(FConnections.size());
    }

    // Bytes received so far on connection Index (0 = first accepted).
    std::vector<std::uint8_t> Bytes(int Index = -1)
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto c = Conn(Index);
        return c ? c->Bytes : std::vector<std::uint8_t>();
    }

    std::size_t ByteCount(int Index = -1) { return Bytes(Index).size(); }

    // When the byte at Offset arrived on connection Index.
    std::chrono::steady_clock::time_point ArrivalOf(std::size_t Offset, int Index = -1)
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto c = Conn(Index);
        std::size_t k = 0;
        while (k + 1 < c->ArrivalOffsets.size() && c->ArrivalOffsets[k + 1] <= Offset)
            ++k;
        return c->ArrivalTimes.at(k);
    }

    bool PeerClosed(int Index = -1)
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto c = Conn(Index);
        return c && c->PeerClosed;
    }

    void Send(const std::vector<std::uint8_t>& Data, int Index = -1)
    {
        int fd;
        {
            std::lock_guard<std::mutex> lock(FLock);
            auto c = Conn(Index);
            if (!c)
                throw std::runtime_error("fake receiver: no connection");
            fd = c->Fd;
        }
        std::size_t sent = 0;
        while (sent < Data.size()) {
            const ssize_t n = ::send(fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("fake receiver: send failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Stops (or resumes) reading connection Index; what the link writes then piles up in the
    // kernel's buffers until its writes block.
    void PauseReading(bool Paused, int Index = -1)
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto c = Conn(Index);
        if (c)
            c->Paused = Paused;
    }

    // Ends the connection from the receiver's side.
    void Close(int Index = -1)
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto c = Conn(Index);
        if (c)
            ::shutdown(c->Fd, SHUT_RDWR);
    }

private:
    static bool IsLoopback(const sockaddr_in& Sa) { return (ntohl(Sa.sin_addr.s_addr) >> 24) == 127; }

    std::shared_ptr<TConnection> Conn(int Index)
    {
        if (FConnections.empty())
            return nullptr;
        if (Index < 0)
            return FConnections.back();
        return Index < static_cast<int>(FConnections.size()) ? FConnections[static_cast<size_t>(Index)] : nullptr;
    }

    void AcceptLoop()
    {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto c = std::make_shared<TConnection>();
            c->Fd = fd;
            std::lock_guard<std::mutex> lock(FLock);
            FConnections.push_back(c);
            c->Reader = std::thread([this, c] { ReadLoop(c.get()); });
        }
    }

    void ReadLoop(TConnection* C)
    {
        std::vector<std::uint8_t> buf(1 << 20);
        while (!FStop) {
            if (C->Paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p{C->Fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(C->Fd, buf.data(), buf.size(), 0);
            std::lock_guard<std::mutex> lock(FLock);
            if (n <= 0) {
                C->PeerClosed = true;
                return;
            }
            C->ArrivalOffsets.push_back(C->Bytes.size());
            C->ArrivalTimes.push_back(std::chrono::steady_clock::now());
            C->Bytes.insert(C->Bytes.end(), buf.begin(), buf.begin() + n);
        }
    }

    std::string FAddress;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FAcceptor;
    std::mutex FLock;
    std::vector<std::shared_ptr<TConnection>> FConnections;
};
