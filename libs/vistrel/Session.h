#pragma once

#include "Capture.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vistrel {

using StatusCallback = void (*)(int status);

// May be called any number of times, from any thread.
void RegisterDevices();
// True on the library's own stream threads (where status callbacks run).
bool IsLibraryThread();

// One stream from the display to one receiver. Its life: construct, Start, RequestStop,
// WaitFinished; the worker thread keeps the session alive until it has returned, so whoever lets
// go last frees it. The worker sets up capture, encoder and RTSP session, then encodes and sends
// while the capture thread grabs images at the display's pace. Every wait of the worker is
// bounded and ends on a stop; only the capture thread can be held up by the X server, and the
// worker does not wait for it beyond a short grace.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::string url, std::string display, StatusCallback callback);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Throws std::system_error when the thread cannot be started.
    void Start();
    // Safe from any thread, including the session's own (from within the callback).
    void RequestStop();
    // Returns once the worker has made its last callback and released the stream. Must not be
    // called on the session's own thread.
    void WaitFinished();
    bool Finished();
    bool IsOwnThread();

private:
    void Run();
    int Stream();
    void Report(int status);

    const std::string url_;
    const std::string display_;
    const StatusCallback callback_;
    const int wake_;
    std::atomic<bool> stopRequested_{false};
    Capture capture_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::thread::id worker_;
    bool finished_ = false;
};

} // namespace vistrel
