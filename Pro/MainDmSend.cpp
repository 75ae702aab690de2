// The send thread: owns the life of the connection and everything written on it.
#include <vector>

#include "Forms.h"
#include "MainDm.h"
#include "MainDmFrame.h"
#include "MainDmThreads.h"
#include "Utils.h"

namespace {

constexpr int IdleWaitMs = 100;
constexpr int PollWaitMs = 50;
constexpr int ErrorWaitMs = 200;
constexpr std::uint64_t HeartBeatIntervalMs = 10000;
constexpr int ReceiverPort = 1235;

}  // namespace

void TMainDm::TSendThread::Execute()
{
    if (Terminated())
        return;
    std::uint64_t LastWriteMs = 0;
    for (;;) {
        if (Application->Terminated())
            return;
        try {
            std::uint64_t generation;
            if (FOwner->ReceiverAddress(generation).IsEmpty()) {
                FOwner->CloseConnection();
                Pause(IdleWaitMs);
            } else {
                const std::uint64_t now = NowMs();
                // A new code while connected: the user now wants the receiver it names, also
                // when that is the one already connected.
                if (FOwner->FConnected && generation != FOwner->FConnectionGeneration) {
                    FOwner->CloseConnection();
                    FOwner->FConnected = false;
                }
                if (FOwner->FConnected) {
                    if (FOwner->PeekRequest() && FOwner->FPendingCount == 0) {
                        FOwner->DoRequest(LastWriteMs);
                    } else if (now > LastWriteMs + HeartBeatIntervalMs) {
                        LastWriteMs = now;
                        FOwner->SendHeartBeat();
                    } else {
                        Pause(PollWaitMs);
                    }
                } else {
                    FOwner->ConnectAttempt();
                    Pause(PollWaitMs);
                }
            }
        } catch (...) {
            // Only this thread connects, so what failed here is the connection of the moment.
            FOwner->RecoverFromError(this, FOwner->FConnection);
            Pause(ErrorWaitMs);
        }
        if (Terminated())
            return;
    }
}

// The error path of both workers: the link goes down, and the address, if still set, brings it
// back at the send thread's next cycle. A worker that is being stopped leaves the socket alone.
// Connection is the one the worker saw fail: when the other worker has already dropped it and a
// new one stands, that one is not this error's to close.
void TMainDm::RecoverFromError(TThread* Worker, std::uint64_t Connection)
{
    if (Worker->Terminated())
        return;
    std::lock_guard<std::mutex> lock(FLinkLock);
    if (Connection != FConnection)
        return;
    FConnected = false;
    if (RecoverHook)
        RecoverHook(false);
    try {
        CltTcp->Disconnect(false);
    } catch (...) {
    }
    if (RecoverHook)
        RecoverHook(true);
}

void TMainDm::CloseConnection()
{
    std::lock_guard<std::mutex> lock(FLinkLock);
    CltTcp->Disconnect();
}

void TMainDm::ConnectAttempt()
{
    std::uint64_t generation;
    const UnicodeString address = ReceiverAddress(generation);
    if (address.IsEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(FLinkLock);
        // A connection that is not marked up is used by nobody: it must not make this attempt
        // fail as "already connected", which is no refusal.
        CltTcp->Disconnect(false);
        CltTcp->Host = address;
        CltTcp->Port = ReceiverPort;
        try {
            CltTcp->Connect();
            FConnected = true;
            FConnectionGeneration = generation;
        } catch (...) {
            // No retry: the user is told and starts a new attempt. An address set meanwhile is
            // a new attempt already, which this failure must leave alone.
            ClearReceiverAddressOf(generation);
        }
    }
    // The result of a connect made for an address since replaced or cleared is nobody's: a
    // connection that stood is dropped at the next cycle.
    if (AddressChangedSince(generation))
        return;
    ReportConnectResult(generation);
}

void TMainDm::ReportConnectResult(std::uint64_t Generation)
{
    if (!OnConnectResult)
        return;
    TThread::Synchronize(TThread::CurrentThread(), [this, Generation] {
        // A report that destruction pumps through has nobody left to tell. Only the UI thread
        // sets addresses, so a code typed after this test cannot slip in before the call.
        if (!Destroying() && !AddressChangedSince(Generation))
            OnConnectResult(this, FConnected.load());
    });
}

void TMainDm::SendHeartBeat()
{
    std::lock_guard<TCriticalSection> guard(FLock);
    TIdIOHandler* io = CltTcp->IOHandler();
    io->Write(Frame::CmdHeartBeat);
    const std::uint32_t seq = FSeq++;
    io->Write(static_cast<std::int32_t>(seq));
    io->Write(0);
    io->Write(0);
}

// LastWriteMs is set once the frame starts going out: a failed write counts as a write, a
// dropped request does not.
void TMainDm::DoRequest(std::uint64_t& LastWriteMs)
{
    TSendRequest* request = PeekRequest();
    if (!request)
        return;
    std::vector<TAttachment> files;
    std::uint32_t FilesLen = 0;
    std::int64_t total = 0;
    for (int i = 0; request->Files && i < request->Files->Count(); ++i) {
        files.push_back(OpenAttachment(request->Files->Get(i)));
        total += files.back().Length;
        // Never writable, or more than FilesLen can count (the receiver would take the rest of
        // the bytes for frames); dropped before its first header word, it costs neither the
        // connection nor the requests behind it.
        if (!files.back().File || total > Frame::MaxFilesTotal) {
            PopRequest();
            return;
        }
        FilesLen = Frame::AddFileSize(FilesLen, files.back().Length);
    }

    std::lock_guard<TCriticalSection> guard(FLock);
    LastWriteMs = NowMs();
    TIdIOHandler* io = CltTcp->IOHandler();
    io->Write(request->Command);
    io->Write(static_cast<std::int32_t>(FSeq));
    const std::int32_t BodyLen = request->Req ? static_cast<std::int32_t>(request->Req->ByteSizeLong()) : 0;
    io->Write(BodyLen);
    io->Write(static_cast<std::int32_t>(FilesLen));

    // An empty body is not serialised at all: the empty LOGIN lacks its required fields.
    if (BodyLen > 0) {
        TMemoryStream body;
        body.SetSize(BodyLen);
        request->Req->SerializeToArray(body.Memory(), BodyLen);
        body.SetPosition(0);
        io->Write(&body);
    }
    WriteAttachments(files);

    DebugLogFmt(u"DoRequest cmd=%u\n", request->Command);
    FPendingMap[FSeq] = PopRequest();
    FPendingCount = FPendingMap.size();
    ++FSeq;
}
