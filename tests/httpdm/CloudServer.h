// Peers for the cloud client's tests, all on loopback with ephemeral ports: a real HTTP server
// (cpp-httplib) that records every request, a server that accepts and never answers, and a port
// where nothing listens.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// One recorded POST, copied out of the request before any handler runs, so later changes by a
// handler do not show here.
struct TSeenRequest {
    std::string Path;
    std::string Body;
    std::string Accept;
    std::string ContentType;
    std::vector<std::string> Cookies;  // every Cookie header, in order
    // Steady-clock time at which Serve recorded the request; tests subtract two of these to
    // measure spacing between posts.
    std::chrono::steady_clock::time_point Time;
};

inline bool IsCloudTestAddress(const std::string& Address)
{
    in_addr a{};
    return ::inet_pton(AF_INET, Address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

class TCloudServer {
public:
    // Index counts the requests from 0; the default answer is 200 with "{}".
    using THandler = std::function<void(int Index, const httplib::Request&, httplib::Response&)>;

    // Refuses non-loopback addresses before anything is bound, then binds and starts listening; a
    // failure in Start throws out of the constructor.
    explicit TCloudServer(const std::string& Address, int Port = 0) : FAddress(Address)
    {
        if (!IsCloudTestAddress(Address))
            throw std::runtime_error("cloud test server: loopback addresses only");
        Start(Port);
    }
    ~TCloudServer() { Stop(); }

    // May be called again after Stop to listen anew, even on the same port; FRequests is not
    // cleared, so request indices continue from the count already recorded. A second Start without
    // Stop would reassign a still-joinable FThread, which std::thread turns into std::terminate.
    void Start(int Port = 0)
    {
        FServer = std::make_unique<httplib::Server>();
        // One request per connection: stopping never waits for an idle keep-alive.
        FServer->set_keep_alive_max_count(1);
        // Only POST is routed to Serve; the regex matches any path, so every posted path is
        // recorded.
        FServer->Post(R"(.*)", [this](const httplib::Request& Req, httplib::Response& Res) { Serve(Req, Res); });
        // Port 0 lets httplib pick a free port and return it; an explicit port reports success as
        // a bool, mapped here to that port or -1.
        if (Port == 0)
            FPort = FServer->bind_to_any_port(FAddress);
        else if (FServer->bind_to_port(FAddress, Port))
            FPort = Port;
        else
            FPort = -1;
        if (FPort <= 0)
            throw std::runtime_error("cloud test server: cannot listen");
        // The port is already bound, so clients can connect even before the listening thread runs.
        FThread = std::thread([this] { FServer->listen_after_bind(); });
        // Waits at most about one second (500 × 2 ms) for the server to report it is running, and
        // does not throw if it never does.
        for (int i = 0; i < 500 && !FServer->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Safe to call twice: after the first call FServer is null and the second returns at once,
    // which lets the destructor call it after a test already stopped the server.
    void Stop()
    {
        if (!FServer)
            return;
        // Makes listen_after_bind return, so the join below cannot hang; with one request per
        // connection no idle keep-alive holds it up.
        FServer->stop();
        if (FThread.joinable())
            FThread.join();
        FServer.reset();
    }

    int Port() const { return FPort; }
    std::string Base() const { return "http://" + FAddress + ":" + std::to_string(FPort) + "/"; }

    void SetHandler(THandler Handler)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FHandler = std::move(Handler);
    }

    // Returns a copy taken under the lock, so the caller may inspect it while the server thread
    // keeps appending.
    std::vector<TSeenRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FRequests;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FRequests.size();
    }

private:
    // Runs on httplib's worker thread. The request is recorded and the handler copied under the
    // lock, but the handler runs outside it, so a handler may call Requests or Count without
    // deadlocking and SetHandler from the test thread never races with a call in progress.
    void Serve(const httplib::Request& Req, httplib::Response& Res)
    {
        TSeenRequest seen;
        seen.Path = Req.path;
        seen.Body = Req.body;
        seen.Accept = Req.get_header_value("Accept");
        seen.ContentType = Req.get_header_value("Content-Type");
        // Each Cookie header is kept as its own entry, so two headers show as two strings rather
        // than one joined value.
        for (std::size_t i = 0; i < Req.get_header_value_count("Cookie"); ++i)
            seen.Cookies.push_back(Req.get_header_value("Cookie", i));
        seen.Time = std::chrono::steady_clock::now();
        THandler handler;
        int index;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // The index is the request's position in FRequests, so the first request ever recorded
            // gets 0 and a restarted server continues counting.
            index = static_cast<int>(FRequests.size());
            FRequests.push_back(seen);
            handler = FHandler;
        }
        // Defaults are set before the handler so it only needs to change what differs, e.g. just
        // the status or a header.
        Res.status = 200;
        Res.set_content("{}", "application/json");
        if (handler)
            handler(index, Req, Res);
    }

    std::string FAddress;
    int FPort = 0;
    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    std::mutex FLock;
    THandler FHandler;
    std::vector<TSeenRequest> FRequests;
};

// Accepts connections, reads whatever comes and never answers.
class TSilentServer {
public:
    explicit TSilentServer(const std::string& Address)
    {
        if (!IsCloudTestAddress(Address))
            throw std::runtime_error("silent server: loopback addresses only");
        // The sockaddr keeps port 0, so bind takes a free port of the system's choosing, read back
        // by getsockname below.
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, Address.c_str(), &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(FListen, 8) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("silent server: cannot listen");
        FBase = "http://" + Address + ":" + std::to_string(ntohs(sa.sin_port)) + "/";
        FThread = std::thread([this] { Loop(); });
    }
    // FStop is seen by Loop within one 20 ms poll, so the join is short; FConnections is touched
    // only by the loop thread, and only after the join is it read here, which is why it needs no
    // lock.
    ~TSilentServer()
    {
        FStop = true;
        FThread.join();
        for (int fd : FConnections)
            ::close(fd);
        ::close(FListen);
    }

    std::string Base() const { return FBase; }
    // Counts every accepted connection and never goes down when one is closed, so tests can wait
    // for the n-th connection attempt.
    int Accepted() const { return FAccepted.load(); }

private:
    // Rebuilds the poll set each round from the listener plus all open connections, with a 20 ms
    // timeout so FStop is checked often.
    void Loop()
    {
        while (!FStop) {
            std::vector<pollfd> fds{{FListen, POLLIN, 0}};
            for (int fd : FConnections)
                fds.push_back({fd, POLLIN, 0});
            // Timeouts and poll errors just start the next round.
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                // A connection accepted here is not in this round's fds, so it is first watched in
                // the next round.
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    FConnections.push_back(fd);
                    ++FAccepted;
                }
            }
            char buf[4096];
            // Incoming bytes are read and thrown away; only recv returning 0, the peer's orderly
            // close, closes the descriptor. An error or EAGAIN from the non-blocking recv leaves
            // the connection open.
            for (std::size_t i = 1; i < fds.size(); ++i)
                if ((fds[i].revents & (POLLIN | POLLHUP)) && ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
                    ::close(fds[i].fd);
                    // The descriptor is closed before erasing, and erasing by value is needed
                    // because its position in FConnections is one less than in fds.
                    FConnections.erase(std::find(FConnections.begin(), FConnections.end(), fds[i].fd));
                }
        }
    }

    int FListen = -1;
    std::string FBase;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAccepted{0};
    std::vector<int> FConnections;
};

// An address and port where nothing listens: every connection attempt is refused at once.
inline std::string RefusingBase(const std::string& Address)
{
    // Binds to port 0 only to have the system name a free port, then closes the socket without
    // listen, so connects to that port are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, Address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return "http://" + Address + ":" + std::to_string(ntohs(sa.sin_port)) + "/";
}
