#pragma once

#include "FrameMailbox.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct AVFormatContext;

namespace vistrel {

using StatusCallback = void (*)(int status);

// Both may be called any number of times, from any thread.
void RegisterDevices();
void SilenceLog();

// One stream from the display to one receiver. Its life: construct, Start, RequestStop, Join,
// destroy. The worker thread sets up capture, encoder and RTSP session, then encodes and sends
// while a capture thread of its own grabs images at the display's pace.
class Session {
public:
    Session(std::string url, std::string display, StatusCallback callback);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Throws std::system_error when the thread cannot be started.
    void Start();
    // Safe from any thread, including the session's own (from within the callback).
    void RequestStop();
    // Must not be called on the session's own thread.
    void Join();
    bool IsOwnThread() const;

private:
    void Run();
    int Stream();
    void CaptureLoop(AVFormatContext* input);
    void Report(int status);
    static int IsInterrupted(void* opaque);

    const std::string url_;
    const std::string display_;
    const StatusCallback callback_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int64_t> stopRequestedAt_{0};
    std::atomic<bool> sessionStands_{false};
    FrameMailbox mailbox_;
    std::thread worker_;
};

} // namespace vistrel
