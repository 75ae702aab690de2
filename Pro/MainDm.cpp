#include "MainDm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MainDmDesign.h"
#include "MainDmFrame.h"
#include "MainDmThreads.h"
#include "Utils.h"

TMainDm* MainDm = nullptr;
UnicodeString TempDir;

namespace {

constexpr int StartupDelayMs = 1000;

// Owns the descriptor that OpenAttachment opened.
class TAttachmentFile : public THandleStream {
public:
    using THandleStream::THandleStream;
    ~TAttachmentFile() override { ::close(FHandle); }
};

}  // namespace

// Regular files only, and opened without waiting: a FIFO would wait for a writer with the link's
// lock held. The size is taken once, from the open file, so that FilesLen is what follows
// whatever happens to the file meanwhile. No File when it cannot be sent.
TMainDm::TAttachment TMainDm::OpenAttachment(const UnicodeString& Name)
{
    TAttachment attachment;
    const int fd = ::open(UTF8Encode(Name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return attachment;
    auto file = std::make_unique<TAttachmentFile>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return attachment;
    attachment.File = std::move(file);
    attachment.Length = st.st_size;
    return attachment;
}

// Exactly the lengths that went into FilesLen, from where the files were when opened.
void TMainDm::WriteAttachments(const std::vector<TAttachment>& Files)
{
    for (const TAttachment& file : Files)
        if (file.Length > 0)
            CltTcp->IOHandler()->Write(file.File.get(), file.Length);
}

TMainDm::TMainDm(TComponent* Owner) : TDataModule(Owner)
{
    // CltTcp (its time-outs and events) and OnDestroy come from the design.
    LoadDesign(this, MainDmDesignTable());

    FReceiverAddress = u"";
    TempDir = BuildTempDir(u"KivWin");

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

TMainDm::~TMainDm() = default;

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
    // Wakes a worker blocked in a connect, a read or a write, and refuses any later connect.
    CltTcp->IOHandler()->Shutdown();
    // On the UI thread WaitFor runs queued Synchronize calls, so a worker waiting for its connect
    // report gets through.
    for (TThread* t : workers)
        if (t)
            t->WaitFor();
    delete FSendThread;
    FSendThread = nullptr;
    delete FRecvThread;
    FRecvThread = nullptr;

    std::lock_guard<std::mutex> lock(FQueueLock);
    FSendQueue.Clear();
    FPendingMap.clear();
    FPendingCount = 0;
}

UnicodeString TMainDm::ReceiverAddress()
{
    std::uint64_t generation;
    return ReceiverAddress(generation);
}

UnicodeString TMainDm::ReceiverAddress(std::uint64_t& Generation)
{
    std::lock_guard<std::mutex> lock(FAddressLock);
    Generation = FAddressGeneration;
    return FReceiverAddress;
}

bool TMainDm::AddressChangedSince(std::uint64_t Generation)
{
    std::lock_guard<std::mutex> lock(FAddressLock);
    return FAddressGeneration != Generation;
}

// The user typed a code: whatever stood before belongs to the code before, even when both name
// the same receiver.
void TMainDm::SetReceiverAddress(const UnicodeString& Address)
{
    std::lock_guard<std::mutex> lock(FAddressLock);
    FReceiverAddress = Address;
    ++FAddressGeneration;
}

void TMainDm::ClearReceiverAddress()
{
    SetReceiverAddress(u"");
}

void TMainDm::ClearReceiverAddressOf(std::uint64_t Generation)
{
    std::lock_guard<std::mutex> lock(FAddressLock);
    if (FAddressGeneration == Generation)
        FReceiverAddress = u"";
}

void TMainDm::CltTcpConnected(TObject* Sender)
{
    (void)Sender;
    DropStalePending();
    ++FConnection;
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
    std::lock_guard<TCriticalSection> guard(FLock);
    FPendingMap.clear();
    FPendingCount = 0;
}

// Runs on the send thread, inside the connect of the connection it logs in.
void TMainDm::Login()
{
    // No field is set: the receiver takes an empty LOGIN body.
    auto* request = new TSendRequest(Frame::CmdLogin, new projection::LoginReq(), nullptr,
                                     projection::LoginRes::descriptor(),
                                     MakeSendCallback([](google::protobuf::Message*, projection::STCException*,
                                                         google::protobuf::Message*, TStream*) {}));
    request->Connection = FConnection;
    QueueFirst(std::unique_ptr<TSendRequest>(request));
}

// The receiver expects the LOGIN before anything else, also before a request left over from a
// broken connection. A LOGIN still queued was made for a connection that went before writing
// it: on this one it would be a second LOGIN. Only the send thread may call this: it moves the
// head, which DoRequest must find unchanged between its peek and its pop.
void TMainDm::QueueFirst(std::unique_ptr<TSendRequest> Request)
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    TQueue<std::unique_ptr<TSendRequest>> rest;
    while (FSendQueue.Count() > 0) {
        std::unique_ptr<TSendRequest> queued = FSendQueue.Pop();
        if (queued->Connection == 0)
            rest.Push(std::move(queued));
    }
    FSendQueue.Push(std::move(Request));
    while (rest.Count() > 0)
        FSendQueue.Push(rest.Pop());
}

void TMainDm::QueueRequest(TSendRequest* Request)
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    FSendQueue.Push(std::unique_ptr<TSendRequest>(Request));
}

// Only the send thread takes requests out, so the record stays while it looks at it.
TSendRequest* TMainDm::PeekRequest()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FSendQueue.Count() > 0 ? FSendQueue.Peek().get() : nullptr;
}

std::unique_ptr<TSendRequest> TMainDm::PopRequest()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FSendQueue.Pop();
}

void TMainDm::RegisterHandler(std::uint32_t Command, const google::protobuf::Descriptor* ReqType,
                              _di_TRecvCallbackNotify Handler)
{
    // The receive thread reads the table under FLock.
    std::lock_guard<TCriticalSection> guard(FLock);
    FHandlerMap[Command] = std::make_unique<THandlerEntry>(THandlerEntry{ReqType, std::move(Handler)});
}
