#include "Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

// ---------------------------------------------------------------------------------------------
// Components

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner)
{
    if (FOwner)
        FOwner->FComponents.push_back(this);
}

TComponent::~TComponent()
{
    FDestroying = true;
    while (!FComponents.empty()) {
        TComponent* c = FComponents.back();
        FComponents.pop_back();
        c->FOwner = nullptr;
        Free(c);
    }
    if (FOwner)
        FOwner->RemoveComponent(this);
}

void TComponent::BeforeDestruction()
{
    FDestroying = true;
}

TComponent* TComponent::FindComponent(const UnicodeString& AName) const
{
    for (TComponent* c : FComponents)
        if (c->Name == AName)
            return c;
    return nullptr;
}

void TComponent::RemoveComponent(TComponent* AComponent)
{
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it != FComponents.end())
        FComponents.erase(it);
}

void TDataModule::BeforeDestruction()
{
    TComponent::BeforeDestruction();
    if (FDestroyHandled)
        return;
    FDestroyHandled = true;
    if (OnDestroy)
        OnDestroy(this);
}

// ---------------------------------------------------------------------------------------------
// Threads

std::function<void()> WakeMainThread;

namespace {

// Static initialisation runs on the process's main thread, which is the UI thread.
const std::thread::id MainThreadId = std::this_thread::get_id();

// Never destroyed: threads that free themselves may still be finishing while the process exits.
struct TSyncState {
    std::mutex Lock;
    std::condition_variable Queued;  // a procedure was queued, or a thread finished
    std::deque<std::packaged_task<void()>> Queue;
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
    // Proc lives on this stack until the future is ready.
    std::packaged_task<void()> task([&Proc] { Proc(); });
    std::future<void> done = task.get_future();
    {
        std::lock_guard<std::mutex> lock(Sync().Lock);
        Sync().Queue.push_back(std::move(task));
    }
    Sync().Queued.notify_all();
    if (WakeMainThread)
        WakeMainThread();
    done.get();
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

// ---------------------------------------------------------------------------------------------
// Streams

std::int64_t TStream::Size()
{
    const std::int64_t pos = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count)
{
    auto* p = static_cast<std::uint8_t*>(Buffer);
    while (Count > 0) {
        const std::int64_t n = Read(p, Count);
        if (n <= 0)
            throw EReadError(u"Stream read error");
        p += n;
        Count -= n;
    }
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count)
{
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    while (Count > 0) {
        const std::int64_t n = Write(p, Count);
        if (n <= 0)
            throw EWriteError(u"Stream write error");
        p += n;
        Count -= n;
    }
}

std::int64_t TStream::CopyFrom(TStream* Source, std::int64_t Count)
{
    if (Count == 0) {
        Source->SetPosition(0);
        Count = Source->Size();
    }
    std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::int64_t>(Count, 1 << 20)));
    std::int64_t left = Count;
    while (left > 0) {
        const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()));
        Source->ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return Count;
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count)
{
    const std::int64_t avail = Size() - FPosition;
    const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, avail));
    if (n > 0)
        std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count)
{
    if (Count <= 0)
        return 0;
    if (FPosition + Count > Size())
        FData.resize(static_cast<size_t>(FPosition + Count));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition += Count;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    std::int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    FPosition = std::max<std::int64_t>(0, base + Offset);
    return FPosition;
}

void TMemoryStream::SetSize(std::int64_t NewSize)
{
    NewSize = std::max<std::int64_t>(0, NewSize);
    FData.resize(static_cast<size_t>(NewSize));
    if (FPosition > NewSize)
        FPosition = NewSize;
}

void TMemoryStream::Clear()
{
    FData.clear();
    FData.shrink_to_fit();
    FPosition = 0;
}

TStringStream::TStringStream(const UnicodeString& S)
{
    const std::string u = UTF8Encode(S);
    WriteBuffer(u.data(), static_cast<std::int64_t>(u.size()));
    SetPosition(0);
}

UnicodeString TStringStream::DataString()
{
    return TEncoding::UTF8->GetString(Memory(), static_cast<size_t>(Size()));
}

TFileStream::TFileStream(const UnicodeString& FileName, unsigned Mode) : THandleStream(-1), FFileName(FileName)
{
    const std::string path = UTF8Encode(FileName);
    if ((Mode & fmCreate) == fmCreate) {
        FHandle = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (FHandle < 0)
            throw EFCreateError(u"Cannot create file \"" + FileName + u"\". " + SysErrorMessage(errno));
    } else {
        const unsigned access = Mode & 3;
        const int flags = access == fmOpenWrite ? O_WRONLY : access == fmOpenReadWrite ? O_RDWR : O_RDONLY;
        FHandle = ::open(path.c_str(), flags | O_CLOEXEC);
        if (FHandle < 0)
            throw EFOpenError(u"Cannot open file \"" + FileName + u"\". " + SysErrorMessage(errno));
    }
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

std::int64_t THandleStream::Read(void* Buffer, std::int64_t Count)
{
    for (;;) {
        const ssize_t n = ::read(FHandle, Buffer, static_cast<size_t>(std::max<std::int64_t>(0, Count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

std::int64_t THandleStream::Write(const void* Buffer, std::int64_t Count)
{
    for (;;) {
        const ssize_t n = ::write(FHandle, Buffer, static_cast<size_t>(std::max<std::int64_t>(0, Count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

std::int64_t THandleStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
    if (r < 0)
        throw EStreamError(u"Seek failed. " + SysErrorMessage(errno));
    return r;
}

void THandleStream::SetSize(std::int64_t NewSize)
{
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EStreamError(u"Cannot resize the file. " + SysErrorMessage(errno));
    if (Position() > NewSize)
        SetPosition(NewSize);
}

// ---------------------------------------------------------------------------------------------
// String lists

int TStrings::IndexOf(const UnicodeString& S) const
{
    for (int i = 0; i < Count(); ++i)
        if (Get(i) == S)
            return i;
    return -1;
}

UnicodeString TStringList::Get(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
    return FItems[static_cast<size_t>(Index)];
}

int TStringList::Add(const UnicodeString& S)
{
    FItems.push_back(S);
    return Count() - 1;
}

void TStringList::Delete(int Index)
{
    if (Index < 0 || Index >= Count())
        throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
    FItems.erase(FItems.begin() + Index);
}
