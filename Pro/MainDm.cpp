#include "MainDm.h"

#include "MainDmDesign.h"
#include "MainDmFrame.h"
#include "MainDmThreads.h"
#include "Utils.h"

TMainDm* MainDm = nullptr;
UnicodeString TempDir;

namespace {

constexpr int StartupDelayMs = 1000;
constexpr int ConnectTimeoutMs = 3000;
// Once a frame has begun, the rest of it must keep arriving: a receiver that stops half-way
// would otherwise hold the link's lock for ever and freeze both directions.
constexpr int FrameStallTimeoutMs = 10000;
// How often destruction nudges the socket while it waits for the workers.
constexpr int DestroyPollMs = 20;

}  // namespace

TMainDm::TMainDm(TComponent* Owner) : TDataModule(Owner)
{
    // CltTcp (its time-outs and events) and OnDestroy come from the design.
    LoadDesign(this, MainDmDesignTable());

    FReceiverAddress = u"";
    TempDir = BuildTempDir(u"KivWin");

    FLock = std::make_unique<TCriticalSection>();
    FSendQueue = std::make_unique<TQueue<TSendRequest*>>();
    FPendingMap = std::make_unique<std::map<std::uint32_t, TSendRequest*>>();

    FStartup = std::make_shared<TStartup>();
    std::shared_ptr<TStartup> startup = FStartup;
    TThread* starter = TThread::CreateAnonymousThread([this, startup] {
        TThread::Sleep(StartupDelayMs);
        std::lock_guard<std::mutex> lock(startup->Lock);
        if (!startup->Cancelled)
            StartWorkers();
    });
    starter->Start();
}

TMainDm::~TMainDm()
{
    // Deleted without Free(): the destroy handler still has to run before the members go.
    BeforeDestruction();
}

void TMainDm::StartWorkers()
{
    FSendThread = new TSendThread(this);
    FRecvThread = new TRecvThread(this);
}

void TMainDm::DataModuleDestroy(TObject* Sender)
{
    (void)Sender;
    {
        // After this the start-up thread either has created both workers or never will.
        std::lock_guard<std::mutex> lock(FStartup->Lock);
        FStartup->Cancelled = true;
    }
    TThread* workers[] = {FSendThread, FRecvThread};
    for (TThread* t : workers)
        if (t)
            t->Terminate();
    // A worker may be blocked in a connect, in a read, or waiting for this (the UI) thread to run
    // its connect report: closing the socket wakes the first two, pumping runs the third. The
    // socket is closed again on every round, since a connect may begin after the first close.
    for (;;) {
        const bool running = (FSendThread && !FSendThread->Finished()) || (FRecvThread && !FRecvThread->Finished());
        if (!running)
            break;
        try {
            CltTcp->Disconnect(false);
        } catch (...) {
        }
        CheckSynchronize(DestroyPollMs);
        if (!TThread::IsMainThread())
            TThread::Sleep(DestroyPollMs);
    }
    delete FSendThread;
    FSendThread = nullptr;
    delete FRecvThread;
    FRecvThread = nullptr;

    std::lock_guard<std::mutex> lock(FQueueLock);
    while (FSendQueue->Count() > 0)
        delete FSendQueue->Pop();
    for (auto& entry : *FPendingMap)
        delete entry.second;
    FPendingMap->clear();
    FPendingCount = 0;
}

UnicodeString TMainDm::ReceiverAddress()
{
    std::lock_guard<std::mutex> lock(FAddressLock);
    return FReceiverAddress;
}

void TMainDm::SetReceiverAddress(const UnicodeString& Address)
{
    std::lock_guard<std::mutex> lock(FAddressLock);
    FReceiverAddress = Address;
}

void TMainDm::ClearReceiverAddress()
{
    SetReceiverAddress(u"");
}

void TMainDm::CltTcpConnected(TObject* Sender)
{
    (void)Sender;
    DropStalePending();
    FConnected = true;
    Login();
}

void TMainDm::CltTcpDisconnected(TObject* Sender)
{
    (void)Sender;
    FConnected = false;
}

// A request written on an earlier connection can never be answered now; left filed it would
// hold back every later request for good.
void TMainDm::DropStalePending()
{
    TCriticalSectionGuard guard(*FLock);
    for (auto& entry : *FPendingMap)
        delete entry.second;
    FPendingMap->clear();
    FPendingCount = 0;
}

void TMainDm::Login()
{
    // No field is set: the receiver takes an empty LOGIN body.
    auto* request = new TSendRequest(Frame::CmdLogin, new projection::LoginReq(), nullptr,
                                     projection::LoginRes::descriptor(),
                                     MakeSendCallback([](google::protobuf::Message*, projection::STCException*,
                                                         google::protobuf::Message*, TStream*) {}));
    QueueRequest(request);
}

void TMainDm::QueueRequest(TSendRequest* Request)
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    FSendQueue->Push(Request);
}

TSendRequest* TMainDm::PeekRequest()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FSendQueue->Count() > 0 ? FSendQueue->Peek() : nullptr;
}

void TMainDm::PopRequest()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    FSendQueue->Pop();
}

void TMainDm::RegisterHandler(std::uint32_t Command, const google::protobuf::Descriptor* ReqType,
                              _di_TRecvCallbackNotify Handler)
{
    // The receive thread reads the table under FLock.
    TCriticalSectionGuard guard(*FLock);
    FHandlerMap[Command] = std::make_unique<THandlerEntry>(THandlerEntry{ReqType, std::move(Handler)});
}
