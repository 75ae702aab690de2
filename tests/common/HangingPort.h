// A receiver's control port (1235) on a loopback address whose accept queue is full: a connect
// to it neither stands nor fails until the sender gives up after its 3 s time-out, unless
// Release makes room first; the connect then stands at the handshake's next try, about a second
// after it began. Throws when it cannot listen or the queue does not fill.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

class THangingPort {
public:
    explicit THangingPort(const std::string& Address)
    {
        FAddress.sin_family = AF_INET;
        FAddress.sin_port = htons(1235);
        ::inet_pton(AF_INET, Address.c_str(), &FAddress.sin_addr);
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&FAddress), sizeof FAddress) != 0 || ::listen(FListen, 0) != 0)
            throw std::runtime_error("hanging port: cannot listen on " + Address);
        // Until a connect of our own no longer completes: then the queue is full.
        for (int i = 0; i < 16; ++i)
            if (!Fill())
                return;
        throw std::runtime_error("hanging port: the queue did not fill");
    }
    ~THangingPort()
    {
        Release();
        ::close(FListen);
    }

    void Release()
    {
        // The filler still trying its handshake would take the room made here.
        for (int fd : FFillers)
            ::close(fd);
        FFillers.clear();
        pollfd p{FListen, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ::close(fd);
        }
    }

private:
    bool Fill()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        FFillers.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&FAddress), sizeof FAddress);
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 300) > 0;
    }

    sockaddr_in FAddress{};
    int FListen = -1;
    std::vector<int> FFillers;
};
