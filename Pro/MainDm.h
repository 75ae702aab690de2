// TMainDm: the one control connection to the receiver (port 1235): connect, log in, heartbeats,
// queued requests, replies matched by sequence number, and requests that the receiver sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Classes.h"
#include "Generics.h"
#include "IdTCPClient.h"
#include "Projection.pb.h"
#include "SyncObjs.h"

// Called on the receive thread, with the link's lock held, when the reply to a request arrives.
// Either Error is set (Response and Attachment null) or Response is set (Attachment may be null).
// The link keeps nothing of the arguments after Invoke returns; a large Attachment is a file
// without a name in the temporary folder, gone with the stream.
class TSendCallbackNotify {
public:
    virtual ~TSendCallbackNotify() = default;
    virtual void Invoke(google::protobuf::Message* Request, projection::STCException* Error,
                        google::protobuf::Message* Response, TStream* Attachment) = 0;
};
using _di_TSendCallbackNotify = std::shared_ptr<TSendCallbackNotify>;

// Handles one request from the receiver. It may store a new reply message in *Response and a
// list of existing files in *ResponseFiles; the link takes ownership of both.
class TRecvCallbackNotify {
public:
    virtual ~TRecvCallbackNotify() = default;
    virtual void Invoke(google::protobuf::Message* Request, TStream* Attachment, google::protobuf::Message** Response,
                        TStrings** ResponseFiles) = 0;
};
using _di_TRecvCallbackNotify = std::shared_ptr<TRecvCallbackNotify>;

// Callbacks are written as lambdas.
template <class F>
_di_TSendCallbackNotify MakeSendCallback(F Fn)
{
    struct TLambda final : TSendCallbackNotify {
        explicit TLambda(F f) : FFn(std::move(f)) {}
        void Invoke(google::protobuf::Message* Request, projection::STCException* Error,
                    google::protobuf::Message* Response, TStream* Attachment) override
        {
            FFn(Request, Error, Response, Attachment);
        }
        F FFn;
    };
    return std::make_shared<TLambda>(std::move(Fn));
}

template <class F>
_di_TRecvCallbackNotify MakeRecvCallback(F Fn)
{
    struct TLambda final : TRecvCallbackNotify {
        explicit TLambda(F f) : FFn(std::move(f)) {}
        void Invoke(google::protobuf::Message* Request, TStream* Attachment, google::protobuf::Message** Response,
                    TStrings** ResponseFiles) override
        {
            FFn(Request, Attachment, Response, ResponseFiles);
        }
        F FFn;
    };
    return std::make_shared<TLambda>(std::move(Fn));
}

// One request on its way: queued, then filed under its Seq until the reply comes.
// The record owns its body and file list.
struct TSendRequest {
    TSendRequest(std::int32_t ACommand, google::protobuf::Message* AReq, TStrings* AFiles,
                 const google::protobuf::Descriptor* AResType, _di_TSendCallbackNotify ACallback)
        : Command(ACommand), Req(AReq), Files(AFiles), ResType(AResType), Callback(std::move(ACallback))
    {
    }

    std::int32_t Command;
    std::unique_ptr<google::protobuf::Message> Req;  // null: empty body
    std::unique_ptr<TStrings> Files;                 // null: no attachment
    const google::protobuf::Descriptor* ResType;
    _di_TSendCallbackNotify Callback;
    // Non-zero: the connection this request was made for (a LOGIN); no later one carries it.
    std::uint64_t Connection = 0;
};

struct THandlerEntry {
    const google::protobuf::Descriptor* ReqType;
    _di_TRecvCallbackNotify Handler;
};

// A method closure (Sender, Connected). Set and called on the UI thread; the send thread only
// asks whether it is set, which is why that answer is kept apart and atomic.
class TConnectResultEvent {
public:
    using TMethod = std::function<void(TObject* Sender, bool Connected)>;

    TConnectResultEvent& operator=(TMethod Method)
    {
        FMethod = std::move(Method);
        FAssigned = static_cast<bool>(FMethod);
        return *this;
    }
    explicit operator bool() const { return FAssigned.load(); }
    void operator()(TObject* Sender, bool Connected) const { FMethod(Sender, Connected); }

private:
    TMethod FMethod;
    std::atomic<bool> FAssigned{false};
};

class TMainDm : public TDataModule {
public:
    class TLinkThread;
    class TSendThread;
    class TRecvThread;

    explicit TMainDm(TComponent* Owner);

    TIdTCPClient* CltTcp = nullptr;

    void DataModuleDestroy(TObject* Sender);
    void CltTcpConnected(TObject* Sender);
    void CltTcpDisconnected(TObject* Sender);

    // The receiver's dotted address; "" keeps the link disconnected. Every call counts as a new
    // address, even with the text already set: at its next cycle the send thread drops the
    // connection that stands and connects to the address of the moment.
    void SetReceiverAddress(const UnicodeString& Address);
    void ClearReceiverAddress();
    TConnectResultEvent OnConnectResult;

    void Login();
    // Hands a request to the send thread, which writes it once no earlier request awaits its
    // reply. The link owns the record from here on. A request whose files are not all regular
    // files it can open, or that total 4 GiB or more, is dropped without a callback.
    void QueueRequest(TSendRequest* Request);
    // Answers requests from the receiver with this Command; without a handler they are answered
    // with an UNKNOW exception.
    void RegisterHandler(std::uint32_t Command, const google::protobuf::Descriptor* ReqType,
                         _di_TRecvCallbackNotify Handler);

    bool Connected() const { return FConnected.load(); }

    // A seam for tests: runs on the worker that takes the error path, right before it drops the
    // connection (AfterDisconnect false) and right after. Set it before the workers start.
    std::function<void(bool AfterDisconnect)> RecoverHook;

protected:
    // Only Free() or the owner deletes the module, after its destroy handler has run.
    ~TMainDm() override;

private:
    void StartWorkers();
    UnicodeString ReceiverAddress();
    // The address together with the number of the Set or Clear that put it there.
    UnicodeString ReceiverAddress(std::uint64_t& Generation);
    bool AddressChangedSince(std::uint64_t Generation);
    // Empties the address when no Set or Clear has come since Generation.
    void ClearReceiverAddressOf(std::uint64_t Generation);
    void ConnectAttempt();
    void ReportConnectResult(std::uint64_t Generation);
    void DropStalePending();
    void RecoverFromError(TThread* Worker, std::uint64_t Connection);
    void CloseConnection();

    // A file to send, held open from before the first header word until its bytes are out.
    struct TAttachment {
        std::unique_ptr<THandleStream> File;  // null: it cannot be sent
        std::int64_t Length = 0;
    };
    static TAttachment OpenAttachment(const UnicodeString& Name);
    void WriteAttachments(const std::vector<TAttachment>& Files);

    TSendRequest* PeekRequest();
    std::unique_ptr<TSendRequest> PopRequest();
    void QueueFirst(std::unique_ptr<TSendRequest> Request);

    void SendHeartBeat();
    void DoRequest(std::uint64_t& LastWriteMs);

    void DoRecv();
    void ReadResponse(std::int32_t Command, std::int32_t Seq);
    void ReadRequest(std::int32_t Command, std::int32_t Seq);
    // What goes back for a request from the receiver.
    struct TAnswer {
        std::int32_t ResultCmd = 0;
        std::unique_ptr<TMemoryStream> Body;  // null: empty
        std::int32_t BodyLen = 0;
        std::vector<TAttachment> Files;
        std::uint32_t FilesLen = 0;
    };
    std::unique_ptr<TAnswer> AnswerRequest(std::int32_t Command, TMemoryStream& Body, std::int32_t BodyLen,
                                           std::unique_ptr<TStream> Attachment);
    static std::unique_ptr<TAnswer> FailureAnswer(std::int32_t Command, int ErrorType);
    void WriteAnswer(std::int32_t Command, std::int32_t Seq, const TAnswer& Answer);
    [[noreturn]] void LengthError();
    std::unique_ptr<TStream> ReadAttachment(std::int32_t FilesLen);
    google::protobuf::Message* ParseResponse(TSendRequest* Request, const void* Data, int Length);
    void HandleRequest(std::uint32_t Command, const void* Body, int BodyLen, TStream* Attachment,
                       google::protobuf::Message** Response, TStrings** ResponseFiles);

    std::uint32_t FSeq = 0;
    TQueue<std::unique_ptr<TSendRequest>> FSendQueue;
    std::map<std::uint32_t, std::unique_ptr<TSendRequest>> FPendingMap;
    TCriticalSection FLock;
    std::map<std::uint32_t, std::unique_ptr<THandlerEntry>> FHandlerMap;
    TSendThread* FSendThread = nullptr;
    TRecvThread* FRecvThread = nullptr;
    UnicodeString FReceiverAddress;
    std::atomic<bool> FConnected{false};
    // Counts the connections made; an error path names the one it saw fail.
    std::atomic<std::uint64_t> FConnection{0};
    // Held while the connection is opened or torn down, so that the two workers' error paths and
    // the send thread's connect never act on each other's connection.
    std::mutex FLinkLock;

    // The queue is filled from the send thread and from QueueRequest callers.
    std::mutex FQueueLock;
    // The UI thread writes the address while the send thread reads it; FLock is no place for it,
    // since the send thread holds FLock for a whole frame.
    std::mutex FAddressLock;
    // One more for every Set and Clear, under FAddressLock: a connection and its result belong
    // to the address of one number, and a later number makes them stale.
    std::uint64_t FAddressGeneration = 0;
    // The number the connection that stands was made for. Send thread only.
    std::uint64_t FConnectionGeneration = 0;
    // Lets the send thread see whether a reply is outstanding without taking FLock.
    std::atomic<std::size_t> FPendingCount{0};

    // Shared with the start-up thread, which may outlive a module destroyed in its first second.
    struct TStartup {
        std::mutex Lock;
        bool Cancelled = false;
    };
    std::shared_ptr<TStartup> FStartup;
};

extern TMainDm* MainDm;
// Where received attachments of 10,485,760 bytes or more are stored, unnamed; ends in '/'.
extern UnicodeString TempDir;
