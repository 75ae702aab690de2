// THttpDm: the cloud platform client. A worker posts queued JSON requests one at a time, keeps
// the platform's session cookie, delivers answers on the UI thread and asks the user whether to
// retry after repeated transport failures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Classes.h"
#include "Design.h"
#include "Generics.h"
#include "JSON.h"
#include "NetHttpClient.h"
#include "SyncObjs.h"

// Called on the UI thread after a status 200 answer. Request is the object that was posted and
// Stream is always null; both belong to the caller and go as soon as Invoke returns.
class THttpSendCallbackNotify {
public:
    virtual ~THttpSendCallbackNotify() = default;
    virtual void Invoke(TJSONObject* Request, const UnicodeString& Response, TStream* Stream) = 0;
};
using _di_THttpSendCallbackNotify = std::shared_ptr<THttpSendCallbackNotify>;

// Called on the UI thread for each queued request that is dropped when the user gives up after
// repeated transport failures. Error's message is the request's path.
class THttpErrorCallbackNotify {
public:
    virtual ~THttpErrorCallbackNotify() = default;
    virtual void Invoke(TJSONObject* Request, Exception* Error) = 0;
};
using _di_THttpErrorCallbackNotify = std::shared_ptr<THttpErrorCallbackNotify>;

template <class F>
_di_THttpSendCallbackNotify MakeHttpSendCallback(F Fn)
{
    struct TLambda final : THttpSendCallbackNotify {
        explicit TLambda(F f) : FFn(std::move(f)) {}
        void Invoke(TJSONObject* Request, const UnicodeString& Response, TStream* Stream) override
        {
            FFn(Request, Response, Stream);
        }
        F FFn;
    };
    return std::make_shared<TLambda>(std::move(Fn));
}

template <class F>
_di_THttpErrorCallbackNotify MakeHttpErrorCallback(F Fn)
{
    struct TLambda final : THttpErrorCallbackNotify {
        explicit TLambda(F f) : FFn(std::move(f)) {}
        void Invoke(TJSONObject* Request, Exception* Error) override { FFn(Request, Error); }
        F FFn;
    };
    return std::make_shared<TLambda>(std::move(Fn));
}

// One queued request. It owns its body and its extra object.
struct THttpSendRequest {
    THttpSendRequest(const UnicodeString& APath, TJSONObject* AJson, TObject* AExtra,
                     _di_THttpSendCallbackNotify ACallback, _di_THttpErrorCallbackNotify AErrorCallback);
    ~THttpSendRequest();
    THttpSendRequest(const THttpSendRequest&) = delete;
    THttpSendRequest& operator=(const THttpSendRequest&) = delete;

    UnicodeString Path;  // relative to the base address, no leading slash
    TJSONObject* Json;
    TObject* Extra;
    _di_THttpSendCallbackNotify Callback;
    _di_THttpErrorCallbackNotify ErrorCallback;
};

class THttpDm : public TDataModule {
public:
    class THttpThread;

    explicit THttpDm(TComponent* Owner);

    // The design's component and handler names (it has none of either).
    static const TDesignTable& DesignTable();

    void HttpClientReceiveData(TObject* Sender, std::int64_t AContentLength, std::int64_t AReadCount, bool& Abort);

    // Queues a user-name and password login and returns at once; the answer is shown in a
    // message box.
    void Login(const UnicodeString& UserName, const UnicodeString& Password);
    // Appends a request from any thread; the module owns the record from here on.
    void QueueRequest(THttpSendRequest* Request);

protected:
    // Only Free() or the owner deletes a module, so its destruction always runs in full.
    ~THttpDm() override;

private:
    void SetupClient();
    void DoRequest();
    void TransportFailure();
    void HandleTransportFailure();
    void IdleWait();

    int QueueCount();
    THttpSendRequest* PeekRequest();
    THttpSendRequest* PopRequest();

    UnicodeString FCookie;
    THTTPClient* FClient = nullptr;
    TQueue<THttpSendRequest*>* FQueue = nullptr;
    TCriticalSection* FLock = nullptr;
    THttpThread* FThread = nullptr;

    // The queue's own lock: appends come from any thread, and FLock is held for a whole post.
    std::mutex FQueueLock;
    // Lets destruction cut the worker's idle wait short.
    std::mutex FWakeLock;
    std::condition_variable FWake;
    // Set first thing in destruction; a failure handler already queued for the UI thread then
    // shows nothing (nor does one that runs once the application is terminating).
    std::atomic<bool> FDestroying{false};
};

extern THttpDm* HttpDm;

// Transport failures in a row; every completed post sets it back to 0.
extern std::atomic<int> FailCount;

// The cloud platform's address. Tests point the module at a local server before it queues
// anything; nothing else changes it.
UnicodeString CloudBaseAddress();
void SetCloudBaseAddressForTest(const UnicodeString& Address);
