#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vistrel {

// Hands captured images from the capture thread to the encoding thread. It holds one image only:
// when the encoder falls behind, the older image is dropped, so the receiver sees the screen as it
// is now rather than a backlog that grows without bound.
class FrameMailbox {
public:
    enum class Closing { Open, Stopped, CaptureFailed, Finished };

    FrameMailbox();
    ~FrameMailbox();
    FrameMailbox(const FrameMailbox&) = delete;
    FrameMailbox& operator=(const FrameMailbox&) = delete;

    // Takes the packet's reference, replacing an image not yet taken. False once closed.
    bool Put(AVPacket* packet);
    enum class Taken { Image, Closed, TimedOut };
    // Waits at most timeoutUs for an image and moves it into packet.
    Taken Take(AVPacket* packet, int64_t timeoutUs);
    // The first reason given wins; later ones are ignored.
    void Close(Closing reason);
    Closing Reason() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    AVPacket* slot_;
    bool full_ = false;
    Closing closing_ = Closing::Open;
};

} // namespace vistrel
