// Threads and the main thread's queue behind Synchronize.
#include "Classes.h"

#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>

namespace {

// Static initialisation runs on the process's main thread, which is the UI thread.
const std::thread::id MainThreadId = std::this_thread::get_id();

// Never destroyed: threads that free themselves may still be finishing while the process exits.
struct TSyncState {
    std::mutex Lock;
    std::condition_variable Queued;  // a procedure was queued, or a thread finished
    std::deque<std::packaged_task<void()>> Queue;
    // Read by every thread that queues, set by the UI thread: both under Lock.
    std::function<void()> Wake;
};
TSyncState& Sync()
{
    static TSyncState* state = new TSyncState;
    return *state;
}

thread_local TThread* CurrentTThread = nullptr;

class TExternalThread final : public TThread {
public:
    TExternalThread() = default;

protected:
    void Execute() override {}
};

thread_local std::unique_ptr<TExternalThread> ExternalThread;

class TAnonymousThread final : public TThread {
public:
    explicit TAnonymousThread(const TProc& Proc) : FProc(Proc) { FreeOnTerminate = true; }

protected:
    void Execute() override { FProc(); }

private:
    TProc FProc;
};

}  // namespace

TThread* ExternalThreadFor()
{
    if (!ExternalThread) {
        ExternalThread = std::make_unique<TExternalThread>();
        ExternalThread->FExternal = true;
        ExternalThread->FStarted = true;
        ExternalThread->FThreadID = std::this_thread::get_id();
    }
    return ExternalThread.get();
}

TThread::TThread(bool CreateSuspended)
{
    if (!CreateSuspended)
        throw EThread(u"A thread runs from Start(), once its subclass is constructed");
}

TThread::~TThread()
{
    if (FExternal || !FStarted)
        return;
    if (FThreadID == std::this_thread::get_id()) {
        // A thread freeing itself: nothing to wait for.
        if (FHandle.joinable())
            FHandle.detach();
        return;
    }
    Terminate();
    WaitFor();
}

void TThread::Start()
{
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FStarted)
        throw EThread(u"Cannot call Start on a running or suspended thread");
    FStarted = true;
    FHandle = std::thread(&TThread::Run, this);
    FThreadID = FHandle.get_id();
}

void TThread::Run(TThread* Self)
{
    {
        // Start() assigns the handle under this lock: wait until it has.
        std::lock_guard<std::mutex> gate(Self->FStateLock);
    }
    CurrentTThread = Self;
    try {
        Self->Execute();
    } catch (...) {
        Self->FFatalException = std::current_exception();
    }
    CurrentTThread = nullptr;
    const bool freeIt = Self->FreeOnTerminate;
    {
        std::lock_guard<std::mutex> lock(Self->FStateLock);
        Self->FFinished = true;
        if (freeIt)
            Self->FHandle.detach();
    }
    Self->FFinishedCond.notify_all();
    {
        std::lock_guard<std::mutex> lock(Sync().Lock);
    }
    Sync().Queued.notify_all();
    if (freeIt)
        delete Self;
}

void TThread::Terminate()
{
    FTerminated = true;
    TerminatedSet();
}

int TThread::WaitFor()
{
    if (FExternal)
        throw EThread(u"Cannot call WaitFor on an external thread");
    if (!FStarted)
        return ReturnValue;
    if (FThreadID == std::this_thread::get_id())
        throw EThread(u"Cannot call WaitFor on the current thread");
    if (IsMainThread()) {
        while (!FFinished) {
            if (CheckSynchronize())
                continue;
            std::unique_lock<std::mutex> lock(Sync().Lock);
            Sync().Queued.wait_for(lock, std::chrono::milliseconds(10),
                                [this] { return !Sync().Queue.empty() || FFinished.load(); });
        }
    } else {
        std::unique_lock<std::mutex> lock(FStateLock);
        FFinishedCond.wait(lock, [this] { return FFinished.load(); });
    }
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FHandle.joinable())
        FHandle.join();
    return ReturnValue;
}

TThread* TThread::CurrentThread()
{
    return CurrentTThread ? CurrentTThread : ExternalThreadFor();
}

bool TThread::IsMainThread()
{
    return std::this_thread::get_id() == MainThreadId;
}

void TThread::Sleep(int Milliseconds)
{
    if (Milliseconds <= 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

bool TThread::CheckTerminated()
{
    return CurrentTThread && CurrentTThread->Terminated();
}

void TThread::Synchronize(TThread* AThread, const TThreadProcedure& Proc)
{
    (void)AThread;
    if (IsMainThread()) {
        Proc();
        return;
    }
    // Proc lives on this stack until the future is ready. What it throws is kept here too, not
    // in the task: the main thread frees the task once it has run, and the exception must not
    // go with it while this thread still reads it.
    std::exception_ptr error;
    std::packaged_task<void()> task([&Proc, &error] {
        try {
            Proc();
        } catch (...) {
            error = std::current_exception();
        }
    });
    std::future<void> done = task.get_future();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(Sync().Lock);
        Sync().Queue.push_back(std::move(task));
        wake = Sync().Wake;
    }
    Sync().Queued.notify_all();
    if (wake)
        wake();
    done.get();
    if (error)
        std::rethrow_exception(error);
}

void SetWakeMainThread(std::function<void()> Wake)
{
    std::lock_guard<std::mutex> lock(Sync().Lock);
    Sync().Wake = std::move(Wake);
}

TThread* TThread::CreateAnonymousThread(const TProc& Proc)
{
    return new TAnonymousThread(Proc);
}

bool CheckSynchronize(int Timeout)
{
    if (!TThread::IsMainThread())
        return false;
    std::deque<std::packaged_task<void()>> batch;
    {
        std::unique_lock<std::mutex> lock(Sync().Lock);
        if (Sync().Queue.empty() && Timeout > 0)
            Sync().Queued.wait_for(lock, std::chrono::milliseconds(Timeout), [] { return !Sync().Queue.empty(); });
        batch.swap(Sync().Queue);
    }
    // What a procedure throws goes into its future, back to the thread that waits on it.
    for (auto& task : batch)
        task();
    return !batch.empty();
}
