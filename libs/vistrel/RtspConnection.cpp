#include "RtspConnection.h"

#include "Vistrel.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace vistrel {
namespace {

// Nobody answering the connect, no reply to a request, or a write that moves nothing: given up
// on after this long.
constexpr int64_t kConnectBoundUs = 3'000'000;
constexpr int64_t kReplyBoundUs = 3'000'000;
constexpr int64_t kStallBoundUs = 3'000'000;
// After a stop, the frame being written may finish in this time; then TEARDOWN gets as long.
// Both are short so that a stop always returns well within a second.
constexpr int64_t kStopGraceUs = 250'000;
constexpr int64_t kTeardownBoundUs = 150'000;
// A send buffer this size holds a fraction of a second of video at the highest bit rate: enough
// for the widest LAN round trip, small enough that a slow receiver shows as blocked writes in
// well under a second instead of as seconds of latency piling up in the kernel.
constexpr int kSendBufferBytes = 256 * 1024;
constexpr size_t kMaxReplyBytes = 64 * 1024;

// A receiver that is switched off, or a Wi-Fi link that goes away, answers nothing more, and a
// still desktop is a few KB/s: the send buffer would take about a minute to fill before the stall
// bound could see anything. So the kernel gives up on what stays unacknowledged for 8 s, and
// probes an idle connection after 5 s, once a second; the next send, poll or recv then fails
// with ETIMEDOUT and the stream ends as lost.
void WatchForVanishingReceiver(int fd)
{
    const int on = 1;
    const int idleSeconds = 5;
    const int probeIntervalSeconds = 1;
    const int probes = 3;
    const unsigned unacknowledgedMs = 8000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probeIntervalSeconds, sizeof probeIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

int RemainingMs(int64_t deadline)
{
    const int64_t left = deadline - av_gettime_relative();
    if (left <= 0)
        return 0;
    return static_cast<int>((left + 999) / 1000);
}

std::string HeaderValue(const std::string& message, const char* name)
{
    const size_t length = std::strlen(name);
    size_t at = message.find("\r\n");
    while (at != std::string::npos && at + 2 < message.size()) {
        const size_t begin = at + 2;
        const size_t end = message.find("\r\n", begin);
        if (end == std::string::npos || end == begin)
            break;
        if (end - begin > length && message[begin + length] == ':' &&
            strncasecmp(message.c_str() + begin, name, length) == 0) {
            std::string value = message.substr(begin + length + 1, end - begin - length - 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        at = end;
    }
    return {};
}

} // namespace

RtspConnection::RtspConnection(int wakeFd) : wakeFd_(wakeFd) {}

RtspConnection::~RtspConnection() { Close(); }

int RtspConnection::Open(const std::string& url, const std::string& sdp)
{
    char host[256];
    char path[1024];
    int port = -1;
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, path, sizeof path, url.c_str());
    if (!host[0])
        return VISTREL_ERROR_BAD_ADDRESS;
    url_ = url;
    if (const int error = Connect(host, port < 0 ? 554 : port))
        return error;

    std::string reply;
    if (const int error = Request("OPTIONS", url_, "", "", &reply))
        return error;
    if (const int error = Request("ANNOUNCE", url_, "Content-Type: application/sdp\r\n", sdp, &reply))
        return error;
    if (const int error = Request("SETUP", url_ + "/streamid=0",
                                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n", "", &reply))
        return error;
    session_ = HeaderValue(reply, "Session");
    session_ = session_.substr(0, session_.find(';'));
    const std::string transport = HeaderValue(reply, "Transport");
    const size_t interleaved = transport.find("interleaved=");
    if (interleaved != std::string::npos)
        rtpChannel_ = static_cast<uint8_t>(std::atoi(transport.c_str() + interleaved + 12) & 0xfe);
    if (const int error = Request("RECORD", url_, "Range: npt=0.000-\r\n", "", &reply))
        return error;
    recording_ = true;
    return 0;
}

int RtspConnection::Connect(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return VISTREL_ERROR_RECEIVER_UNREACHABLE;
    sockaddr_storage address{};
    const socklen_t addressLength = found->ai_addrlen;
    std::memcpy(&address, found->ai_addr, addressLength);
    freeaddrinfo(found);

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return VISTREL_ERROR_INTERNAL;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int sendBuffer = kSendBufferBytes;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    WatchForVanishingReceiver(fd_);

    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return VISTREL_ERROR_RECEIVER_UNREACHABLE;
    switch (WaitFor(POLLOUT, av_gettime_relative() + kConnectBoundUs)) {
    case Ready::Stopped:
        return kStopped;
    case Ready::TimedOut:
        return VISTREL_ERROR_RECEIVER_UNREACHABLE;
    case Ready::Yes:
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? 0 : VISTREL_ERROR_RECEIVER_UNREACHABLE;
}

RtspConnection::Ready RtspConnection::WaitFor(short events, int64_t deadline)
{
    for (;;) {
        pollfd waits[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = poll(waits, 2, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (waits[1].revents)
            return Ready::Stopped;
        return ready > 0 ? Ready::Yes : Ready::TimedOut;
    }
}

int RtspConnection::Request(const std::string& method, const std::string& uri, const std::string& headers,
                            const std::string& body, std::string* reply)
{
    std::string message = method + " " + uri + " RTSP/1.0\r\n" + headers;
    message += "CSeq: " + std::to_string(++sequence_) + "\r\n";
    message += "User-Agent: Lumora\r\n";
    if (!session_.empty())
        message += "Session: " + session_ + "\r\n";
    if (!body.empty())
        message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    message += "\r\n" + body;
    const Written written = WriteAll(message.data(), message.size(), kReplyBoundUs, OnStop::Abandon);
    if (written == Written::Stopped)
        return kStopped;
    if (written != Written::Done)
        return VISTREL_ERROR_SESSION_REFUSED;
    if (const int error = ReadReply(reply))
        return error;
    // "RTSP/1.0 200 OK": anything but a 2xx is the receiver saying no.
    if (reply->compare(0, 5, "RTSP/") != 0)
        return VISTREL_ERROR_SESSION_REFUSED;
    const size_t space = reply->find(' ');
    if (space == std::string::npos || (*reply)[space + 1] != '2')
        return VISTREL_ERROR_SESSION_REFUSED;
    return 0;
}

// A write moves everything or ends with why not. Nothing moving for boundUs is a stall. While
// recording, whatever the receiver sends is read and dropped meanwhile (nothing in it is needed,
// and its closing the connection shows that way).
RtspConnection::Written RtspConnection::WriteAll(const void* bytes, size_t size, int64_t boundUs, OnStop onStop)
{
    const auto* data = static_cast<const uint8_t*>(bytes);
    size_t sent = 0;
    int64_t stallDeadline = av_gettime_relative() + boundUs;
    int64_t graceDeadline = 0;
    while (sent < size) {
        const ssize_t n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            stallDeadline = av_gettime_relative() + boundUs;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Written::Failed;

        const bool watchStop = onStop != OnStop::Ignore && graceDeadline == 0;
        const int64_t deadline = graceDeadline ? std::min(stallDeadline, graceDeadline) : stallDeadline;
        pollfd waits[2] = {{fd_, static_cast<short>(recording_ ? POLLOUT | POLLIN : POLLOUT), 0},
                           {wakeFd_, POLLIN, 0}};
        const int ready = poll(waits, watchStop ? 2 : 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (watchStop && waits[1].revents) {
            if (onStop == OnStop::Abandon)
                return Written::Stopped;
            graceDeadline = av_gettime_relative() + kStopGraceUs;
            continue;
        }
        if (ready == 0)
            return graceDeadline ? Written::Stopped : Written::Stalled;
        if (waits[0].revents & (POLLERR | POLLNVAL))
            return Written::Failed;
        if ((waits[0].revents & (POLLIN | POLLHUP)) && (!recording_ || !DrainIncoming()))
            return Written::Failed;
    }
    return Written::Done;
}

int RtspConnection::ReadReply(std::string* reply)
{
    reply->clear();
    const int64_t deadline = av_gettime_relative() + kReplyBoundUs;
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = reply->find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const std::string length = HeaderValue(reply->substr(0, headerEnd + 2), "Content-Length");
                wanted = headerEnd + 4 + static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
            }
        }
        if (headerEnd != std::string::npos && reply->size() >= wanted)
            return 0;
        if (reply->size() > kMaxReplyBytes)
            return VISTREL_ERROR_SESSION_REFUSED;
        const Ready ready = WaitFor(POLLIN, deadline);
        if (ready == Ready::Stopped)
            return kStopped;
        if (ready == Ready::TimedOut)
            return VISTREL_ERROR_SESSION_REFUSED;
        char buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return VISTREL_ERROR_SESSION_REFUSED;
        reply->append(buffer, static_cast<size_t>(got));
    }
}

// The receiver has nothing to tell a publisher that we act on, but what it sends is read so that
// it never backs up, and its closing the connection is noticed even while writes still succeed.
bool RtspConnection::DrainIncoming()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int RtspConnection::SendFrame(const uint8_t* data, size_t size)
{
    if (fd_ < 0 || broken_)
        return VISTREL_ERROR_STREAM_LOST;
    if (!DrainIncoming()) {
        broken_ = true;
        return VISTREL_ERROR_STREAM_LOST;
    }
    // A frame is either delivered whole or is the last thing on this connection.
    broken_ = true;
    switch (WriteAll(data, size, kStallBoundUs, OnStop::Grace)) {
    case Written::Done:
        broken_ = false;
        return 0;
    case Written::Stopped:
        return kStopped;
    case Written::Stalled:
    case Written::Failed:
        break;
    }
    return VISTREL_ERROR_STREAM_LOST;
}

void RtspConnection::Close()
{
    if (fd_ < 0)
        return;
    if (broken_) {
        Reset();
        return;
    }
    if (recording_) {
        const std::string teardown = "TEARDOWN " + url_ + " RTSP/1.0\r\nCSeq: " + std::to_string(++sequence_) +
                                     "\r\nUser-Agent: Lumora\r\nSession: " + session_ + "\r\n\r\n";
        // The reply is not waited for: the receiver ends the stream on the request itself.
        if (WriteAll(teardown.data(), teardown.size(), kTeardownBoundUs, OnStop::Ignore) != Written::Done) {
            Reset();
            return;
        }
    }
    close(fd_);
    fd_ = -1;
}

// Closing with a zero linger discards what the kernel still holds and resets the connection, so
// a receiver that wakes up later gets no more of a frame that can never be completed.
void RtspConnection::Reset()
{
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd_);
    fd_ = -1;
}

} // namespace vistrel
