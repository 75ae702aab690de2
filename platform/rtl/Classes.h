// Objects, components, threads, streams and string lists of the runtime library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "SysUtils.h"
#include "UString.h"

class TObject {
public:
    virtual ~TObject() = default;
    // Runs before any destructor when an object is freed through Free(): the place for
    // "on destroy" handlers that must still see the whole object.
    virtual void BeforeDestruction() {}
};

// Frees an object the way the runtime does: BeforeDestruction first, then the destructors.
// Deleting through TObject reaches the protected destructors of modules and forms, which
// nothing else may call.
template <class T>
void Free(T*& Obj)
{
    if (Obj) {
        TObject* o = Obj;
        Obj = nullptr;
        o->BeforeDestruction();
        delete o;
    }
}

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TProc = std::function<void()>;
using TThreadProcedure = std::function<void()>;

// ---------------------------------------------------------------------------------------------
// Components: an owner frees what it owns, the last inserted first.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    void BeforeDestruction() override;

    TComponent* Owner() const { return FOwner; }
    UnicodeString Name;
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }
    TComponent* FindComponent(const UnicodeString& AName) const;
    bool Destroying() const { return FDestroying; }

private:
    void RemoveComponent(TComponent* AComponent);

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    bool FDestroying = false;
};

// Freed only by Free() or by its owner, both of which run OnDestroy first: the destructor is
// protected, and so must be the destructor of every module derived from it.
class TDataModule : public TComponent {
public:
    explicit TDataModule(TComponent* AOwner) : TComponent(AOwner) {}
    // OnDestroy runs once, at the start of destruction, before the module's members go.
    void BeforeDestruction() override;

    TNotifyEvent OnDestroy;

protected:
    ~TDataModule() override = default;

private:
    bool FDestroyHandled = false;
};

// ---------------------------------------------------------------------------------------------
// Threads.
//
// Every thread is created suspended and runs from Start(): a thread started by the base
// constructor would run Execute before the subclass's constructor has finished. A subclass that
// wants to run at once calls Start() as the last step of its own constructor.
class TThread : public TObject {
public:
    TThread() = default;
    // For subclasses written as TThread(true); false cannot be honoured and raises EThread.
    explicit TThread(bool CreateSuspended);
    // Terminates and waits for a thread that still runs, as the runtime does.
    ~TThread() override;

    void Start();
    void Terminate();
    // Waits for Execute to finish. On the main thread it keeps running queued Synchronize
    // calls meanwhile, so a worker that waits for the main thread cannot deadlock it.
    int WaitFor();

    bool Terminated() const { return FTerminated.load(); }
    bool Finished() const { return FFinished.load(); }
    bool Started() const { return FStarted; }
    std::thread::id ThreadID() const { return FThreadID; }
    // Whatever escaped Execute, if anything.
    std::exception_ptr FatalException() const { return FFatalException; }

    bool FreeOnTerminate = false;
    int ReturnValue = 0;

    static TThread* CurrentThread();
    static bool IsMainThread();
    static void Sleep(int Milliseconds);
    // The current thread's own terminate flag (false for threads that are not TThreads).
    static bool CheckTerminated();
    // Runs Proc on the main thread and waits for it; what Proc throws is thrown again here.
    // On the main thread Proc runs at once.
    static void Synchronize(TThread* AThread, const TThreadProcedure& Proc);
    void Synchronize(const TThreadProcedure& Proc) { Synchronize(this, Proc); }
    // A thread that runs Proc and frees itself; created suspended, call Start().
    static TThread* CreateAnonymousThread(const TProc& Proc);

protected:
    virtual void Execute() = 0;
    // Runs in Terminate, on the terminating thread: the place to wake a thread that waits.
    virtual void TerminatedSet() {}

private:
    static void Run(TThread* Self);

    std::thread FHandle;
    std::thread::id FThreadID;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    bool FStarted = false;
    bool FExternal = false;
    std::exception_ptr FFatalException;
    std::mutex FStateLock;
    std::condition_variable FFinishedCond;

    friend TThread* ExternalThreadFor();
};

// Runs the procedures that other threads have queued with Synchronize; main thread only.
// Returns true when it ran at least one. With Timeout > 0 it waits up to that many ms for one.
bool CheckSynchronize(int Timeout = 0);
// Installs the hook called whenever a procedure is queued for the main thread; the GUI layer
// sets it so that its event loop calls CheckSynchronize. Empty means nobody needs waking (tests
// poll instead). Safe while other threads queue: a thread that has just queued may still call
// the hook it saw, so a hook must stay callable after it has been replaced.
void SetWakeMainThread(std::function<void()> Wake);

// ---------------------------------------------------------------------------------------------
// Streams.
enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t NewSize) = 0;

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t Pos) { Seek(Pos, soBeginning); }
    // All or nothing: a short read raises EReadError, a short write EWriteError.
    void ReadBuffer(void* Buffer, std::int64_t Count);
    void WriteBuffer(const void* Buffer, std::int64_t Count);
    // Count 0 copies the whole source from its start.
    std::int64_t CopyFrom(TStream* Source, std::int64_t Count);
};

class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
    void SetSize(std::int64_t NewSize) override;
    void Clear();

    void* Memory() { return FData.data(); }
    const void* Memory() const { return FData.data(); }

private:
    std::vector<std::uint8_t> FData;
    std::int64_t FPosition = 0;
};

class TStringStream : public TMemoryStream {
public:
    TStringStream() = default;
    explicit TStringStream(const UnicodeString& S);  // held as UTF-8
    UnicodeString DataString();
};

// File modes, combined with | as the runtime does.
enum : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

// A stream over a file handle that its creator opened and closes.
class THandleStream : public TStream {
public:
    explicit THandleStream(int AHandle) : FHandle(AHandle) {}

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(std::int64_t NewSize) override;

    int Handle() const { return FHandle; }

protected:
    int FHandle = -1;
};

class TFileStream : public THandleStream {
public:
    // fmCreate creates the file new, replacing one of the same name. Files this program
    // creates are private to the user (0600).
    TFileStream(const UnicodeString& FileName, unsigned Mode);
    ~TFileStream() override;

    const UnicodeString& FileName() const { return FFileName; }

private:
    UnicodeString FFileName;
};

// ---------------------------------------------------------------------------------------------
class TStrings : public TObject {
public:
    virtual int Count() const = 0;
    virtual UnicodeString Get(int Index) const = 0;
    virtual int Add(const UnicodeString& S) = 0;
    virtual void Delete(int Index) = 0;
    virtual void Clear() = 0;
    UnicodeString operator[](int Index) const { return Get(Index); }
    UnicodeString Strings(int Index) const { return Get(Index); }
    int IndexOf(const UnicodeString& S) const;
};

class TStringList : public TStrings {
public:
    TStringList() = default;
    TStringList(std::initializer_list<UnicodeString> Items) : FItems(Items) {}
    int Count() const override { return static_cast<int>(FItems.size()); }
    UnicodeString Get(int Index) const override;
    int Add(const UnicodeString& S) override;
    void Delete(int Index) override;
    void Clear() override { FItems.clear(); }

private:
    std::vector<UnicodeString> FItems;
};
