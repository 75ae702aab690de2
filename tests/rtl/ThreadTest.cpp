// TThread and the main-thread queue behind Synchronize. GoogleTest runs every test on the
// process's main thread, so these tests stand where the GUI's event loop stands in the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "Classes.h"
#include "SyncObjs.h"

namespace {

using Clock = std::chrono::steady_clock;
// Far beyond anything a loaded machine needs; only a real hang reaches it.
constexpr auto Patience = std::chrono::seconds(30);

// A thread that runs a procedure, started by its constructor's last step as the header asks.
class TProcThread : public TThread {
public:
    explicit TProcThread(std::function<void(TProcThread&)> Proc) : FProc(std::move(Proc)) { Start(); }

protected:
    void Execute() override { FProc(*this); }

private:
    std::function<void(TProcThread&)> FProc;
};

// A thread cannot start before its subclass is built, so a request to do so is refused.
class TEagerThread : public TThread {
public:
    TEagerThread() : TThread(false) {}

protected:
    void Execute() override {}
};

// Runs CheckSynchronize until Done holds or patience runs out; false on running out.
bool PumpUntil(const std::function<bool()>& Done)
{
    const auto deadline = Clock::now() + Patience;
    while (!Done()) {
        if (Clock::now() > deadline)
            return false;
        CheckSynchronize(10);
    }
    return true;
}

// A deadlock would otherwise idle until ctest's timeout: end the process with its name instead.
class TWatchdog {
public:
    explicit TWatchdog(const char* What)
        : FThread([this, What] {
              std::unique_lock<std::mutex> lock(FLock);
              if (!FDoneCond.wait_for(lock, Patience, [this] { return FDone; })) {
                  std::fprintf(stderr, "deadlock: %s\n", What);
                  std::abort();
              }
          })
    {
    }
    ~TWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FDone = true;
        }
        FDoneCond.notify_all();
        FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FDoneCond;
    bool FDone = false;
    std::thread FThread;
};

bool WaitUntil(const std::function<bool()>& Done)
{
    const auto deadline = Clock::now() + Patience;
    while (!Done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ThreadTest, TestsRunOnTheMainThread)
{
    ASSERT_TRUE(TThread::IsMainThread());
}

TEST(ThreadTest, ANotSuspendedThreadIsRefusedRatherThanStartedHalfBuilt)
{
    EXPECT_THROW(TEagerThread(), EThread);
}

TEST(ThreadTest, SynchronizeRunsOnTheMainThreadAndWaitsForIt)
{
    const auto mainId = std::this_thread::get_id();
    std::thread::id ranOn;
    bool ranAsMain = false;
    int seenAfter = 0;
    int value = 0;
    TProcThread worker([&](TProcThread& self) {
        self.Synchronize([&] {
            ranOn = std::this_thread::get_id();
            ranAsMain = TThread::IsMainThread();
            value = 42;
        });
        // Synchronize has returned, so the procedure has finished.
        seenAfter = value;
        self.ReturnValue = 7;
    });
    ASSERT_TRUE(PumpUntil([&] { return worker.Finished(); }));
    EXPECT_EQ(worker.WaitFor(), 7);
    EXPECT_EQ(ranOn, mainId);
    EXPECT_TRUE(ranAsMain);
    EXPECT_EQ(seenAfter, 42);
    EXPECT_FALSE(worker.FatalException());
}

TEST(ThreadTest, ExceptionOfTheProcedureIsRaisedAgainInTheWorker)
{
    bool caughtExactType = false;
    UnicodeString message;
    TProcThread worker([&](TProcThread&) {
        try {
            TThread::Synchronize(TThread::CurrentThread(), [] { throw EFOpenError(u"无法打开 \"a.bin\""); });
        } catch (const EFOpenError& e) {
            caughtExactType = true;
            message = e.Message;
        }
        // And a second call after a failed one still works.
        TThread::Synchronize(nullptr, [] {});
    });
    ASSERT_TRUE(PumpUntil([&] { return worker.Finished(); }));
    worker.WaitFor();
    EXPECT_TRUE(caughtExactType);
    EXPECT_EQ(std::u16string(message), u"无法打开 \"a.bin\"");
    EXPECT_FALSE(worker.FatalException());
}

TEST(ThreadTest, ExceptionEscapingExecuteIsKeptAsFatalException)
{
    TProcThread worker([](TProcThread&) { throw EConvertError(u"bad"); });
    worker.WaitFor();
    ASSERT_TRUE(worker.FatalException());
    try {
        std::rethrow_exception(worker.FatalException());
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::u16string(e.Message), u"bad");
    }
}

TEST(ThreadTest, SynchronizeOnTheMainThreadRunsAtOnce)
{
    bool ran = false;
    TThread::Synchronize(nullptr, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(TThread::Synchronize(TThread::CurrentThread(), [] { throw EAbort(u"stop"); }), EAbort);
    // Nothing was left in the queue for the main thread.
    EXPECT_FALSE(CheckSynchronize());
}

TEST(ThreadTest, WaitForOnTheMainThreadRunsSynchronizeMeanwhile)
{
    std::atomic<bool> entering{false};
    bool ranAsMain = false;
    TProcThread worker([&](TProcThread& self) {
        entering = true;
        self.Synchronize([&] { ranAsMain = TThread::IsMainThread(); });
    });
    // Let the worker reach Synchronize before waiting; without pumping, WaitFor would now
    // wait for a worker that waits for it.
    ASSERT_TRUE(WaitUntil([&] { return entering.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        TWatchdog watchdog("WaitFor on the main thread while the worker waits in Synchronize");
        worker.WaitFor();
    }
    EXPECT_TRUE(worker.Finished());
    EXPECT_TRUE(ranAsMain);
}

TEST(ThreadTest, WaitForFromAnotherThreadWaitsForTheEnd)
{
    std::atomic<bool> release{false};
    TProcThread worker([&](TProcThread&) {
        while (!release)
            TThread::Sleep(1);
    });
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        worker.WaitFor();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waited.load());
    release = true;
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_TRUE(worker.Finished());
}

TEST(ThreadTest, AnonymousThreadRunsAndFreesItself)
{
    // The procedure's captures live inside the thread object: once they are gone, so is it.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    TThread* created = nullptr;
    std::atomic<bool> sawItself{false};
    std::atomic<bool> ranAsMain{false};
    TThread* t = TThread::CreateAnonymousThread([token, &created, &sawItself, &ranAsMain] {
        sawItself = TThread::CurrentThread() == created && !TThread::IsMainThread();
        TThread::Synchronize(TThread::CurrentThread(), [&] { ranAsMain = TThread::IsMainThread(); });
        *token = 1;
    });
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->FreeOnTerminate);
    EXPECT_FALSE(t->Started());
    created = t;
    t->Start();
    t = nullptr;  // no longer ours to touch
    token.reset();
    ASSERT_TRUE(PumpUntil([&] { return alive.expired(); }));
    EXPECT_TRUE(ranAsMain.load());
    EXPECT_TRUE(sawItself.load());
}

TEST(ThreadTest, TerminateIsSeenByTheThreadThroughCheckTerminated)
{
    std::atomic<bool> running{false};
    std::atomic<bool> terminatedAtStart{true};
    TProcThread worker([&](TProcThread& self) {
        terminatedAtStart = TThread::CheckTerminated() || self.Terminated();
        running = true;
        while (!TThread::CheckTerminated())
            TThread::Sleep(1);
    });
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    EXPECT_FALSE(terminatedAtStart.load());
    EXPECT_FALSE(worker.Terminated());
    EXPECT_FALSE(worker.Finished());
    worker.Terminate();
    EXPECT_TRUE(worker.Terminated());
    worker.WaitFor();
    EXPECT_TRUE(worker.Finished());
    // The main thread is no TThread of ours: it is never terminated.
    EXPECT_FALSE(TThread::CheckTerminated());
}

class TLoopThread : public TThread {
public:
    TLoopThread() { Start(); }
    std::atomic<bool> Running{false};

protected:
    void Execute() override
    {
        Running = true;
        while (!Terminated())
            Sleep(1);
    }
};

TEST(ThreadTest, FreeingARunningThreadTerminatesAndJoinsIt)
{
    auto* t = new TLoopThread;
    ASSERT_TRUE(WaitUntil([&] { return t->Running.load(); }));
    Free(t);  // returns only once Execute has seen Terminated and ended
    EXPECT_EQ(t, nullptr);
}

TEST(ThreadTest, StartTwiceRaisesEThread)
{
    TLoopThread t;
    EXPECT_THROW(t.Start(), EThread);
    t.Terminate();
    t.WaitFor();
}

TEST(ThreadTest, WakeMainThreadIsCalledWhenAProcedureIsQueued)
{
    std::atomic<int> wakes{0};
    SetWakeMainThread([&] { ++wakes; });
    struct TResetHook {
        ~TResetHook() { SetWakeMainThread(nullptr); }
    } resetHook;

    std::atomic<bool> ran{false};
    TProcThread worker([&](TProcThread& self) { self.Synchronize([&] { ran = true; }); });
    // Nobody pumps yet: the hook alone must tell that a procedure waits.
    const bool woken = WaitUntil([&] { return wakes.load() > 0; });
    EXPECT_TRUE(woken);
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(PumpUntil([&] { return worker.Finished(); }));
    worker.WaitFor();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(wakes.load(), 1);
}

TEST(ThreadTest, CheckSynchronizeOffTheMainThreadRunsNothing)
{
    bool result = true;
    std::thread other([&] { result = CheckSynchronize(); });
    other.join();
    EXPECT_FALSE(result);
}

// Whether another thread could enter Cs right now (it leaves again at once).
bool EnterableFromOtherThread(TCriticalSection& Cs)
{
    bool got = false;
    std::thread other([&] {
        got = Cs.TryEnter();
        if (got)
            Cs.Leave();
    });
    other.join();
    return got;
}

TEST(CriticalSectionTest, ReentrantForItsHolderExclusiveForOthers)
{
    TCriticalSection cs;
    auto tryFromOtherThread = [&cs] { return EnterableFromOtherThread(cs); };

    cs.Enter();
    cs.Enter();  // the same thread again: must not deadlock
    EXPECT_FALSE(tryFromOtherThread());

    std::atomic<bool> acquired{false};
    std::thread blocked([&] {
        cs.Enter();
        acquired = true;
        cs.Leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    cs.Leave();
    EXPECT_FALSE(tryFromOtherThread()) << "one Enter is still held";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    cs.Leave();
    blocked.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(tryFromOtherThread());
}

TEST(CriticalSectionTest, GuardLeavesOnEveryWayOut)
{
    TCriticalSection cs;
    try {
        std::lock_guard<TCriticalSection> guard(cs);
        throw EAbort(u"out");
    } catch (const EAbort&) {
    }
    EXPECT_TRUE(EnterableFromOtherThread(cs));
}

}  // namespace
