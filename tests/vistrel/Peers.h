// Real peers for the desktop-sharing library on loopback: an X server (Xvfb), ffmpeg listening for
// RTSP, and plain sockets that behave like receivers that are dead, silent or refusing.
// Shared by the tests and the benchmark; knows nothing of GoogleTest.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Scratch.h"
#include "TestDisplay.h"

namespace vistrel_peers {

using Millis = std::chrono::milliseconds;

// A child process whose stdout and stderr go to a file. Still running at destruction, it is
// killed and reaped.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // passFd, if not -1, becomes the child's descriptor 3.
    bool Spawn(const std::vector<std::string>& argv, const std::string& outputPath, int passFd = -1);
    bool Running();
    // The wait status once the child has ended within timeout.
    std::optional<int> WaitExit(Millis timeout);
    void Signal(int signal);
    // SIGTERM, then SIGKILL if it has not ended within grace.
    void Terminate(Millis grace);
    // Resources the ended child used.
    const struct rusage& Usage() const { return usage_; }
    pid_t Pid() const { return pid_; }

private:
    bool Reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    struct rusage usage_ {};
};

// Runs a command to its end (bounded) and returns what it printed on stdout, or nullopt when it
// failed or did not end in time.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv, const std::string& scratchDir,
                                      Millis timeout);

using TempDir = ScratchDir;

// The X server is the test display every suite starts.
using XServer = TestDisplay;

constexpr int kRtspPort = 5000;

// A fresh loopback address per call, distinct between concurrent test processes, so that the
// fixed RTSP port never collides.
std::string NextLoopbackAddress();
std::string RtspUrl(const std::string& address);
// Reads the kernel's socket table rather than connecting: ffmpeg's RTSP listener takes exactly
// one client, and a probe would be it.
bool IsListening(const std::string& address, int port);
bool WaitListening(const std::string& address, int port, Millis timeout);

// ffmpeg -rtsp_flags listen, copying what it receives into a file.
class RtspListener {
public:
    bool Start(const std::string& address, const std::string& outputPath, const std::string& logPath,
               std::string* error);
    const std::string& Url() const { return url_; }
    ChildProcess& Process() { return process_; }
    // True when ffmpeg ended by itself (the sender's TEARDOWN) within timeout and succeeded.
    bool EndsCleanly(Millis timeout);

private:
    ChildProcess process_;
    std::string url_;
};

struct StreamInfo {
    std::string codec;
    int width = 0;
    int height = 0;
    long frames = 0;
    double seconds = 0;
};
// Decodes the whole first video stream of a file with ffprobe.
std::optional<StreamInfo> ProbeStream(const std::string& path, const std::string& scratchDir);
// Times in seconds of the keyframes in the first video stream.
std::optional<std::vector<double>> KeyframeTimes(const std::string& path, const std::string& scratchDir);
// Mean luma (0..255) of the first decoded frame.
std::optional<double> MeanLuma(const std::string& path, const std::string& scratchDir);

// A listening socket that never accepts: the kernel completes the handshake, nobody ever answers.
class SilentReceiver {
public:
    bool Listen(const std::string& address);
    ~SilentReceiver();

private:
    int fd_ = -1;
};

// A listening socket whose accept queue is full: further SYNs are dropped, so a connect neither
// succeeds nor fails until the client gives up.
class UnansweringAddress {
public:
    bool Listen(const std::string& address);
    ~UnansweringAddress();

private:
    int listener_ = -1;
    std::vector<int> fillers_;
};

// Accepts connections and, per mode, answers the first RTSP request with 403 or closes at once.
class RefusingReceiver {
public:
    enum class Mode { Forbidden, Hangup };
    bool Listen(const std::string& address, Mode mode);
    ~RefusingReceiver();

private:
    void Serve();
    void Answer(int client);

    int fd_ = -1;
    Mode mode_ = Mode::Forbidden;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vistrel_peers

namespace vistrel_peers {

// Fills the root window with fresh noise at about 30 images a second, so that the encoder has
// to produce its full bit rate and a receiver that stops reading backs the stream up quickly.
class NoisePainter {
public:
    bool Start(const std::string& display);
    ~NoisePainter();

private:
    void Paint();

    struct Connection;
    Connection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Bytes the sender holds unsent or unacknowledged on its connection to address:5000, read from
// the kernel's socket table; nullopt when there is no such connection.
std::optional<long> SenderQueue(const std::string& address);
// True once that queue is not empty and has not moved for a while: the sender's writes block.
// MovedAfter, when given, is a time before the queue last moved (its last write or ack), at most
// a look earlier: the moment blocking is seen comes half a second after that, or later.
bool WaitSenderBlocked(const std::string& address, Millis timeout,
                       std::chrono::steady_clock::time_point* movedAfter = nullptr);

// Every packet of the file read and every frame decoded except the last one, which a connection
// that ended may have cut; the text ffmpeg printed about errors (empty when there were none).
std::optional<std::string> DecodeErrorsBeforeLastFrame(const std::string& path, const std::string& scratchDir);

// A minimal RTSP receiver: takes the session set-up with 200 OK, then reads interleaved data and
// counts the RTP packets that end a frame (marker bit) on the media channel.
class FrameCountingReceiver {
public:
    bool Listen(const std::string& address);
    ~FrameCountingReceiver();
    long CompleteFrames() const { return frames_.load(); }
    bool WaitFrames(long count, Millis timeout) const;

private:
    void Serve();
    bool ReadRequest(int client, std::string* buffer, std::string* request);

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread thread_;
};

} // namespace vistrel_peers
