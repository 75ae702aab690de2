#pragma once

#include "FrameMailbox.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace vistrel {

struct CaptureGeometry {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVRational timeBase{1, 1000000};
    int sourceWidth = 0;
    int sourceHeight = 0;
    // 4:2:0 and x264 need even dimensions: an odd last column or row is cropped away.
    int width = 0;
    int height = 0;
};

// Grabs the display on a thread of its own and leaves the newest image in a one-slot mailbox.
// Opening the display and each read wait on the X server inside xcb, with no way to interrupt
// them; an X server that hangs would hold the thread there for as long as it hangs. So the
// thread shares nothing with its owner but this object's state, which it keeps alive itself:
// the owner waits for it only briefly and otherwise lets it go, and the thread cleans up after
// itself whenever xcb lets it return.
class Capture {
public:
    enum class Opened { Yes, Failed, TimedOut, Stopped };

    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Starts the thread, which opens the display. Throws std::system_error if it cannot start.
    void Start(const std::string& display, int frameRate);
    // Waits until the display is open or has failed, at most timeoutUs; a stop ends the wait.
    Opened WaitOpened(int64_t timeoutUs, CaptureGeometry* geometry);
    FrameMailbox& Mailbox();
    // Ends the capture: the mailbox closes, the thread ends after its current read. Waits for
    // that at most graceUs; a thread still stuck in the X server is left to finish alone.
    void Finish(int64_t graceUs);
    void RequestStop();

    // Waits at most boundUs for capture threads left behind by earlier streams, so that an X
    // server that has come back lets them end before the library is released.
    static void WaitForLeftovers(int64_t boundUs);

private:
    struct Shared;
    static void Run(std::shared_ptr<Shared> shared, std::string display, int frameRate);

    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

} // namespace vistrel
