/*
 * Relays RTSP connections from a fixed loopback port to ffmpeg processes that are each started
 * ahead of time on a loopback address of their own. Start binds the port, spawns the first spare
 * backend and launches the acceptor thread. For each client, the acceptor connects to the spare,
 * starts a pump thread that copies bytes both ways, and spawns a new spare at once. The pump
 * passes the sender's bytes through Record, which updates per-session statistics in FSessions
 * under FLock. Tests read those through Sessions and the Wait methods, and Stop ends the acceptor,
 * which in turn joins the pumps and ends the backends.
 */
#include "RtspRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace e2e {
namespace {

// The public listener and every backend use this same port and differ only by address.
constexpr int kRtspPort = 5000;

sockaddr_in LoopbackAddress(const std::string& Address, int Port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(Port));
    // The result of inet_pton is not checked here: Start passes an address only after IsLoopback
    // has parsed it, and backend addresses are built as 127.0.x.y.
    inet_pton(AF_INET, Address.c_str(), &sa.sin_addr);
    return sa;
}

bool IsLoopback(const std::string& Address)
{
    in_addr a{};
    return inet_pton(AF_INET, Address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool SendAll(int Fd, const char* Data, std::size_t Size)
{
    while (Size > 0) {
        // With MSG_NOSIGNAL, sending to a peer that has closed returns an error instead of raising
        // SIGPIPE, so the pump simply ends that session. Any result of zero or less, EINTR
        // included, counts as failure.
        const ssize_t n = send(Fd, Data, Size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

RtspRelay::~RtspRelay() { Stop(); }

bool RtspRelay::Start(const std::string& Address, const std::string& Directory, std::string* Error, int BackendSubnet)
{
    if (!IsLoopback(Address)) {
        *Error = "loopback addresses only";
        return false;
    }
    FAddress = Address;
    FDirectory = Directory;
    FBackendSubnet = BackendSubnet;
    // The fixed port may be held for a while by a run elsewhere on this machine.
    const sockaddr_in sa = LoopbackAddress(Address, kRtspPort);
    // Retries socket, bind and listen every 200 ms for up to 60 s. Each failed attempt closes its
    // socket so that no descriptor leaks. SO_REUSEADDR lets the bind succeed while connections
    // from an earlier listener still linger.
    const bool bound = Eventually(
        [&] {
            FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (bind(FListen, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && listen(FListen, 16) == 0)
                return true;
            close(FListen);
            FListen = -1;
            return false;
        },
        Millis(60000), Millis(200));
    if (!bound) {
        *Error = "cannot listen on " + Address + ":5000: " + std::strerror(errno);
        return false;
    }
    // The first spare must exist before the acceptor runs, because AcceptLoop hands FSpare to the
    // first client. If spawning fails, the listening socket stays open until Stop.
    if (!StartBackend(Error))
        return false;
    FAcceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void RtspRelay::Stop()
{
    // The exchange makes only the first call do the work, whether Stop is called directly or from
    // the destructor. A running acceptor calls EndSessions itself as it exits. Without an
    // acceptor, EndSessions runs here so that any spare still gets ended.
    if (FStop.exchange(true))
        return;
    if (FAcceptor.joinable())
        FAcceptor.join();
    else
        EndSessions();
    // The socket is closed only after the acceptor has been joined, so poll and accept never touch
    // a closed descriptor.
    if (FListen >= 0)
        close(FListen);
}

void RtspRelay::EndSessions()
{
    // FLive is taken out under the lock, and the joins happen outside it, because each pump takes
    // FLock itself to mark its session over. After this, FLive is empty and BackendEndedCleanly
    // returns false.
    std::vector<std::unique_ptr<Live>> live;
    {
        std::lock_guard<std::mutex> lock(FLock);
        live.swap(FLive);
    }
    for (auto& l : live) {
        if (l->Pump.joinable())
            l->Pump.join();
        // Each pump has already closed both of its sockets before its backend is ended. Live
        // backends are given 3000 ms here, and the idle spare is given 0.
        l->Process->Terminate(Millis(3000));
    }
    if (FSpare.Process)
        FSpare.Process->Terminate(Millis(0));
}

bool RtspRelay::StartBackend(std::string* Error)
{
    // The counter n selects address 127.0.<subnet>.(1 + n % 250): n = 0 gives .1, n = 249 gives
    // .250, and n = 250 wraps back to .1. It also selects the files session-n.mkv and
    // session-n.log.
    const int n = FNextBackend++;
    FSpare.Address = "127.0." + std::to_string(FBackendSubnet) + "." + std::to_string(1 + n % 250);
    FSpare.File = FDirectory + "/session-" + std::to_string(n) + ".mkv";
    FSpare.Process = std::make_unique<ChildProcess>();
    const std::string url = "rtsp://" + FSpare.Address + ":5000/live/test";
    // With -rtsp_flags listen, ffmpeg acts as the RTSP server at url and takes the sender's
    // stream. -c copy writes the packets unchanged, and -y overwrites an existing file.
    const std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                        "-rtsp_flags", "listen", "-i", url, "-c", "copy", "-y", FSpare.File};
    if (!FSpare.Process->Spawn(argv, FDirectory + "/session-" + std::to_string(n) + ".log")) {
        *Error = "cannot run ffmpeg";
        return false;
    }
    return true;
}

void RtspRelay::AcceptLoop()
{
    while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        // The 50 ms timeout bounds how long the loop takes to notice FStop.
        if (poll(&p, 1, 50) <= 0)
            continue;
        const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // The spare was started when the previous session began; it is normally listening by now.
        int server = -1;
        // Waits up to 15 s for the spare to listen. If it never does, or if connect fails, the
        // client is dropped and the same spare is kept for the next connection.
        if (vistrel_peers::WaitListening(FSpare.Address, kRtspPort, Millis(15000))) {
            server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in sa = LoopbackAddress(FSpare.Address, kRtspPort);
            if (connect(server, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
                close(server);
                server = -1;
            }
        }
        if (server < 0) {
            close(client);
            continue;
        }
        auto live = std::make_unique<Live>();
        // The spare's process moves into the live entry. FSpare.File is read below, before
        // StartBackend overwrites FSpare.
        live->Process = std::move(FSpare.Process);
        int index;
        {
            std::lock_guard<std::mutex> lock(FLock);
            Session s;
            s.File = FSpare.File;
            s.Accepted = Clock::now();
            FSessions.push_back(s);
            // FSessions and FLive grow together under the lock, so a session's index is its
            // position in both, and BackendEndedCleanly depends on this.
            index = static_cast<int>(FSessions.size()) - 1;
            // The pump starts after its Session entry exists, so the indexing inside Record and
            // PumpSession always finds that entry.
            live->Pump = std::thread([this, index, client, server] { PumpSession(index, client, server); });
            FLive.push_back(std::move(live));
        }
        std::string ignored;
        // Starts the next spare at once so that the next connection finds a listener. A failure
        // here is ignored, and the next clients are dropped after the 15 s wait.
        StartBackend(&ignored);
    }
    // The backends started here end with this thread (see Spawn.h), so they are ended here first,
    // politely, before the thread goes.
    EndSessions();
}

void RtspRelay::PumpSession(int Index, int Client, int Server)
{
    std::string pending;
    // One 64 KiB buffer serves both directions, because each recv is forwarded in full before the
    // next one.
    std::vector<char> buffer(1 << 16);
    pollfd fds[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
    while (!FStop) {
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, 50) <= 0)
            continue;
        bool over = false;
        for (int side = 0; side < 2 && !over; ++side) {
            // POLLHUP and POLLERR are included so that recv reports the closure or error and the
            // session ends.
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = recv(fds[side].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                over = true;
                break;
            }
            // Only the sender's bytes are parsed; the backend's replies pass through unrecorded.
            if (side == 0)
                Record(Index, pending, buffer.data(), static_cast<std::size_t>(n));
            if (!SendAll(fds[1 - side].fd, buffer.data(), static_cast<std::size_t>(n)))
                over = true;
        }
        if (over)
            break;
    }
    close(Client);
    close(Server);
    // Over and Ended are set only after both sockets have closed, so WaitOver returns only once
    // the backend's connection has been closed as well.
    std::lock_guard<std::mutex> lock(FLock);
    FSessions[static_cast<std::size_t>(Index)].Over = true;
    FSessions[static_cast<std::size_t>(Index)].Ended = Clock::now();
}

// Splits the sender's bytes into RTSP messages and interleaved packets ('$', channel, length).
void RtspRelay::Record(int Index, std::string& Pending, const char* Data, std::size_t Size)
{
    const auto now = Clock::now();
    // Pending keeps any incomplete message from earlier calls. at marks how far this call has
    // consumed.
    Pending.append(Data, Size);
    std::size_t at = 0;
    std::vector<Clock::time_point> packets;
    bool record = false;
    bool teardown = false;
    for (;;) {
        if (Pending.size() - at < 4)
            break;
        // An interleaved frame is '$', a channel byte, a 16-bit big-endian length, then the
        // payload. For example, the bytes 24 00 05 DC announce 1500 payload bytes, giving a
        // 1504-byte frame. Only channel 0 counts as a video packet.
        if (Pending[at] == '$') {
            const std::size_t length = (static_cast<unsigned char>(Pending[at + 2]) << 8) |
                                       static_cast<unsigned char>(Pending[at + 3]);
            if (Pending.size() - at < 4 + length)
                break;
            if (Pending[at + 1] == 0)
                packets.push_back(now);
            at += 4 + length;
            continue;
        }
        // Anything else is an RTSP message whose header ends at a blank line. Until that blank
        // line arrives, parsing waits for more bytes.
        const auto end = Pending.find("\r\n\r\n", at);
        if (end == std::string::npos)
            break;
        const std::string head = Pending.substr(at, end - at);
        std::size_t body = 0;
        for (std::size_t line = 0; line < head.size();) {
            const auto next = head.find("\r\n", line);
            const std::string text = head.substr(line, next == std::string::npos ? std::string::npos : next - line);
            // The header name is matched without regard to case. For example, "Content-Length:
            // 120" places the end of the message 120 bytes after the blank line.
            if (strncasecmp(text.c_str(), "Content-Length:", 15) == 0)
                body = std::strtoul(text.c_str() + 15, nullptr, 10);
            if (next == std::string::npos)
                break;
            line = next + 2;
        }
        // The whole body must arrive before the message is consumed; otherwise message boundaries
        // would drift across recv calls.
        if (Pending.size() < end + 4 + body)
            break;
        if (head.compare(0, 7, "RECORD ") == 0)
            record = true;
        if (head.compare(0, 8, "TEARDOWN") == 0)
            teardown = true;
        at = end + 4 + body;
    }
    // Drops the consumed prefix and keeps only the incomplete tail.
    Pending.erase(0, at);
    std::lock_guard<std::mutex> lock(FLock);
    Session& s = FSessions[static_cast<std::size_t>(Index)];
    // Bytes counts everything received, including parts of messages not yet complete.
    s.Bytes += Size;
    s.Packets.insert(s.Packets.end(), packets.begin(), packets.end());
    s.Teardown = s.Teardown || teardown;
    // Only the first RECORD is timed. A default time_point means none has been seen yet.
    if (record && s.RecordAsked == Clock::time_point())
        s.RecordAsked = now;
}

std::vector<RtspRelay::Session> RtspRelay::Sessions()
{
    std::lock_guard<std::mutex> lock(FLock);
    // Returns a copy, so the caller can read it without holding the lock.
    return FSessions;
}

int RtspRelay::SessionCount()
{
    std::lock_guard<std::mutex> lock(FLock);
    return static_cast<int>(FSessions.size());
}

bool RtspRelay::WaitPackets(int Index, std::size_t Count, Millis Timeout)
{
    return Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(FLock);
            // An index not yet in FSessions counts as not ready, so a test may start waiting
            // before the session is accepted.
            return Index < static_cast<int>(FSessions.size()) &&
                   FSessions[static_cast<std::size_t>(Index)].Packets.size() >= Count;
        },
        Timeout);
}

bool RtspRelay::WaitOver(int Index, Millis Timeout)
{
    return Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(FLock);
            return Index < static_cast<int>(FSessions.size()) && FSessions[static_cast<std::size_t>(Index)].Over;
        },
        Timeout);
}

bool RtspRelay::BackendEndedCleanly(int Index, Millis Timeout)
{
    ChildProcess* process = nullptr;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (Index < static_cast<int>(FLive.size()))
            process = FLive[static_cast<std::size_t>(Index)]->Process.get();
    }
    if (!process)
        return false;
    const auto status = process->WaitExit(Timeout);
    // True only if the process exited normally with status 0 within Timeout. A death by signal, or
    // a timeout, gives false.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace e2e
