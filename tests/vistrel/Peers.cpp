/*
 * Runs the external peers the tests need and inspects what they produce. ChildProcess wraps Spawn,
 * sending stdout and stderr to one file, and polls wait4 until the child ends or is killed;
 * RunCommand, RtspListener and the ffprobe/ffmpeg helpers build on it. Loopback addresses, the
 * fixed RTSP port and /proc/net/tcp let tests check listeners and a sender's queue without
 * connecting. The socket receivers and NoisePainter each run one background thread. Each
 * destructor sets stop_, joins that thread, and only then closes the socket or connection the
 * thread uses.
 */
#include "Peers.h"

#include "Spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vistrel_peers {
namespace {

using Clock = std::chrono::steady_clock;

// Poll interval for WaitExit and WaitListening, so a deadline is noticed at most about 10 ms late.
constexpr Millis kPollStep(10);

// The port is narrowed to 16 bits and put in network order; if inet_pton cannot parse the text,
// sin_addr stays all zero.
sockaddr_in LoopbackAddress(const std::string& address, int port)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
    return socketAddress;
}

// Binds to kRtspPort whatever the caller's address, and returns the descriptor or -1 with nothing
// left open. SO_REUSEADDR lets a fresh listener bind while earlier connections on the same address
// linger, and SOCK_CLOEXEC keeps the socket out of spawned children.
int ListeningSocket(const std::string& address, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in socketAddress = LoopbackAddress(address, kRtspPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the whole file as bytes; a file that cannot be opened or is empty yields an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Zero grace means a child still running gets SIGKILL at once, followed by a blocking reap, so no
// zombie outlives the object.
ChildProcess::~ChildProcess() { Terminate(Millis(0)); }

// One truncated file takes both stdout and stderr. It is closed here whether or not Spawn
// succeeds. On an open failure pid_ becomes -1, so the other methods treat the object as having no
// child. reaped_ is reset so a reused object tracks the new child.
bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& outputPath, int passFd)
{
    const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) {
        pid_ = -1;
        return false;
    }
    SpawnOptions options;
    options.StdoutFd = output;
    options.StderrFd = output;
    options.PassFd = passFd;
    pid_ = ::Spawn(argv, {}, options);
    close(output);
    if (pid_ < 0)
        return false;
    reaped_ = false;
    return true;
}

// Without block, WNOHANG makes wait4 return 0 while the child runs. ECHILD counts as reaped so
// that polling loops end. With no child, or one already reaped, the result is true, and status_
// and usage_ keep their last values.
bool ChildProcess::Reap(bool block)
{
    if (pid_ < 0 || reaped_)
        return true;
    const pid_t result = wait4(pid_, &status_, block ? 0 : WNOHANG, &usage_);
    if (result == pid_ || (result < 0 && errno == ECHILD))
        reaped_ = true;
    return reaped_;
}

// False both when nothing was spawned and when the child has been reaped.
bool ChildProcess::Running() { return pid_ >= 0 && !Reap(false); }

// Polls the non-blocking reap every kPollStep. A zero timeout still checks once. The value
// returned is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
std::optional<int> ChildProcess::WaitExit(Millis timeout)
{
    if (pid_ < 0)
        return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (!Reap(false)) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    return status_;
}

// Checking with a reap first keeps the signal from going to a pid that has already been collected.
void ChildProcess::Signal(int signal)
{
    if (pid_ >= 0 && !Reap(false))
        kill(pid_, signal);
}

// With grace of zero or less the SIGTERM step is skipped. The final blocking reap returns only
// once the killed child is gone.
void ChildProcess::Terminate(Millis grace)
{
    if (pid_ < 0 || Reap(false))
        return;
    if (grace.count() > 0) {
        kill(pid_, SIGTERM);
        if (WaitExit(grace))
            return;
    }
    kill(pid_, SIGKILL);
    Reap(true);
}

// The counter gives each run its own output file in scratchDir, e.g. "command-3.out". Stderr lands
// in the same file, so the returned text holds both streams. A failed spawn, a signal death, a
// nonzero exit or a timeout gives nullopt; on timeout the ChildProcess destructor kills the child.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv, const std::string& scratchDir,
                                      Millis timeout)
{
    static std::atomic<int> counter{0};
    const std::string output = scratchDir + "/command-" + std::to_string(++counter) + ".out";
    ChildProcess process;
    if (!process.Spawn(argv, output))
        return std::nullopt;
    const auto status = process.WaitExit(timeout);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::nullopt;
    return ReadFile(output);
}

std::string NextLoopbackAddress()
{
    static std::atomic<int> counter{0};
    const int host = 1 + (counter++ % 250);
    const int subnet = 1 + static_cast<int>(getpid() % 250);
    return "127.86." + std::to_string(subnet) + "." + std::to_string(host);
}

std::string RtspUrl(const std::string& address)
{
    return "rtsp://" + address + ":" + std::to_string(kRtspPort) + "/live/test";
}

bool IsListening(const std::string& address, int port)
{
    in_addr binary{};
    inet_pton(AF_INET, address.c_str(), &binary);
    char local[32];
    // /proc/net/tcp prints the address as the host-order value of the network-order bytes.
    std::snprintf(local, sizeof local, "%08X:%04X", binary.s_addr, port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        fields >> slot >> localAddress >> remoteAddress >> state;
        if (localAddress == local && state == "0A")
            return true;
    }
    return false;
}

// Same polling pattern as WaitExit. The table is read at least once even with a zero timeout.
bool WaitListening(const std::string& address, int port, Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!IsListening(address, port)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// ffmpeg waits up to 60 s for one sender and copies its streams unchanged into outputPath, while
// its own errors go to logPath. error must point to a string; on a failure it receives the reason,
// and when the listener never appears within 15 s that includes the log.
bool RtspListener::Start(const std::string& address, const std::string& outputPath,
                         const std::string& logPath, std::string* error)
{
    url_ = RtspUrl(address);
    const std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                        "-rtsp_flags", "listen", "-listen_timeout", "60",
                                        "-i", url_, "-c", "copy", "-y", outputPath};
    if (!process_.Spawn(argv, logPath)) {
        *error = "cannot run ffmpeg";
        return false;
    }
    if (!WaitListening(address, kRtspPort, Millis(15000))) {
        *error = "ffmpeg does not listen on " + url_ + ": " + ReadFile(logPath);
        return false;
    }
    return true;
}

// Only an exit with code 0 counts. A signal death, a nonzero code or a timeout gives false.
bool RtspListener::EndsCleanly(Millis timeout)
{
    const auto status = process_.WaitExit(timeout);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The flags make ffprobe print one key=value line per field. Lines without '=' and unknown keys
// are skipped. A missing key keeps the StreamInfo default, and a non-numeric value such as "N/A"
// parses as 0. -count_frames makes nb_read_frames the number of frames actually decoded.
std::optional<StreamInfo> ProbeStream(const std::string& path, const std::string& scratchDir)
{
    const auto output = RunCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries",
                                    "stream=codec_name,width,height,nb_read_frames:format=duration",
                                    "-of", "default=noprint_wrappers=1", path},
                                   scratchDir, Millis(60000));
    if (!output)
        return std::nullopt;
    StreamInfo info;
    std::istringstream lines(*output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "codec_name")
            info.codec = value;
        else if (key == "width")
            info.width = std::atoi(value.c_str());
        else if (key == "height")
            info.height = std::atoi(value.c_str());
        else if (key == "nb_read_frames")
            info.frames = std::atol(value.c_str());
        else if (key == "duration")
            info.seconds = std::atof(value.c_str());
    }
    return info;
}

// Each packet prints as "pts_time,flags". A 'K' after the comma marks a keyframe, so
// "1.234000,K__" adds 1.234 and "1.267000,___" adds nothing. Times are kept in packet order.
std::optional<std::vector<double>> KeyframeTimes(const std::string& path, const std::string& scratchDir)
{
    const auto output = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "packet=pts_time,flags", "-of", "csv=p=0", path},
                                   scratchDir, Millis(60000));
    if (!output)
        return std::nullopt;
    std::vector<double> times;
    std::istringstream lines(*output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma != std::string::npos && line.find('K', comma) != std::string::npos)
            times.push_back(std::atof(line.substr(0, comma).c_str()));
    }
    return times;
}

// The first frame is written as 8-bit gray, one byte per pixel, and the result is the plain byte
// mean. Example: a 640x480 all-white frame gives 307200 bytes of 255 and a mean of 255.0. The
// fixed file name means each call overwrites the last.
std::optional<double> MeanLuma(const std::string& path, const std::string& scratchDir)
{
    const std::string gray = scratchDir + "/first-frame.gray";
    if (!RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                     "-pix_fmt", "gray", "-y", gray},
                    scratchDir, Millis(60000)))
        return std::nullopt;
    const std::string pixels = ReadFile(gray);
    if (pixels.empty())
        return std::nullopt;
    double sum = 0;
    for (const unsigned char pixel : pixels)
        sum += pixel;
    return sum / static_cast<double>(pixels.size());
}

// The socket is never accepted on, so connections complete in the kernel and then sit there; it
// stays open until destruction.
bool SilentReceiver::Listen(const std::string& address)
{
    fd_ = ListeningSocket(address, 16);
    return fd_ >= 0;
}

SilentReceiver::~SilentReceiver()
{
    if (fd_ >= 0)
        close(fd_);
}

bool UnansweringAddress::Listen(const std::string& address)
{
    // Backlog 0 is passed deliberately so the accept queue fills after very few connections.
    listener_ = ListeningSocket(address, 0);
    if (listener_ < 0)
        return false;
    // With a backlog of 0 the queue holds one connection; the second makes sure it is full.
    const sockaddr_in target = LoopbackAddress(address, kRtspPort);
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, so connect returns at once instead of waiting on the handshake.
        // Descriptors already pushed are closed by the destructor even if a later socket call
        // fails.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        fillers_.push_back(fd);
    }
    // Gives the kernel time to complete the filler handshakes before a client under test connects.
    std::this_thread::sleep_for(Millis(50));
    return true;
}

UnansweringAddress::~UnansweringAddress()
{
    for (const int fd : fillers_)
        close(fd);
    if (listener_ >= 0)
        close(listener_);
}

bool RefusingReceiver::Listen(const std::string& address, Mode mode)
{
    // mode_ is set before the thread starts, so Serve reads a value that no longer changes.
    mode_ = mode;
    fd_ = ListeningSocket(address, 16);
    if (fd_ < 0)
        return false;
    thread_ = std::thread(&RefusingReceiver::Serve, this);
    return true;
}

RefusingReceiver::~RefusingReceiver()
{
    // Serve checks stop_ at least every 50 ms, its poll timeout, so the join waits about that
    // long. The join comes before close so the thread never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

// Clients are served one at a time. In Hangup mode each is closed as soon as it is accepted; in
// Forbidden mode the first request is answered before closing.
void RefusingReceiver::Serve()
{
    while (!stop_) {
        pollfd pending{fd_, POLLIN, 0};
        if (poll(&pending, 1, 50) <= 0)
            continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (mode_ == Mode::Forbidden)
            Answer(client);
        close(client);
    }
}

// Reads until the blank line ending the headers, for at most 5 s or until stop. A peer that closes
// or errs gets no reply. The CSeq value is echoed with leading spaces removed, so "CSeq: 2\r\n"
// answers "CSeq: 2"; without a CSeq header the reply uses "1".
void RefusingReceiver::Answer(int client)
{
    std::string request;
    const auto deadline = Clock::now() + Millis(5000);
    while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && !stop_) {
        pollfd readable{client, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0)
            continue;
        char buffer[1024];
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        request.append(buffer, static_cast<size_t>(got));
    }
    std::string sequence = "1";
    const auto at = request.find("CSeq:");
    if (at != std::string::npos) {
        const auto end = request.find("\r\n", at);
        sequence = request.substr(at + 5, end - at - 5);
        sequence.erase(0, sequence.find_first_not_of(' '));
    }
    const std::string reply = "RTSP/1.0 403 Forbidden\r\nCSeq: " + sequence + "\r\n\r\n";
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

} // namespace vistrel_peers

#include <xcb/xcb.h>

#include <random>

namespace vistrel_peers {

// xcb handles and the first screen's size and depth, filled once by Start and then read by the
// painter thread.
struct NoisePainter::Connection {
    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;
    xcb_gcontext_t gc = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
};

bool NoisePainter::Start(const std::string& display)
{
    // Allocated before anything can fail, so the destructor frees it even when Start returns
    // false. The painter thread is started only on success.
    connection_ = new Connection;
    connection_->x = xcb_connect(display.c_str(), nullptr);
    if (!connection_->x || xcb_connection_has_error(connection_->x))
        return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_->x)).data;
    connection_->root = screen->root;
    connection_->width = screen->width_in_pixels;
    connection_->height = screen->height_in_pixels;
    connection_->depth = screen->root_depth;
    connection_->gc = xcb_generate_id(connection_->x);
    xcb_create_gc(connection_->x, connection_->gc, connection_->root, 0, nullptr);
    // The flush sends the graphics-context creation before the thread starts issuing images that
    // use it.
    xcb_flush(connection_->x);
    thread_ = std::thread(&NoisePainter::Paint, this);
    return true;
}

NoisePainter::~NoisePainter()
{
    // Join before disconnecting, since Paint uses the connection until it returns.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (connection_) {
        if (connection_->x)
            xcb_disconnect(connection_->x);
        delete connection_;
    }
}

void NoisePainter::Paint()
{
    constexpr int kStripRows = 16;
    const int width = connection_->width;
    // Pixels are written as 32-bit values, and the byte count passed to put_image is width*rows*4
    // to match.
    std::vector<uint32_t> strip(static_cast<size_t>(width) * kStripRows);
    // A fixed seed makes the noise the same on every run.
    std::minstd_rand random(12345);
    while (!stop_) {
        const auto next = Clock::now() + Millis(33);
        // Example: height 481 gives 31 strips, the last with rows = 1. The whole strip is refilled
        // each time, but only rows*width pixels of it are sent.
        for (int y = 0; y < connection_->height && !stop_; y += kStripRows) {
            const int rows = std::min(kStripRows, connection_->height - y);
            for (auto& pixel : strip)
                pixel = static_cast<uint32_t>(random());
            xcb_put_image(connection_->x, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root, connection_->gc,
                          static_cast<uint16_t>(width), static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y), 0,
                          static_cast<uint8_t>(connection_->depth), static_cast<uint32_t>(width * rows * 4),
                          reinterpret_cast<const uint8_t*>(strip.data()));
        }
        // A round trip, so that a stopped X server stops the painter too instead of piling up
        // requests, and the painter never runs ahead of what the server has drawn.
        free(xcb_get_input_focus_reply(connection_->x, xcb_get_input_focus(connection_->x), nullptr));
        if (xcb_connection_has_error(connection_->x))
            return;
        // sleep_until returns at once when drawing took longer than 33 ms, so the rate drops
        // rather than backlogs.
        std::this_thread::sleep_until(next);
    }
}

// Matches a connection whose remote end is address:5000 in state "01", ESTABLISHED, which is the
// sender's side. The queues column is "tx:rx" in hex, and only tx is parsed, so
// "00001A00:00000000" gives 6656. The first matching line wins.
std::optional<long> SenderQueue(const std::string& address)
{
    in_addr binary{};
    inet_pton(AF_INET, address.c_str(), &binary);
    char remote[32];
    std::snprintf(remote, sizeof remote, "%08X:%04X", binary.s_addr, kRtspPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues;
        if (remoteAddress == remote && state == "01")
            return std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
    }
    return std::nullopt;
}

// Looks every 20 ms. A missing, empty or changed queue restarts the 500 ms window and records the
// previous look as movedAfter. Example: the queue is 100 at t=0 ms and 200 at t=20 ms, then stays
// 200; at about t=520 ms the result is true with movedAfter at t=0.
bool WaitSenderBlocked(const std::string& address, Millis timeout, Clock::time_point* movedAfter)
{
    const auto deadline = Clock::now() + timeout;
    std::optional<long> last;
    auto since = Clock::now();
    // A look that found the queue at another length than the next one did: it moved after this.
    auto previousLook = since;
    auto moved = since;
    while (Clock::now() < deadline) {
        const auto look = Clock::now();
        const auto queue = SenderQueue(address);
        if (!queue || *queue == 0 || queue != last) {
            last = queue;
            moved = previousLook;
            since = Clock::now();
        } else if (Clock::now() - since >= Millis(500)) {
            if (movedAfter)
                *movedAfter = moved;
            return true;
        }
        previousLook = look;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

// Steps: count the packets, copy all but the last into trimmed.mkv, then decode that copy. With
// fewer than 2 packets the text says so instead. The decode output holds the frame count plus any
// error lines from stderr, since both share one file. Every line that is empty or not all digits
// is kept, so "42\n" yields "".
std::optional<std::string> DecodeErrorsBeforeLastFrame(const std::string& path, const std::string& scratchDir)
{
    const auto counted = RunCommand({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                     "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path},
                                    scratchDir, Millis(60000));
    if (!counted)
        return std::nullopt;
    const long packets = std::atol(counted->c_str());
    if (packets < 2)
        return "only " + std::to_string(packets) + " packets received";
    const std::string trimmed = scratchDir + "/trimmed.mkv";
    if (!RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-c", "copy", "-frames:v",
                     std::to_string(packets - 1), "-y", trimmed},
                    scratchDir, Millis(60000)))
        return std::nullopt;
    // ffprobe rather than ffmpeg: it decodes without a muxer that would add its own complaints.
    const auto decoded = RunCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", trimmed},
                                    scratchDir, Millis(60000));
    if (!decoded)
        return std::nullopt;
    std::string errors;
    std::istringstream lines(*decoded);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
            errors += line + "\n";
    }
    return errors;
}

bool FrameCountingReceiver::Listen(const std::string& address)
{
    // Serve takes a single client, so a small backlog is enough.
    fd_ = ListeningSocket(address, 4);
    if (fd_ < 0)
        return false;
    thread_ = std::thread(&FrameCountingReceiver::Serve, this);
    return true;
}

FrameCountingReceiver::~FrameCountingReceiver()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

bool FrameCountingReceiver::WaitFrames(long count, Millis timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // frames_ is atomic, so this may poll from any thread while Serve counts; it checks every 5
    // ms.
    while (frames_.load() < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

// One request (headers and any body) from buffer, reading more as needed.
bool FrameCountingReceiver::ReadRequest(int client, std::string* buffer, std::string* request)
{
    // Content-Length counts only when it lies within the headers; 15 skips the "Content-Length:"
    // label. The request is cut from buffer, and bytes after it stay there for the next read, such
    // as interleaved data. Closing by the peer, stop, or 10 s without a whole request gives false.
    const auto deadline = Clock::now() + Millis(10000);
    while (!stop_ && Clock::now() < deadline) {
        const auto end = buffer->find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const auto at = buffer->find("Content-Length:");
            if (at != std::string::npos && at < end)
                length = std::strtoul(buffer->c_str() + at + 15, nullptr, 10);
            if (buffer->size() >= end + 4 + length) {
                *request = buffer->substr(0, end + 4 + length);
                buffer->erase(0, end + 4 + length);
                return true;
            }
        }
        pollfd readable{client, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = recv(client, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer->append(chunk, static_cast<size_t>(got));
    }
    return false;
}

// Accepts one client and answers exactly four requests with 200 OK, echoing the numeric CSeq or 0.
// Only SETUP also gets a Transport line, asking for interleaved channels 0-1 so media arrives on
// this same connection. Any other count or failed read ends the session before data is counted.
void FrameCountingReceiver::Serve()
{
    int client = -1;
    while (!stop_ && client < 0) {
        pollfd pending{fd_, POLLIN, 0};
        if (poll(&pending, 1, 50) > 0)
            client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0)
        return;
    std::string buffer;
    for (int i = 0; i < 4; ++i) {
        std::string request;
        if (!ReadRequest(client, &buffer, &request)) {
            close(client);
            return;
        }
        std::string sequence = "0";
        const auto at = request.find("CSeq:");
        if (at != std::string::npos)
            sequence = std::to_string(std::atoi(request.c_str() + at + 5));
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + sequence + "\r\nSession: 4711\r\n";
        if (request.compare(0, 5, "SETUP") == 0)
            reply += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
        reply += "\r\n";
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // Interleaved frames: '$', channel, 16-bit length, the RTP packet.
    while (!stop_) {
        // Example: '$', 0, 0x00, 0x20 announces a 32-byte packet on channel 0. buffer[5] is the
        // second RTP byte, whose top bit is the marker. Packets shorter than the 12-byte RTP
        // header are skipped but never counted.
        while (buffer.size() >= 4 && buffer[0] == '$') {
            const size_t length = (static_cast<uint8_t>(buffer[2]) << 8) | static_cast<uint8_t>(buffer[3]);
            if (buffer.size() < 4 + length)
                break;
            if (buffer[1] == 0 && length >= 12 && (static_cast<uint8_t>(buffer[5]) & 0x80))
                ++frames_;
            buffer.erase(0, 4 + length);
        }
        // Anything not starting with '$', such as a further text request, ends serving.
        if (!buffer.empty() && buffer[0] != '$')
            break;
        pollfd readable{client, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0)
            continue;
        char chunk[65536];
        const ssize_t got = recv(client, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(got));
    }
    close(client);
}

} // namespace vistrel_peers
