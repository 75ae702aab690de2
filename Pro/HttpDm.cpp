#include "HttpDm.h"

#include <chrono>

#include "Dialogs.h"
#include "Forms.h"
#include "HttpDmThreads.h"

THttpDm* HttpDm = nullptr;
std::atomic<int> FailCount{0};

namespace {

// The cloud platform speaks plain HTTP on port 8081. This host is a placeholder under a name
// reserved for examples, so that nothing, a password least of all, goes to a stranger's server
// before the platform's real host is filled in.
const char16_t* const DefaultCloudBaseAddress = u"http://cloud.lumora.example:8081/";

constexpr int IdleWaitMs = 500;
constexpr int ClientMaxRedirects = 5;
constexpr int ClientConnectionTimeoutMs = 5000;
constexpr int ClientResponseTimeoutMs = 5000;
// From this many transport failures in a row on, the user decides whether to go on.
constexpr int FailuresBeforeAsking = 4;

const char16_t* const LoginPath = u"opp/auth/usernamePasswordLogin";
const char16_t* const AccountType = u"120002";
const char16_t* const ClientType = u"pc";
const char16_t* const TransportFailureText = u"网络故障，与云平台通信失败，请确认是否重试？";

std::mutex BaseAddressLock;
UnicodeString& BaseAddress()
{
    static UnicodeString address = DefaultCloudBaseAddress;
    return address;
}

}  // namespace

UnicodeString CloudBaseAddress()
{
    std::lock_guard<std::mutex> lock(BaseAddressLock);
    return BaseAddress();
}

void SetCloudBaseAddressForTest(const UnicodeString& Address)
{
    std::lock_guard<std::mutex> lock(BaseAddressLock);
    BaseAddress() = Address;
}

// ---------------------------------------------------------------------------------------------

THttpSendRequest::THttpSendRequest(const UnicodeString& APath, TJSONObject* AJson, TObject* AExtra,
                                   _di_THttpSendCallbackNotify ACallback, _di_THttpErrorCallbackNotify AErrorCallback)
    : Path(APath), Json(AJson), Extra(AExtra), Callback(std::move(ACallback)), ErrorCallback(std::move(AErrorCallback))
{
}

THttpSendRequest::~THttpSendRequest()
{
    delete Json;
    delete Extra;
    ErrorCallback.reset();
    Callback.reset();
}

// ---------------------------------------------------------------------------------------------

const TDesignTable& THttpDm::DesignTable()
{
    static const TDesignTable table("HttpDm", "designs/HttpDm.json");
    return table;
}

THttpDm::THttpDm(TComponent* Owner) : TDataModule(Owner)
{
    LoadDesign(this, DesignTable());
    // The worker reads the client, the queue and the lock as soon as it runs: it comes last.
    FCookie = u"";
    FClient = nullptr;
    FQueue = new TQueue<THttpSendRequest*>();
    try {
        FLock = new TCriticalSection();
        FThread = new THttpThread(this);
    } catch (...) {
        delete FLock;
        delete FQueue;
        throw;
    }
}

THttpDm::~THttpDm()
{
    // The worker is stopped before anything it uses goes: woken from its idle wait, and a post
    // in flight is aborted through the receive-data event (HttpClientReceiveData).
    FDestroying = true;
    if (FThread) {
        FThread->Terminate();
        {
            std::lock_guard<std::mutex> lock(FWakeLock);
        }
        FWake.notify_all();
        FThread->WaitFor();
        delete FThread;
        FThread = nullptr;
    }
    // Requests still queued are dropped without their callbacks.
    while (THttpSendRequest* request = PopRequest())
        delete request;
    delete FQueue;
    FQueue = nullptr;
    delete FLock;
    FLock = nullptr;
    delete FClient;
    FClient = nullptr;
    FCookie = u"";
}

void THttpDm::HttpClientReceiveData(TObject* Sender, std::int64_t AContentLength, std::int64_t AReadCount, bool& Abort)
{
    (void)Sender;
    (void)AContentLength;
    (void)AReadCount;
    // Runs on the worker, inside a post: a module being destroyed does not wait for the server.
    Abort = TThread::CheckTerminated();
}

void THttpDm::SetupClient()
{
    THTTPClient* old = FClient;
    FClient = nullptr;
    delete old;
    std::unique_ptr<THTTPClient> client(new THTTPClient());
    client->AllowCookies = true;
    client->MaxRedirects = ClientMaxRedirects;
    client->ConnectionTimeout = ClientConnectionTimeoutMs;
    client->ResponseTimeout = ClientResponseTimeoutMs;
    client->OnReceiveData = [this](TObject* Sender, std::int64_t AContentLength, std::int64_t AReadCount, bool& Abort) {
        HttpClientReceiveData(Sender, AContentLength, AReadCount, Abort);
    };
    FClient = client.release();
}

// ---------------------------------------------------------------------------------------------
// The queue

void THttpDm::QueueRequest(THttpSendRequest* Request)
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    FQueue->Enqueue(Request);
}

int THttpDm::QueueCount()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FQueue->Count();
}

THttpSendRequest* THttpDm::PeekRequest()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FQueue->Count() > 0 ? FQueue->Peek() : nullptr;
}

THttpSendRequest* THttpDm::PopRequest()
{
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FQueue->Count() > 0 ? FQueue->Dequeue() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The worker

void THttpDm::THttpThread::Execute()
{
    FOwner->SetupClient();
    while (!Terminated() && !Application->Terminated() && FOwner->FQueue) {
        try {
            if (FOwner->QueueCount() > 0)
                FOwner->DoRequest();
            else
                FOwner->IdleWait();
        } catch (...) {
            // A cycle's failure is not the user's business; the head request is tried again.
        }
    }
}

void THttpDm::IdleWait()
{
    std::unique_lock<std::mutex> lock(FWakeLock);
    FWake.wait_for(lock, std::chrono::milliseconds(IdleWaitMs), [] { return TThread::CheckTerminated(); });
}

// ---------------------------------------------------------------------------------------------
// Posting

void THttpDm::DoRequest()
{
    THttpSendRequest* request = PeekRequest();
    if (!request)
        return;
    std::unique_ptr<TStringStream> body(new TStringStream(request->Json->ToJSON()));

    TCriticalSectionGuard guard(*FLock);
    if (!FCookie.IsEmpty() && FClient)
        FClient->CustomHeaders[u"Cookie"] = FCookie;

    _di_IHTTPResponse response;
    try {
        // A client that could not be rebuilt after the last failure is one more failure.
        if (!FClient)
            throw ENetHTTPClientException(u"No HTTP client");
        FClient->Accept = u"application/json";
        FClient->ContentType = u"application/json;charset=utf-8";
        body->SetPosition(0);
        response = FClient->Post(CloudBaseAddress() + request->Path, body.get());
    } catch (const Exception&) {
        TransportFailure();
        return;  // the handler may have freed the request
    }

    FailCount = 0;
    if (response->StatusCode() != 200)
        return;  // stays at the head and goes again at once

    const UnicodeString text = response->ContentAsString(TEncoding::UTF8);
    const std::vector<TCookie>& cookies = response->Cookies();
    if (!cookies.empty())
        FCookie = cookies.front().Name + u"=" + cookies.front().Value;
    PopRequest();

    if (!request->Callback) {
        delete request;
        return;
    }
    // The worker goes on with the next request while the answer waits for the UI thread.
    TThread* delivery = TThread::CreateAnonymousThread([request, text] {
        TThread::Synchronize(TThread::CurrentThread(), [request, text] {
            std::unique_ptr<THttpSendRequest> owned(request);
            request->Callback->Invoke(request->Json, text, nullptr);
        });
    });
    try {
        delivery->Start();
    } catch (...) {
        delete request;
        throw;
    }
}

void THttpDm::TransportFailure()
{
    if (TThread::CheckTerminated() || Application->Terminated())
        return;
    ++FailCount;
    try {
        TThread::Synchronize(TThread::CurrentThread(), [this] { HandleTransportFailure(); });
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Transport failures: runs on the UI thread while the worker waits with FLock held, so it has
// the cookie, the client and the queue to itself and must not take FLock.

void THttpDm::HandleTransportFailure()
{
    // The worker handed this over before the application or the module began to end; the UI
    // thread may take it only afterwards, while other modules are being freed. Nobody is there
    // to answer a dialog then.
    if (FDestroying || Application->Terminated())
        return;
    if (FailCount >= FailuresBeforeAsking) {
        const TModalResult answer =
            TDialogServiceSync::MessageDialog(TransportFailureText, mtError, {mbCancel, mbRetry}, mbRetry, 0);
        if (answer != mrRetry) {
            FCookie = u"";
            while (THttpSendRequest* request = PopRequest()) {
                std::unique_ptr<THttpSendRequest> owned(request);
                if (request->ErrorCallback) {
                    std::unique_ptr<Exception> error(new Exception(request->Path));
                    try {
                        request->ErrorCallback->Invoke(request->Json, error.get());
                    } catch (...) {
                        // One failing callback must not keep the others from hearing.
                    }
                }
            }
        }
    }
    SetupClient();
}

// ---------------------------------------------------------------------------------------------
// Requests

void THttpDm::Login(const UnicodeString& UserName, const UnicodeString& Password)
{
    std::unique_ptr<TJSONObject> json(new TJSONObject());
    json->AddPair(u"accountType", AccountType);
    json->AddPair(u"clientType", ClientType);
    json->AddPair(u"username", UserName);
    json->AddPair(u"password", Password);
    auto callback = MakeHttpSendCallback([](TJSONObject* Request, const UnicodeString& Response, TStream* Stream) {
        (void)Request;
        (void)Stream;
        ShowMessage(Response);
    });
    std::unique_ptr<THttpSendRequest> request(new THttpSendRequest(LoginPath, json.get(), nullptr, callback, nullptr));
    json.release();
    QueueRequest(request.get());
    request.release();
}
