/*
 * Sends HTTP POST requests through libcurl on one easy handle that the client keeps and reuses, so
 * its cookie store persists from one call to the next. Post turns the body, the headers and the
 * settings into options on that handle. TImpl::Run then drives the transfer in short steps through
 * a multi handle, calling OnReceiveData and enforcing ResponseTimeout between steps. WriteBody
 * collects the answer into a TResponse and an optional stream, up to MaxResponseSize. Afterwards a
 * guard clears the options that point at the call's locals, and CookiesSetBy replays the answer's
 * Set-Cookie headers through a second easy handle to list only the cookies this answer set.
 */
#include "NetHttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Folds only ASCII A to Z, so "Content-Type" matches "content-type", while other letters must
// match exactly.
bool SameName(const UnicodeString& A, const UnicodeString& B)
{
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        char16_t a = A[i], b = B[i];
        if (a >= u'A' && a <= u'Z')
            a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z')
            b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b)
            return false;
    }
    return true;
}

void GlobalInit()
{
    static std::once_flag once;
    // If initialisation fails, the exception leaves call_once without marking the flag, so the
    // next client constructed tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw ENetHTTPClientException(u"The HTTP library cannot be initialised");
    });
}

[[noreturn]] void Fail(const char* What, const char* Detail)
{
    // The message is "What: Detail", or just What when Detail is null or empty.
    std::string msg = What;
    if (Detail && *Detail) {
        msg += ": ";
        msg += Detail;
    }
    throw ENetHTTPClientException(UTF8ToString(msg));
}

// Owns a libcurl header list; the destructor frees it on every exit from Post, including a throw.
struct TSList {
    curl_slist* List = nullptr;
    ~TSList() { curl_slist_free_all(List); }
    void Add(const std::string& Line)
    {
        // The new pointer is kept only on success, so on failure the old list stays owned and
        // still gets freed.
        curl_slist* grown = curl_slist_append(List, Line.c_str());
        if (!grown)
            throw ENetHTTPClientException(u"Out of memory for request headers");
        List = grown;
    }
};

// The cookie store's lines, in libcurl's own (Netscape) format.
std::vector<std::string> CookieLines(CURL* Handle)
{
    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    // libcurl hands over a fresh list here; the lines are copied out before it is freed.
    if (curl_easy_getinfo(Handle, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* p = list; p; p = p->next)
            lines.emplace_back(p->data);
        curl_slist_free_all(list);
    }
    return lines;
}

// A Netscape cookie line: domain, subdomains, path, secure, expiry, name, value (tab-separated).
bool CookieFromLine(const std::string& Line, TCookie& Cookie)
{
    // Splits on every tab: "a\tb" gives two fields, and a trailing tab adds an empty last field.
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = Line.find('\t', start);
        if (tab == std::string::npos) {
            f.push_back(Line.substr(start));
            break;
        }
        f.push_back(Line.substr(start, tab - start));
        start = tab + 1;
    }
    // Lines with fewer than seven fields are skipped by the caller rather than half-filled.
    if (f.size() < 7)
        return false;
    const std::string httpOnly = "#HttpOnly_";
    // libcurl marks HttpOnly cookies by prefixing the domain field; the prefix is dropped so
    // Domain holds only the host. The subdomain, secure and expiry fields are not kept.
    if (f[0].compare(0, httpOnly.size(), httpOnly) == 0)
        f[0].erase(0, httpOnly.size());
    Cookie.Domain = UTF8ToString(f[0]);
    Cookie.Path = UTF8ToString(f[2]);
    Cookie.Name = UTF8ToString(f[5]);
    Cookie.Value = UTF8ToString(f[6]);
    return true;
}

class TResponse final : public IHTTPResponse {
public:
    int StatusCode() const override { return Status; }
    UnicodeString ContentAsString(const TEncoding* Encoding) const override
    {
        // A null encoding means UTF-8; Body holds the raw bytes as received.
        return (Encoding ? Encoding : TEncoding::UTF8)->GetString(Body.data(), Body.size());
    }
    const std::vector<TCookie>& Cookies() const override { return CookieList; }
    UnicodeString HeaderValue(const UnicodeString& Name) const override
    {
        // Returns the first header whose name matches case-insensitively, so a repeated header
        // yields only its first value.
        for (const auto& h : Headers)
            if (SameName(h.first, Name))
                return h.second;
        return UnicodeString();
    }

    int Status = 0;
    std::string Body;
    std::vector<TCookie> CookieList;
    std::vector<std::pair<UnicodeString, UnicodeString>> Headers;
};

struct TWriteTarget {
    TResponse* Response;
    TStream* Stream;
    std::int64_t Limit;
};

// libcurl passes Size * Count bytes per call. The limit is checked before appending: with Limit
// 1000, 900 bytes held and a 200-byte chunk, 1100 exceeds it and the call returns 0.
size_t WriteBody(char* Data, size_t Size, size_t Count, void* User)
{
    auto* target = static_cast<TWriteTarget*>(User);
    const size_t n = Size * Count;
    if (static_cast<std::int64_t>(target->Response->Body.size() + n) > target->Limit)
        return 0;  // too long: libcurl ends the transfer with a write error
    // Any count other than n makes libcurl end the transfer, so exceptions from the append or the
    // stream are turned into 0 instead of unwinding through libcurl.
    try {
        target->Response->Body.append(Data, n);
        if (target->Stream)
            target->Stream->WriteBuffer(Data, static_cast<std::int64_t>(n));
    } catch (...) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

UnicodeString& TNetHeaders::operator[](const UnicodeString& Name)
{
    // Reading an absent name appends an empty entry at the end, so this also creates headers;
    // entries keep their insertion order.
    for (auto& item : FItems)
        if (SameName(item.first, Name))
            return item.second;
    FItems.emplace_back(Name, UnicodeString());
    return FItems.back().second;
}

bool TNetHeaders::Contains(const UnicodeString& Name) const
{
    return std::any_of(FItems.begin(), FItems.end(), [&](const auto& item) { return SameName(item.first, Name); });
}

void TNetHeaders::Remove(const UnicodeString& Name)
{
    // Removes every entry of that name, whatever the case of its letters.
    FItems.erase(std::remove_if(FItems.begin(), FItems.end(), [&](const auto& item) { return SameName(item.first, Name); }),
                 FItems.end());
}

// ---------------------------------------------------------------------------------------------

struct THTTPClient::TImpl {
    // Easy is reused by every Post, so its cookie store and connections outlive a single exchange;
    // Multi only drives it.
    CURL* Easy = nullptr;
    CURLM* Multi = nullptr;
    // A cookie engine of its own that reads what one answer sets, apart from the store.
    CURL* CookieReader = nullptr;
    // The cookie engine is switched on at most once per client, through an empty
    // CURLOPT_COOKIEFILE that reads no file.
    bool CookieEngineOn = false;

    ~TImpl()
    {
        // Run always removes Easy from Multi before returning, so the handles can be freed
        // separately here.
        if (CookieReader)
            curl_easy_cleanup(CookieReader);
        if (Multi)
            curl_multi_cleanup(Multi);
        if (Easy)
            curl_easy_cleanup(Easy);
    }

    std::vector<TCookie> CookiesSetBy(CURL* Handle);
    CURLcode Run(THTTPClient& Client);
};

THTTPClient::THTTPClient() : FImpl(std::make_unique<TImpl>())
{
    // Global initialisation must come before the first easy handle is created.
    GlobalInit();
    FImpl->Easy = curl_easy_init();
    FImpl->Multi = curl_multi_init();
    if (!FImpl->Easy || !FImpl->Multi)
        throw ENetHTTPClientException(u"Cannot create an HTTP session");
}

THTTPClient::~THTTPClient() = default;

std::vector<TCookie> THTTPClient::TImpl::CookiesSetBy(CURL* Handle)
{
    std::vector<TCookie> cookies;
    std::vector<std::string> setCookies;
    size_t amount = 0;
    curl_header* h = nullptr;
    // Request -1 means the last request, so after redirects only the final answer's Set-Cookie
    // headers count; amount is how many of them there are.
    if (curl_easy_header(Handle, "Set-Cookie", 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
        return cookies;
    amount = h->amount;
    for (size_t i = 0; i < amount; ++i)
        if (curl_easy_header(Handle, "Set-Cookie", i, CURLH_HEADER, -1, &h) == CURLHE_OK)
            setCookies.emplace_back(h->value);

    if (!CookieReader) {
        CookieReader = curl_easy_init();
        if (!CookieReader)
            throw ENetHTTPClientException(u"Cannot create a cookie reader");
    }
    // The reader has no request of its own, and libcurl lists no cookie without a domain: one
    // that names none gets the host that set it, as it would in the store.
    std::string host;
    char* effective = nullptr;
    // The host comes from the effective URL, which is the one the last redirect reached.
    if (curl_easy_getinfo(Handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        if (CURLU* u = curl_url()) {
            char* h = nullptr;
            if (curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
                host = h;
                curl_free(h);
            }
            curl_url_cleanup(u);
        }
    }
    // One header at a time, so the order is the answer's and a rejected cookie stays out.
    for (const std::string& value : setCookies) {
        std::vector<std::string> lines;
        // The header is first fed as it stands; if the reader then lists nothing and a host is
        // known, it is fed again with "; Domain=" and that host added. The reader is emptied with
        // "ALL" after each attempt, so each header is read on its own.
        for (const std::string& line : {"Set-Cookie: " + value, "Set-Cookie: " + value + "; Domain=" + host}) {
            curl_easy_setopt(CookieReader, CURLOPT_COOKIELIST, line.c_str());
            lines = CookieLines(CookieReader);
            curl_easy_setopt(CookieReader, CURLOPT_COOKIELIST, "ALL");
            if (!lines.empty() || host.empty())
                break;
        }
        // A header the reader rejected leaves lines empty and adds nothing.
        for (const std::string& l : lines) {
            TCookie c;
            if (CookieFromLine(l, c))
                cookies.push_back(std::move(c));
        }
    }
    return cookies;
}

// Drives the one transfer on the multi handle in short steps, so that the receive-data event
// can abort it at any moment and a silent server is noticed.
CURLcode THTTPClient::TImpl::Run(THTTPClient& Client)
{
    using Clock = std::chrono::steady_clock;
    if (curl_multi_add_handle(Multi, Easy) != CURLM_OK)
        throw ENetHTTPClientException(u"Cannot start the HTTP exchange");
    // Removes Easy from Multi on every exit, throws included, so the next Post can add it again.
    struct TDetach {
        CURLM* M;
        CURL* E;
        ~TDetach() { curl_multi_remove_handle(M, E); }
    } detach{Multi, Easy};

    // The silence timer starts only once a connection is made or request bytes go out; before
    // that, the connect time-out set in Post applies.
    bool connected = false;
    // Starting at -1 makes the first step count as progress.
    curl_off_t lastDown = -1, lastUp = -1;
    Clock::time_point lastMove = Clock::now();
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(Multi, &running);
        if (mc != CURLM_OK)
            Fail("HTTP exchange failed", curl_multi_strerror(mc));
        int left = 0;
        // Only the message for Easy ends the loop, returning libcurl's result for the transfer.
        while (CURLMsg* msg = curl_multi_info_read(Multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == Easy)
                return msg->data.result;

        curl_off_t down = 0, up = 0, length = -1, connectTime = 0;
        curl_easy_getinfo(Easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(Easy, CURLINFO_SIZE_UPLOAD_T, &up);
        // length stays -1 while the answer's size is unknown.
        curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        curl_easy_getinfo(Easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        long requestSize = 0;
        curl_easy_getinfo(Easy, CURLINFO_REQUEST_SIZE, &requestSize);
        if (Client.OnReceiveData) {
            bool abort = false;
            Client.OnReceiveData(&Client, length, down, abort);
            // The throw leaves through TDetach and Post's guard, so the handle is detached and its
            // options are cleared.
            if (abort)
                throw ENetHTTPClientException(u"The HTTP exchange was aborted");
        }
        const Clock::time_point now = Clock::now();
        if (!connected && (connectTime > 0 || up > 0 || requestSize > 0)) {
            connected = true;
            lastMove = now;
        }
        // Any byte moving in either direction restarts the silence timer.
        if (down != lastDown || up != lastUp) {
            lastDown = down;
            lastUp = up;
            lastMove = now;
        }
        // With ResponseTimeout 5000, a connected exchange in which no byte moves for 5 s throws; 0
        // or less turns this check off.
        if (connected && Client.ResponseTimeout > 0 &&
            now - lastMove >= std::chrono::milliseconds(Client.ResponseTimeout))
            throw ENetHTTPClientException(u"The server did not answer in time");

        // Waits for socket activity or at most ReceiveDataIntervalMs, which bounds how long a step
        // can last and so how often OnReceiveData is called.
        curl_multi_poll(Multi, nullptr, 0, ReceiveDataIntervalMs, nullptr);
    }
}

_di_IHTTPResponse THTTPClient::Post(const UnicodeString& URL, TStream* Source, TStream* AResponseContent,
                                    const TNetHeaders& AHeaders)
{
    CURL* easy = FImpl->Easy;
    std::string body;
    if (Source) {
        // Sends from Source's current position to its end and leaves Source at its end; a null or
        // exhausted source posts an empty body.
        const std::int64_t n = Source->Size() - Source->Position();
        if (n > 0) {
            body.resize(static_cast<std::size_t>(n));
            Source->ReadBuffer(&body[0], n);
        }
    }

    TSList headers;
    if (!Accept.IsEmpty())
        headers.Add("Accept: " + UTF8Encode(Accept));
    if (!ContentType.IsEmpty())
        headers.Add("Content-Type: " + UTF8Encode(ContentType));
    bool ownCookie = false;
    // Headers from CustomHeaders go first, then those passed to this call; any named Cookie, in
    // any case, sets ownCookie.
    for (const TNetHeaders* set : {static_cast<const TNetHeaders*>(&CustomHeaders), &AHeaders})
        for (const auto& item : set->Items()) {
            ownCookie = ownCookie || SameName(item.first, u"Cookie");
            // "Name;" is libcurl's way of sending a header with an empty value.
            headers.Add(UTF8Encode(item.first) + (item.second.IsEmpty() ? ";" : ": " + UTF8Encode(item.second)));
        }
    // A header with nothing after the colon removes the Expect header libcurl would add by
    // default.
    headers.Add("Expect:");  // no 100-continue round trip before the body

    auto response = std::make_shared<TResponse>();
    TWriteTarget target{response.get(), AResponseContent, MaxResponseSize};
    // target and errorText live on this stack and are handed to libcurl by address; the guard
    // below takes them back before they go out of scope.
    char errorText[CURL_ERROR_SIZE] = {0};
    const std::string url = UTF8Encode(URL);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A name lookup still running when the exchange ends (aborted or timed out) is left to finish
    // on its own thread instead of being waited for: a slow name server would otherwise hold up
    // the time-outs and the module's destruction for as long as the lookup takes.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // The program reads no environment: no proxy from http_proxy and friends.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.List);
    // MaxRedirects 0 turns redirect following off.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, MaxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirects));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectionTimeout));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    if (AllowCookies && !FImpl->CookieEngineOn) {
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
        FImpl->CookieEngineOn = true;
    }

    // A caller's Cookie header stands alone: the store is emptied for this exchange and merged
    // back afterwards, with what this answer set winning.
    std::vector<std::string> kept;
    // Cookies are set aside only when the engine is on; otherwise the store is empty and there is
    // nothing to keep.
    const bool setAside = ownCookie && FImpl->CookieEngineOn;
    if (setAside) {
        kept = CookieLines(easy);
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    }
    // Declared after kept so it is destroyed first, on success and on a throw alike.
    struct TRestore {
        CURL* E;
        const std::vector<std::string>* Kept;
        bool Active;
        ~TRestore()
        {
            // These options point at this call's locals; clearing them keeps the reused handle
            // from holding pointers into a frame that is gone.
            curl_easy_setopt(E, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(E, CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(E, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(E, CURLOPT_POSTFIELDS, nullptr);
            if (!Active)
                return;
            const std::vector<std::string> fresh = CookieLines(E);
            curl_easy_setopt(E, CURLOPT_COOKIELIST, "ALL");
            // Kept lines are reloaded first and this exchange's lines after them, so a cookie in
            // both keeps the fresh value: a kept sid=1 and an answer setting sid=2 leave sid=2.
            for (const std::string& l : *Kept)
                curl_easy_setopt(E, CURLOPT_COOKIELIST, l.c_str());
            for (const std::string& l : fresh)
                curl_easy_setopt(E, CURLOPT_COOKIELIST, l.c_str());
        }
    } restore{easy, &kept, setAside};

    const CURLcode rc = FImpl->Run(*this);
    // The error reads as libcurl's text for the code, then ": " and the error buffer's detail when
    // there is one.
    if (rc != CURLE_OK)
        Fail(curl_easy_strerror(rc), errorText);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response->Status = static_cast<int>(status);
    curl_header* prev = nullptr;
    // Collects the last response's headers in order, so a repeated header name appears once per
    // occurrence.
    while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, prev)) {
        response->Headers.emplace_back(UTF8ToString(h->name), UTF8ToString(h->value));
        prev = h;
    }
    // Holds only the cookies this answer set, not the whole store.
    if (AllowCookies)
        response->CookieList = FImpl->CookiesSetBy(easy);
    return response;
}
