/*
 * Passes captured images from a producer to a waiting consumer through one packet slot guarded by
 * a mutex. Put replaces the slot's contents and wakes a waiter, Take waits with a timeout and
 * moves the reference out, and Close records the first reason, empties the slot and wakes every
 * waiter.
 */
#include "FrameMailbox.h"

#include <chrono>
#include <new>

namespace vistrel {

FrameMailbox::FrameMailbox() : slot_(av_packet_alloc())
{
    if (!slot_)
        throw std::bad_alloc();
}

FrameMailbox::~FrameMailbox() { av_packet_free(&slot_); }

bool FrameMailbox::Put(AVPacket* packet)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_ != Closing::Open) {
            // Put owns the packet either way, so a refused one is released here instead of by the
            // caller.
            av_packet_unref(packet);
            return false;
        }
        // An image the encoder has not taken yet is stale now; dropping it hands its buffer
        // back to the grabber's pool.
        av_packet_unref(slot_);
        av_packet_move_ref(slot_, packet);
        full_ = true;
    }
    changed_.notify_one();
    return true;
}

FrameMailbox::Taken FrameMailbox::Take(AVPacket* packet, int64_t timeoutUs)
{
    std::unique_lock<std::mutex> guard(lock_);
    const bool ready = changed_.wait_for(guard, std::chrono::microseconds(timeoutUs),
                                         [this] { return full_ || closing_ != Closing::Open; });
    // Checked before readiness, so a close during the wait wins even when an image also arrived.
    if (closing_ != Closing::Open)
        return Taken::Closed;
    if (!ready)
        return Taken::TimedOut;
    av_packet_move_ref(packet, slot_);
    full_ = false;
    return Taken::Image;
}

void FrameMailbox::Close(Closing reason)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_ != Closing::Open)
            return;
        closing_ = reason;
        av_packet_unref(slot_);
        full_ = false;
    }
    changed_.notify_all();
}

FrameMailbox::Closing FrameMailbox::Reason() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return closing_;
}

} // namespace vistrel
