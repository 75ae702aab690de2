// The link's two workers. Both are started by the module's start-up thread and joined by its
// destroy handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "MainDm.h"

// A worker of the link: its pauses end as soon as it is told to terminate, so that stopping it
// never waits out a pause.
class TMainDm::TLinkThread : public TThread {
public:
    explicit TLinkThread(TMainDm* Owner) : FOwner(Owner) {}

protected:
    void TerminatedSet() override
    {
        std::lock_guard<std::mutex> lock(FPauseLock);
        FPauseWake.notify_all();
    }

    void Pause(int Milliseconds)
    {
        std::unique_lock<std::mutex> lock(FPauseLock);
        FPauseWake.wait_for(lock, std::chrono::milliseconds(Milliseconds), [this] { return Terminated(); });
    }

    TMainDm* FOwner;

private:
    std::mutex FPauseLock;
    std::condition_variable FPauseWake;
};

class TMainDm::TSendThread : public TLinkThread {
public:
    explicit TSendThread(TMainDm* Owner) : TLinkThread(Owner) { Start(); }

protected:
    void Execute() override;
};

class TMainDm::TRecvThread : public TLinkThread {
public:
    explicit TRecvThread(TMainDm* Owner) : TLinkThread(Owner) { Start(); }

protected:
    void Execute() override;
};
