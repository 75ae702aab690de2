// THTTPClient: the runtime's HTTP client, on libcurl. One client is one easy handle with its own
// cookie store; a client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"
#include "UString.h"

// A failed exchange: no connection, a time-out, an aborted or broken transfer.
LUMORA_EXCEPTION_CLASS(ENetHTTPClientException, Exception);

struct TCookie {
    UnicodeString Name;
    UnicodeString Value;
    UnicodeString Domain;
    UnicodeString Path;
};

// Request headers by name; a name matches whatever its case, setting one replaces it.
class TNetHeaders {
public:
    UnicodeString& operator[](const UnicodeString& Name);
    bool Contains(const UnicodeString& Name) const;
    void Remove(const UnicodeString& Name);
    const std::vector<std::pair<UnicodeString, UnicodeString>>& Items() const { return FItems; }

private:
    std::vector<std::pair<UnicodeString, UnicodeString>> FItems;
};

class IHTTPResponse {
public:
    virtual ~IHTTPResponse() = default;
    virtual int StatusCode() const = 0;
    // The body decoded with Encoding (UTF-8 when none), whatever charset the answer declares.
    virtual UnicodeString ContentAsString(const TEncoding* Encoding = nullptr) const = 0;
    // The cookies that this answer sets, in the order it sets them.
    virtual const std::vector<TCookie>& Cookies() const = 0;
    // The value of the first header of that name in the answer; empty when there is none.
    virtual UnicodeString HeaderValue(const UnicodeString& Name) const = 0;
};
using _di_IHTTPResponse = std::shared_ptr<IHTTPResponse>;

// Called as an exchange progresses, at least every ReceiveDataIntervalMs, also while nothing
// arrives; setting Abort ends the exchange with ENetHTTPClientException.
using TReceiveDataEvent =
    std::function<void(TObject* Sender, std::int64_t AContentLength, std::int64_t AReadCount, bool& Abort)>;

class THTTPClient : public TObject {
public:
    static constexpr int ReceiveDataIntervalMs = 50;

    THTTPClient();
    ~THTTPClient() override;
    THTTPClient(const THTTPClient&) = delete;
    THTTPClient& operator=(const THTTPClient&) = delete;

    static THTTPClient* Create() { return new THTTPClient(); }

    // Keep the cookies that answers set and send them back where they belong.
    bool AllowCookies = true;
    int MaxRedirects = 5;
    int ConnectionTimeout = 60000;  // ms
    // How long the exchange may go without a byte moving once connected, in ms.
    int ResponseTimeout = 60000;
    // The largest answer body taken, in bytes; a longer one (or one that never ends) fails the
    // exchange instead of filling the memory.
    std::int64_t MaxResponseSize = 16 * 1024 * 1024;
    TReceiveDataEvent OnReceiveData;
    // Sent with every request. A "Cookie" here is the request's whole cookie: the client's own
    // stored cookies are left off that request (and kept for later ones).
    TNetHeaders CustomHeaders;
    UnicodeString Accept;
    UnicodeString ContentType;

    // POSTs the rest of Source (from its position). AResponseContent, when given, receives the
    // body as well. Any answer is returned, whatever its status; a failed exchange (an answer
    // above MaxResponseSize included) raises ENetHTTPClientException.
    _di_IHTTPResponse Post(const UnicodeString& URL, TStream* Source, TStream* AResponseContent = nullptr,
                           const TNetHeaders& AHeaders = TNetHeaders());

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
