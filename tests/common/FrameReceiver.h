// A receiver stand-in that speaks the control link's frames on top of TFakeReceiver: it parses what
// the sender writes into frames, answers each LOGIN, can send heartbeats and requests of its own,
// and can drop the connection. Header-only; used by the end-to-end suite and its benchmarks.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeReceiver.h"

class TFrameReceiver {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::int32_t kHeartBeat = 100000;
    static constexpr std::int32_t kException = 101000;
    static constexpr std::int32_t kLogin = 801001;

    // One frame as the sender wrote it. Requests and heartbeats have a 16-byte header and no
    // ResultCmd; responses (even Command) have the 20-byte header.
    struct TFrame {
        int Connection = 0;
        Clock::time_point Time;
        std::int32_t Command = 0;
        std::uint32_t Seq = 0;
        std::int32_t ResultCmd = 0;
        std::uint32_t BodyLen = 0;
        std::uint32_t FilesLen = 0;
        std::vector<std::uint8_t> Raw;  // the whole frame, header included
        bool IsResponse() const { return Command != kHeartBeat && Command % 2 == 0; }
    };

    struct TOptions {
        bool AnswerLogin = true;
        int HeartbeatMs = 0;  // 0: the receiver sends no heartbeats of its own
    };

    // Waits up to BindTimeoutMs for the address to be free: a run elsewhere on this machine may
    // hold the fixed port for a while.
    TFrameReceiver(const std::string& Address, TOptions Options, int BindTimeoutMs = 60000) : FOptions(Options)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(BindTimeoutMs);
        for (;;) {
            try {
                FServer = std::make_unique<TFakeReceiver>(Address, 1235);
                break;
            } catch (const std::exception&) {
                if (Clock::now() >= end)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        FWatcher = std::thread([this] { Watch(); });
    }

    explicit TFrameReceiver(const std::string& Address) : TFrameReceiver(Address, TOptions()) {}

    ~TFrameReceiver()
    {
        FStop = true;
        FWatcher.join();
        FServer.reset();
    }

    int Accepted() { return FServer->Accepted(); }
    bool PeerClosed(int Index) { return FServer->PeerClosed(Index); }

    std::vector<TFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FFrames;
    }

    // The first frame (in arrival order) for which Pred holds, waiting up to TimeoutMs.
    bool WaitFrame(const std::function<bool(const TFrame&)>& Pred, int TimeoutMs, TFrame* Found = nullptr)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(FLock);
                for (const auto& f : FFrames)
                    if (Pred(f)) {
                        if (Found)
                            *Found = f;
                        return true;
                    }
            }
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Sends a request frame of the receiver's own on the newest connection.
    void SendRequest(std::int32_t Command, std::uint32_t Seq, const std::vector<std::uint8_t>& Body = {},
                     const std::vector<std::uint8_t>& Files = {})
    {
        std::vector<std::uint8_t> frame;
        Put(frame, static_cast<std::uint32_t>(Command));
        Put(frame, Seq);
        Put(frame, static_cast<std::uint32_t>(Body.size()));
        Put(frame, static_cast<std::uint32_t>(Files.size()));
        frame.insert(frame.end(), Body.begin(), Body.end());
        frame.insert(frame.end(), Files.begin(), Files.end());
        FServer->Send(frame);
    }

    // Ends the newest connection from the receiver's side.
    void Drop() { FServer->Close(); }

    static void Put(std::vector<std::uint8_t>& Out, std::uint32_t Value)
    {
        const std::uint32_t be = htonl(Value);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&be);
        Out.insert(Out.end(), p, p + 4);
    }

    static std::uint32_t Get(const std::vector<std::uint8_t>& In, std::size_t At)
    {
        return (std::uint32_t(In[At]) << 24) | (std::uint32_t(In[At + 1]) << 16) | (std::uint32_t(In[At + 2]) << 8) |
               std::uint32_t(In[At + 3]);
    }

private:
    struct TParse {
        std::size_t Offset = 0;
    };

    void Watch()
    {
        auto lastHeartbeat = Clock::now();
        std::uint32_t heartbeatSeq = 0;
        while (!FStop) {
            const int n = FServer->Accepted();
            while (static_cast<int>(FParsed.size()) < n)
                FParsed.push_back(TParse());
            for (int i = 0; i < n; ++i)
                ParseConnection(i);
            if (FOptions.HeartbeatMs > 0 && n > 0 && !FServer->PeerClosed(n - 1) &&
                Clock::now() - lastHeartbeat >= std::chrono::milliseconds(FOptions.HeartbeatMs)) {
                lastHeartbeat = Clock::now();
                std::vector<std::uint8_t> beat;
                Put(beat, kHeartBeat);
                Put(beat, heartbeatSeq++);
                Put(beat, 0);
                Put(beat, 0);
                Put(beat, 0);
                SendQuietly(beat, n - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void ParseConnection(int Index)
    {
        TParse& state = FParsed[static_cast<std::size_t>(Index)];
        const std::vector<std::uint8_t> bytes = FServer->Bytes(Index);
        for (;;) {
            const std::size_t at = state.Offset;
            if (bytes.size() < at + 16)
                return;
            TFrame f;
            f.Connection = Index;
            f.Command = static_cast<std::int32_t>(Get(bytes, at));
            f.Seq = Get(bytes, at + 4);
            std::size_t header = 16;
            if (f.IsResponse()) {
                if (bytes.size() < at + 20)
                    return;
                f.ResultCmd = static_cast<std::int32_t>(Get(bytes, at + 8));
                f.BodyLen = Get(bytes, at + 12);
                f.FilesLen = Get(bytes, at + 16);
                header = 20;
            } else {
                f.BodyLen = Get(bytes, at + 8);
                f.FilesLen = Get(bytes, at + 12);
            }
            const std::size_t total = header + std::size_t(f.BodyLen) + std::size_t(f.FilesLen);
            if (bytes.size() < at + total)
                return;
            f.Raw.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + total));
            f.Time = FServer->ArrivalOf(at + total - 1, Index);
            state.Offset = at + total;
            if (f.Command == kLogin && FOptions.AnswerLogin) {
                // LOGIN_RES with a LoginRes {code 0}.
                std::vector<std::uint8_t> answer;
                Put(answer, kLogin + 1);
                Put(answer, f.Seq);
                Put(answer, 0);
                Put(answer, 2);
                Put(answer, 0);
                answer.push_back(0x08);
                answer.push_back(0x00);
                SendQuietly(answer, Index);
            }
            std::lock_guard<std::mutex> lock(FLock);
            FFrames.push_back(std::move(f));
        }
    }

    void SendQuietly(const std::vector<std::uint8_t>& Data, int Index)
    {
        try {
            FServer->Send(Data, Index);
        } catch (const std::exception&) {
            // The connection went away; the sender's side of it is what the tests look at.
        }
    }

    TOptions FOptions;
    std::unique_ptr<TFakeReceiver> FServer;
    std::vector<TParse> FParsed;  // watcher thread only
    std::atomic<bool> FStop{false};
    std::thread FWatcher;
    std::mutex FLock;
    std::vector<TFrame> FFrames;
};
