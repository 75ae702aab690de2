#include "IdSocketHandle.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "IdExceptions.h"

namespace {

constexpr std::size_t ChunkSize = 64 * 1024;

// Every system call of this file goes through here (close excepted: the descriptor is gone even
// when it reports EINTR): a signal that lands in a call is no failure.
template <class TCall>
auto RetryOnEintr(TCall Call)
{
    for (;;) {
        const auto result = Call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

[[noreturn]] void RaiseNotConnected()
{
    throw EIdNotConnected(u"Not connected");
}

// A receiver that is switched off, or a Wi-Fi link that goes away, sends nothing more: no reset,
// no FIN. With the kernel's defaults such a connection looks healthy for a quarter of an hour,
// data piling up unacknowledged while the link counts itself connected. So the kernel gives up
// on what stays unacknowledged for 8 s, and probes an idle connection after 5 s, once a second:
// either way the next read, write or wait fails with ETIMEDOUT, which takes the link's error path.
void WatchForVanishingPeer(int ASocket)
{
    const int on = 1;
    const int idleSeconds = 5;
    const int probeIntervalSeconds = 1;
    const int probes = 3;
    const unsigned unacknowledgedMs = 8000;
    ::setsockopt(ASocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(ASocket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(ASocket, IPPROTO_TCP, TCP_KEEPINTVL, &probeIntervalSeconds, sizeof probeIntervalSeconds);
    ::setsockopt(ASocket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(ASocket, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

}  // namespace

TIdSocketHandle::TIdSocketHandle() : Chunk(ChunkSize)
{
    FSocket = RetryOnEintr([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
    if (FSocket < 0)
        RaiseSocketError(errno, u"Cannot create socket");
    FWake = RetryOnEintr([] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    if (FWake < 0) {
        const int err = errno;
        ::close(FSocket);
        RaiseSocketError(err, u"Cannot create socket");
    }
    // The link's frames are a few bytes each and wait for an answer: Nagle would hold them back.
    const int on = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    WatchForVanishingPeer(FSocket);
}

TIdSocketHandle::~TIdSocketHandle()
{
    ::close(FWake);
    ::close(FSocket);
}

void TIdSocketHandle::RaiseSocketError(int AError, const char16_t* AWhat)
{
    throw EIdSocketError(AError, UnicodeString(AWhat) + u": socket error # " + IntToStr(AError) + u", " +
                                     SysErrorMessage(AError));
}

void TIdSocketHandle::ConnectTo(const sockaddr_in& AAddress, int ATimeout)
{
    // Not retried on EINTR: an interrupted non-blocking connect goes on in the background, like
    // one in progress, and a second call would only say so.
    if (::connect(FSocket, reinterpret_cast<const sockaddr*>(&AAddress), sizeof AAddress) == 0)
        return;
    if (errno != EINPROGRESS && errno != EINTR)
        RaiseSocketError(errno, u"Connect failed");
    bool ready;
    try {
        ready = WaitFor(POLLOUT, ATimeout);
    } catch (const EIdNotConnected&) {
        throw EIdNotConnected(u"Connect interrupted by Disconnect");
    }
    if (!ready)
        throw EIdConnectTimeout(u"Connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (RetryOnEintr([&] { return ::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &err, &len); }) != 0)
        err = errno;
    // A shutdown of a socket still connecting fails the connect with ECONNRESET: that is ours.
    if (Closed())
        throw EIdNotConnected(u"Connect interrupted by Disconnect");
    if (err != 0)
        RaiseSocketError(err, u"Connect failed");
}

void TIdSocketHandle::Close()
{
    if (FClosed.exchange(true))
        return;
    // The flag goes first: whoever sees the effects of the shutdown also sees why.
    ::shutdown(FSocket, SHUT_RDWR);
    const std::uint64_t one = 1;
    if (RetryOnEintr([&] { return ::write(FWake, &one, sizeof one); }) < 0) {
        // The counter cannot overflow from one write; the shutdown has woken the socket anyway.
    }
}

bool TIdSocketHandle::WaitFor(short AEvents, int ATimeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ATimeout, 0));
    for (;;) {
        if (Closed())
            RaiseNotConnected();
        int wait = -1;
        if (ATimeout >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        pollfd fds[2] = {{FSocket, AEvents, 0}, {FWake, POLLIN, 0}};
        // A retry after a signal waits the full time again: a little late, never early.
        if (RetryOnEintr([&] { return ::poll(fds, 2, wait); }) < 0)
            RaiseSocketError(errno, u"Wait on socket failed");
        // Close() sets the flag before its shutdown, which may wake us before the eventfd does.
        if (fds[1].revents != 0 || Closed())
            RaiseNotConnected();
        // Errors and hang-ups count as ready: the recv or send that follows tells which.
        if (fds[0].revents != 0)
            return true;
        if (ATimeout >= 0 && Clock::now() >= deadline)
            return false;
    }
}

ssize_t TIdSocketHandle::Receive(void* ABuffer, std::size_t ALength)
{
    const ssize_t n = RetryOnEintr([&] { return ::recv(FSocket, ABuffer, ALength, MSG_DONTWAIT); });
    if (n > 0)
        return n;
    // Our own shutdown also reads as an end of stream: tell it apart from the peer's.
    if (Closed())
        RaiseNotConnected();
    if (n == 0) {
        PeerClosed = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -1;
    Failed = true;
    RaiseSocketError(errno, u"Read failed");
}

void TIdSocketHandle::SendAll(const void* AData, std::size_t ALength, int ATimeout)
{
    const auto* p = static_cast<const std::uint8_t*>(AData);
    while (ALength > 0) {
        if (Closed())
            RaiseNotConnected();
        const ssize_t n = RetryOnEintr([&] { return ::send(FSocket, p, ALength, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (n >= 0) {
            p += n;
            ALength -= static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(POLLOUT, ATimeout)) {
                Failed = true;
                throw EIdWriteTimeout(u"Write timed out");
            }
            continue;
        }
        if (Closed())
            RaiseNotConnected();
        Failed = true;
        RaiseSocketError(errno, u"Write failed");
    }
}

bool TIdSocketHandle::PeerGone()
{
    if (PeerClosed)
        return true;
    std::uint8_t byte;
    const ssize_t n = RetryOnEintr([&] { return ::recv(FSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    if (n > 0)
        return false;
    if (n == 0) {
        // Nothing left in the socket and the peer's FIN is in: nothing more can come.
        PeerClosed = true;
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return false;
    Failed = true;
    return true;
}

std::size_t TIdSocketHandle::BufferSize()
{
    std::lock_guard<std::mutex> lock(FBufferLock);
    return FBuffer.size() - FBufferStart;
}

void TIdSocketHandle::BufferAppend(const void* AData, std::size_t ALength)
{
    std::lock_guard<std::mutex> lock(FBufferLock);
    const auto* p = static_cast<const std::uint8_t*>(AData);
    FBuffer.insert(FBuffer.end(), p, p + ALength);
}

std::size_t TIdSocketHandle::BufferExtract(void* ABuffer, std::size_t AMax)
{
    std::lock_guard<std::mutex> lock(FBufferLock);
    const std::size_t n = std::min(AMax, FBuffer.size() - FBufferStart);
    if (n > 0)
        std::memcpy(ABuffer, FBuffer.data() + FBufferStart, n);
    FBufferStart += n;
    if (FBufferStart == FBuffer.size()) {
        FBuffer.clear();
        FBufferStart = 0;
    } else if (FBufferStart >= ChunkSize && FBufferStart * 2 >= FBuffer.size()) {
        // Drop the consumed front now and then rather than on every read.
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FBufferStart));
        FBufferStart = 0;
    }
    return n;
}
