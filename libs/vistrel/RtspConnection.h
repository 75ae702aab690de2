#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vistrel {

// One RTSP publishing session on a TCP connection of our own: the set-up (OPTIONS, ANNOUNCE,
// SETUP with interleaved transport, RECORD), the media as interleaved frames, and TEARDOWN.
// Owning the socket is what lets every wait be bounded: FFmpeg's RTSP muxer ignores the result of
// its writes, so a receiver that stops reading would be invisible and a timed-out write would
// cut a frame and go on. Every wait here polls the socket together with wakeFd, which the owner
// makes readable to stop.
class RtspConnection {
public:
    // What SendFrame and Open return besides 0 and the library's status codes.
    static constexpr int kStopped = 1;

    explicit RtspConnection(int wakeFd);
    ~RtspConnection();
    RtspConnection(const RtspConnection&) = delete;
    RtspConnection& operator=(const RtspConnection&) = delete;

    // Connects and sets up the session. 0 when it stands, kStopped, or a failure status:
    // unreachable (connect failed or timed out) or refused (anything the receiver said or failed
    // to say after that).
    int Open(const std::string& url, const std::string& sdp);

    // The channel that interleaved RTP (even) and RTCP (odd) go on, as the receiver agreed.
    uint8_t RtpChannel() const { return rtpChannel_; }

    // Hands one whole frame's interleaved bytes to the socket. 0 once all of it went out; lost
    // when the receiver closed, failed, or took nothing for the stall bound; kStopped when a stop
    // came and the frame could not be finished within a short grace. After anything but 0 the
    // connection is unusable: the receiver may hold part of a frame, so nothing may follow it.
    int SendFrame(const uint8_t* data, size_t size);

    // Ends the session: TEARDOWN when the stream is between frames and the socket takes it
    // within a short bound, then the connection is closed. After a failed or cut frame it is
    // reset instead, so that no more of that frame is delivered.
    void Close();

private:
    int Connect(const std::string& host, int port);
    int Request(const std::string& method, const std::string& uri, const std::string& headers,
                const std::string& body, std::string* reply);
    enum class Ready { Yes, Stopped, TimedOut };
    // Waits for events on the socket until deadline (microseconds, FFmpeg's relative clock) or a stop.
    Ready WaitFor(short events, int64_t deadline);
    enum class Written { Done, Stopped, Stalled, Failed };
    // What a stop does to a write under way: set-up requests are dropped at once, a frame gets a
    // short grace to finish, TEARDOWN pays no attention (it has a short bound of its own).
    enum class OnStop { Abandon, Grace, Ignore };
    Written WriteAll(const void* data, size_t size, int64_t boundUs, OnStop onStop);
    int ReadReply(std::string* reply);
    bool DrainIncoming();
    void Reset();

    const int wakeFd_;
    int fd_ = -1;
    int sequence_ = 0;
    std::string url_;
    std::string session_;
    uint8_t rtpChannel_ = 0;
    bool recording_ = false;
    bool broken_ = false;
};

} // namespace vistrel
