// THTTPClient against a real HTTP server and silent peers on 127.0.2.x.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CloudServer.h"
#include "NetHttpClient.h"

// Name lookups of this one host take 3 s and fail, as with an unreachable name server; every
// other name goes to the C library. Nothing leaves the machine.
const char* const SlowHost = "slow-lookup.invalid";

// This definition in the executable takes precedence over the C library's. Every other name is
// forwarded through dlsym(RTLD_NEXT), which is resolved once, and EAI_SYSTEM is returned if it
// cannot be found.
extern "C" int getaddrinfo(const char* Node, const char* Service, const addrinfo* Hints, addrinfo** Res)
{
    if (Node && std::strcmp(Node, SlowHost) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return EAI_NONAME;
    }
    using TLookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const TLookup next = reinterpret_cast<TLookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next ? next(Node, Service, Hints, Res) : EAI_SYSTEM;
}

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point Start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
}

// Wraps Body in a stream and posts it; "{}" is used when no body is given.
_di_IHTTPResponse PostText(THTTPClient& Client, const std::string& Url, const UnicodeString& Body = u"{}")
{
    TStringStream body(Body);
    return Client.Post(UTF8ToString(Url), &body);
}

// The cookies of one Cookie header, sorted: libcurl picks their order.
std::vector<std::string> CookieSet(const std::vector<std::string>& Headers)
{
    // Splits the single header on "; " and sorts the pieces. For example, "B=2; A=1" becomes
    // {"A=1","B=2"}; the last piece takes the rest, since npos minus start reaches the end. Any
    // count of headers other than one yields one marker entry, so the count shows in the failure
    // output.
    std::vector<std::string> out;
    if (Headers.size() != 1)
        return {"<" + std::to_string(Headers.size()) + " Cookie headers>"};
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = Headers[0].find("; ", start);
        out.push_back(Headers[0].substr(start, sep - start));
        if (sep == std::string::npos)
            break;
        start = sep + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A 404 comes back as a response, not an exception. The declared iso-8859-1 charset is overridden
// by asking for UTF-8, which decodes the text.
TEST(HttpClientTest, PostSendsItsHeadersAndBodyAndReturnsAnyStatus)
{
    TCloudServer server("127.0.2.20");
    server.SetHandler([](int, const httplib::Request&, httplib::Response& Res) {
        Res.status = 404;
        Res.set_content(u8"没有这个", "text/plain;charset=iso-8859-1");
    });
    THTTPClient client;
    client.Accept = u"application/json";
    client.ContentType = u"application/json;charset=utf-8";
    const std::string big(3000, 'x');  // past the size where libcurl would ask for 100-continue
    auto response = PostText(client, server.Base() + "a/b", UTF8ToString(u8"{\"k\":\"值" + big + "\"}"));

    EXPECT_EQ(response->StatusCode(), 404);
    EXPECT_EQ(response->ContentAsString(TEncoding::UTF8), u"没有这个");
    EXPECT_TRUE(response->Cookies().empty());
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Path, "/a/b");
    EXPECT_EQ(seen[0].Body, u8"{\"k\":\"值" + big + "\"}");
    EXPECT_EQ(seen[0].Accept, "application/json");
    EXPECT_EQ(seen[0].ContentType, "application/json;charset=utf-8");
}

// Cookies keep their header order, and their attributes are dropped except Path, which gets its
// own field. A value containing '=' splits only at the first one, giving tok with the value "a=b".
TEST(HttpClientTest, CookiesOfAnAnswerComeInItsOrderWithoutAttributes)
{
    TCloudServer server("127.0.2.21");
    server.SetHandler([](int, const httplib::Request&, httplib::Response& Res) {
        Res.set_header("Set-Cookie", "SESSION=abc123; Path=/; HttpOnly");
        Res.set_header("Set-Cookie", "tok=a=b; Max-Age=3600; Path=/x");
        Res.set_header("Set-Cookie", "theme=dark");
    });
    THTTPClient client;
    auto response = PostText(client, server.Base() + "login");
    const std::vector<TCookie>& cookies = response->Cookies();
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].Name, u"SESSION");
    EXPECT_EQ(cookies[0].Value, u"abc123");
    EXPECT_EQ(cookies[1].Name, u"tok");
    EXPECT_EQ(cookies[1].Value, u"a=b");
    EXPECT_EQ(cookies[1].Path, u"/x");
    EXPECT_EQ(cookies[2].Name, u"theme");
    EXPECT_EQ(cookies[2].Value, u"dark");
}

// Index counts requests from 0. The lowercase key that was set and the capitalised key that was
// removed name the same header: the third request sends only X=9, and the fourth sends only the
// store, now holding C as well.
TEST(HttpClientTest, StoredCookiesGoBackUnlessTheCallerGivesTheCookie)
{
    TCloudServer server("127.0.2.22");
    server.SetHandler([](int Index, const httplib::Request&, httplib::Response& Res) {
        if (Index == 0) {
            Res.set_header("Set-Cookie", "A=1; Path=/");
            Res.set_header("Set-Cookie", "B=2; Path=/");
        } else if (Index == 2) {
            Res.set_header("Set-Cookie", "C=3; Path=/");
        }
    });
    THTTPClient client;
    PostText(client, server.Base() + "p");
    PostText(client, server.Base() + "p");
    client.CustomHeaders[u"cookie"] = u"X=9";
    auto third = PostText(client, server.Base() + "p");
    client.CustomHeaders.Remove(u"Cookie");
    PostText(client, server.Base() + "p");

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].Cookies.empty());
    EXPECT_EQ(CookieSet(seen[1].Cookies), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(seen[2].Cookies, std::vector<std::string>{"X=9"});
    ASSERT_EQ(third->Cookies().size(), 1u);
    EXPECT_EQ(third->Cookies()[0].Name, u"C");
    // The store survived the caller's cookie and took what that answer set.
    EXPECT_EQ(CookieSet(seen[3].Cookies), (std::vector<std::string>{"A=1", "B=2", "C=3"}));
}

// The first call checks the exception's type and the second its message, which must not be empty.
TEST(HttpClientTest, NothingListeningRaisesTheClientException)
{
    THTTPClient client;
    client.ConnectionTimeout = 5000;
    EXPECT_THROW(PostText(client, RefusingBase("127.0.2.23") + "p"), ENetHTTPClientException);
    try {
        PostText(client, RefusingBase("127.0.2.23") + "p");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_FALSE(e.Message.empty());
    }
}

// The silent server accepts but never answers, so the 1000 ms response time-out ends the exchange,
// with a margin of 900 to 4000 ms.
TEST(HttpClientTest, SilentServerEndsInTheResponseTimeout)
{
    TSilentServer server("127.0.2.24");
    THTTPClient client;
    client.ResponseTimeout = 1000;
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(PostText(client, server.Base() + "p"), ENetHTTPClientException);
    const long long took = MsSince(start);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 4000);
}

// While waiting, the event fires with ReadCount 0. Aborting once the server has accepted ends the
// exchange within a second, long before the 30 s time-out.
TEST(HttpClientTest, ReceiveDataEventCanAbortAWaitingExchange)
{
    TSilentServer server("127.0.2.25");
    THTTPClient client;
    client.ResponseTimeout = 30000;
    Clock::time_point abortAt;
    int calls = 0;
    client.OnReceiveData = [&](TObject* Sender, std::int64_t, std::int64_t ReadCount, bool& Abort) {
        EXPECT_EQ(Sender, &client);
        EXPECT_EQ(ReadCount, 0);
        ++calls;
        if (server.Accepted() > 0 && abortAt == Clock::time_point()) {
            abortAt = Clock::now();
            Abort = true;
        }
    };
    EXPECT_THROW(PostText(client, server.Base() + "p"), ENetHTTPClientException);
    EXPECT_GT(calls, 0);
    EXPECT_LT(MsSince(abortAt), 1000);
}

// The lookup takes 3 s, but both an abort after 200 ms and a 500 ms connection time-out must end
// the exchange within 1500 ms.
TEST(HttpClientTest, SlowNameLookupHoldsNeitherAnAbortNorTheConnectionTimeout)
{
    const std::string url = std::string("http://") + SlowHost + ":8081/p";
    {
        THTTPClient client;
        const Clock::time_point start = Clock::now();
        client.OnReceiveData = [&](TObject*, std::int64_t, std::int64_t, bool& Abort) { Abort = MsSince(start) >= 200; };
        EXPECT_THROW(PostText(client, url), ENetHTTPClientException);
        EXPECT_LT(MsSince(start), 1500);
    }
    {
        THTTPClient client;
        client.ConnectionTimeout = 500;
        const Clock::time_point start = Clock::now();
        EXPECT_THROW(PostText(client, url), ENetHTTPClientException);
        EXPECT_LT(MsSince(start), 1500);
    }
}

// The limit is 256 × 1024 = 262144 bytes. Request 0 is exactly that size and passes, request 1 at
// 262145 fails, and the endless chunked answer fails too. The default limit is 16 MiB.
TEST(HttpClientTest, AnswerBeyondTheSizeLimitFailsTheExchange)
{
    TCloudServer server("127.0.2.26");
    server.SetHandler([](int Index, const httplib::Request&, httplib::Response& Res) {
        // An answer of exactly the limit, then one byte more, then one with no length that
        // streams on and on.
        if (Index == 0 || Index == 1) {
            Res.set_content(std::string(256 * 1024 + Index, 'a'), "application/json");
        } else {
            Res.body.clear();
            // Each call writes another 64 KiB and returns what the write returned, so the stream
            // goes on until a write fails.
            Res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& Sink) {
                const std::string chunk(64 * 1024, 'b');
                return Sink.write(chunk.data(), chunk.size());
            });
        }
    });
    THTTPClient client;
    client.MaxResponseSize = 256 * 1024;
    EXPECT_EQ(PostText(client, server.Base() + "p")->ContentAsString(TEncoding::UTF8).size(), 256u * 1024u);
    EXPECT_THROW(PostText(client, server.Base() + "p"), ENetHTTPClientException);
    EXPECT_THROW(PostText(client, server.Base() + "p"), ENetHTTPClientException);
    EXPECT_EQ(THTTPClient().MaxResponseSize, 16 * 1024 * 1024);
}
