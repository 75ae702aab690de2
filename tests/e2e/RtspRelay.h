// A receiver's RTSP side that takes session after session, as a real receiver does: it listens on
// <address>:5000 all the time and hands each connection to an ffmpeg RTSP listener that is already
// waiting on a loopback address of its own (the next one starts as soon as one is taken), so a
// sender that restarts its stream never finds the port closed. It notes when each interleaved
// video packet passed through, and each session's ffmpeg writes what it received to a file.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Desktop.h"

namespace e2e {

class RtspRelay {
public:
    struct Session {
        std::string File;  // what that session's ffmpeg wrote
        Clock::time_point Accepted;
        Clock::time_point Ended;
        bool Over = false;
        std::vector<Clock::time_point> Packets;  // arrival of each RTP packet on the video channel
        std::uint64_t Bytes = 0;                 // from the sender
        bool Teardown = false;                   // the sender said TEARDOWN
        // The sender's RECORD came through, before the backend saw it: whatever the sender does
        // once its stream runs comes after this.
        Clock::time_point RecordAsked;
    };

    ~RtspRelay();
    // The ffmpeg backends listen on 127.0.<BackendSubnet>.x; runs at the same time need their own.
    bool Start(const std::string& Address, const std::string& Directory, std::string* Error, int BackendSubnet = 5);
    void Stop();

    std::vector<Session> Sessions();
    int SessionCount();
    // Session Index has carried at least Count video packets.
    bool WaitPackets(int Index, std::size_t Count, Millis Timeout);
    bool WaitOver(int Index, Millis Timeout);
    // The ffmpeg of session Index ended by itself and succeeded (its file is complete).
    bool BackendEndedCleanly(int Index, Millis Timeout);

private:
    struct Backend {
        std::string Address;
        std::string File;
        std::unique_ptr<ChildProcess> Process;
    };
    struct Live {
        std::unique_ptr<ChildProcess> Process;
        std::thread Pump;
    };

    bool StartBackend(std::string* Error);
    void AcceptLoop();
    void EndSessions();
    void PumpSession(int Index, int Client, int Server);
    void Record(int Index, std::string& Pending, const char* Data, std::size_t Size);

    std::string FAddress;
    std::string FDirectory;
    int FBackendSubnet = 5;
    int FNextBackend = 0;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FAcceptor;
    Backend FSpare;  // acceptor thread only, after Start
    std::mutex FLock;
    std::vector<Session> FSessions;
    std::vector<std::unique_ptr<Live>> FLive;
};

}  // namespace e2e
