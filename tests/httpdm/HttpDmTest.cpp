// The cloud client against real servers on 127.0.2.x; the test's main thread is the UI thread and
// answers the dialogs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudServer.h"
#include "Dialogs.h"
#include "FakeReceiver.h"  // WaitUntil, PumpFor
#include "Forms.h"
#include "HttpDm.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point Start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
}

struct TShownDialog {
    TDialogRequest Request;
    int FailCountThen;
};

struct TDelivery {
    std::string Id;
    std::string Response;
    bool OnMainThread;
    bool StreamNull;
    TJSONObject* Object;
};

struct TDropped {
    std::string Id;
    std::string Message;
    bool OnMainThread;
};

class HttpDmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FailCount = 0;
        SetDialogService([this](const TDialogRequest& Request) -> TModalResult {
            Shown.push_back({Request, FailCount.load()});
            if (Request.Kind != TDialogRequest::dkMessageDialog)
                return mrOk;
            if (Answers.empty())
                return mrCancel;
            std::function<TModalResult()> answer = Answers.front();
            Answers.pop_front();
            return answer();
        });
    }

    void TearDown() override
    {
        Destroy();
        if (SavedApplication)
            Application = SavedApplication;
        SetDialogService(nullptr);
    }

    // Gives the module an application object of the test's own, which the test may terminate;
    // the process's own goes back in place once the module is gone.
    TApplication* OwnApplication()
    {
        TestApplication = std::make_unique<TApplication>(nullptr);
        SavedApplication = Application;
        Application = TestApplication.get();
        return TestApplication.get();
    }

    void StartModule(const std::string& Base)
    {
        SetCloudBaseAddressForTest(UTF8ToString(Base));
        Dm = new THttpDm(nullptr);
    }

    void Destroy()
    {
        if (Dm)
            Free(Dm);
    }

    // A request with an "id" member whose callbacks record what they are given.
    THttpSendRequest* NewRequest(const std::string& Path, const std::string& Id, bool WithErrorCallback = true,
                                 bool ErrorCallbackRaises = false)
    {
        auto* json = new TJSONObject();
        json->AddPair(u"id", UTF8ToString(Id));
        Posted[Id] = json;
        auto onSuccess = MakeHttpSendCallback([this](TJSONObject* Request, const UnicodeString& Response, TStream* Stream) {
            Delivered.push_back({UTF8Encode(Request->GetValue(u"id")), UTF8Encode(Response), TThread::IsMainThread(),
                                 Stream == nullptr, Request});
        });
        _di_THttpErrorCallbackNotify onError;
        if (WithErrorCallback)
            onError = MakeHttpErrorCallback([this, ErrorCallbackRaises](TJSONObject* Request, Exception* Error) {
                Dropped.push_back({UTF8Encode(Request->GetValue(u"id")), UTF8Encode(Error->Message), TThread::IsMainThread()});
                if (ErrorCallbackRaises)
                    throw Exception(u"failure callback raised");
            });
        return new THttpSendRequest(UTF8ToString(Path), json, nullptr, onSuccess, onError);
    }

    int MessageDialogs() const
    {
        int n = 0;
        for (const auto& d : Shown)
            n += d.Request.Kind == TDialogRequest::dkMessageDialog;
        return n;
    }

    THttpDm* Dm = nullptr;
    std::unique_ptr<TApplication> TestApplication;
    TApplication* SavedApplication = nullptr;
    std::vector<TShownDialog> Shown;
    std::deque<std::function<TModalResult()>> Answers;
    std::vector<TDelivery> Delivered;
    std::vector<TDropped> Dropped;
    std::map<std::string, TJSONObject*> Posted;  // by id; only compared, never dereferenced
};

const std::string LoginPath = "/opp/auth/usernamePasswordLogin";

}  // namespace

TEST_F(HttpDmTest, LoginPostsItsFourMembersInOrderAndShowsTheAnswer)
{
    TCloudServer server("127.0.2.1");
    const std::string answer = u8R"({"code":0,"msg":"登录成功"})";
    server.SetHandler([&](int, const httplib::Request&, httplib::Response& Res) {
        Res.set_content(answer, "application/json;charset=utf-8");
    });
    StartModule(server.Base());

    Dm->Login(u"张三", u"");
    Dm->Login(u"li\"si\\", u"p@ss 密码");
    ASSERT_TRUE(WaitUntil([&] { return Shown.size() == 2; }, 10000));

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Path, LoginPath);
    EXPECT_EQ(seen[0].Body, u8R"({"accountType":"120002","clientType":"pc","username":"张三","password":""})");
    EXPECT_EQ(seen[1].Body, u8R"({"accountType":"120002","clientType":"pc","username":"li\"si\\","password":"p@ss 密码"})");
    for (const auto& r : seen) {
        EXPECT_EQ(r.Accept, "application/json");
        EXPECT_EQ(r.ContentType, "application/json;charset=utf-8");
        EXPECT_TRUE(r.Cookies.empty());
    }
    for (const auto& d : Shown) {
        EXPECT_EQ(d.Request.Kind, TDialogRequest::dkMessage);
        EXPECT_EQ(UTF8Encode(d.Request.Text), answer);
    }
    EXPECT_EQ(FailCount.load(), 0);
}

TEST_F(HttpDmTest, FirstCookieOfAnAnswerRidesOnLaterPostsAndAnswersReachTheUiThread)
{
    TCloudServer server("127.0.2.2");
    server.SetHandler([](int Index, const httplib::Request&, httplib::Response& Res) {
        if (Index == 0) {
            Res.set_header("Set-Cookie", "SESSION=abc123; Path=/; HttpOnly");
            Res.set_header("Set-Cookie", "theme=dark; Path=/");
        } else if (Index == 2) {
            Res.set_header("Set-Cookie", "SESSION=def456; Path=/");
        }
        Res.set_content(u8"{\"n\":" + std::to_string(Index) + u8",\"msg\":\"好的\"}", "application/json;charset=latin1");
    });
    StartModule(server.Base());
    for (int i = 0; i < 4; ++i)
        Dm->QueueRequest(NewRequest("api/item" + std::to_string(i), "r" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return Delivered.size() == 4; }, 10000));

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Path, "/api/item0");
    EXPECT_TRUE(seen[0].Cookies.empty());
    EXPECT_EQ(seen[1].Cookies, std::vector<std::string>{"SESSION=abc123"});
    EXPECT_EQ(seen[2].Cookies, std::vector<std::string>{"SESSION=abc123"});  // 200 without cookies keeps it
    EXPECT_EQ(seen[3].Cookies, std::vector<std::string>{"SESSION=def456"});
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(seen[i].Body, "{\"id\":\"r" + std::to_string(i) + "\"}");

    // Deliveries travel on threads of their own, so their order is not fixed.
    for (const auto& d : Delivered) {
        const int n = d.Id[1] - '0';
        EXPECT_TRUE(d.OnMainThread);
        EXPECT_TRUE(d.StreamNull);
        EXPECT_EQ(d.Object, Posted[d.Id]);
        EXPECT_EQ(d.Response, u8"{\"n\":" + std::to_string(n) + u8",\"msg\":\"好的\"}");
    }
    PumpFor(200);
    EXPECT_EQ(Delivered.size(), 4u);
    EXPECT_EQ(FailCount.load(), 0);
}

TEST_F(HttpDmTest, AnswerOtherThan200IsPostedAgainAtOnceUntilDelivered)
{
    for (int status : {201, 404, 500}) {
        SCOPED_TRACE(status);
        Delivered.clear();
        TCloudServer server("127.0.2.3");
        server.SetHandler([status](int Index, const httplib::Request&, httplib::Response& Res) {
            if (Index < 2) {
                Res.status = status;
                // Kept by the client's own store for another path only: on the wire it could
                // come from nothing but a wrongly taken session cookie.
                Res.set_header("Set-Cookie", "NOT=taken; Path=/elsewhere");
            }
        });
        StartModule(server.Base());
        FailCount = 3;  // a completed post of any status resets it
        Dm->QueueRequest(NewRequest("a/first", "a"));
        Dm->QueueRequest(NewRequest("b/second", "b"));
        ASSERT_TRUE(WaitUntil([&] { return Delivered.size() == 2; }, 10000));
        PumpFor(200);

        const auto seen = server.Requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].Path, "/a/first");
        EXPECT_EQ(seen[1].Path, "/a/first");
        EXPECT_EQ(seen[2].Path, "/a/first");
        EXPECT_EQ(seen[3].Path, "/b/second");
        EXPECT_TRUE(seen[3].Cookies.empty());
        // Posted again at once, not after the idle poll.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(seen[2].Time - seen[0].Time).count(), 900);
        ASSERT_EQ(Delivered.size(), 2u);
        EXPECT_EQ(FailCount.load(), 0);
        EXPECT_EQ(MessageDialogs(), 0);
        Destroy();
    }
}

TEST_F(HttpDmTest, ServerDownAsksFromTheFourthFailureAndCancelDropsEverything)
{
    TCloudServer server("127.0.2.4");
    server.SetHandler([](int, const httplib::Request&, httplib::Response& Res) {
        Res.set_header("Set-Cookie", "SID=one; Path=/");
    });
    const int port = server.Port();
    StartModule(server.Base());
    Dm->QueueRequest(NewRequest("p/login", "login"));
    ASSERT_TRUE(WaitUntil([&] { return Delivered.size() == 1; }, 10000));
    server.Stop();

    Answers.push_back([] { return mrRetry; });
    Answers.push_back([] { return mrCancel; });
    Dm->QueueRequest(NewRequest("p/one", "one", true, true));
    Dm->QueueRequest(NewRequest("p/two", "two", false));
    Dm->QueueRequest(NewRequest("p/three", "three", true));
    ASSERT_TRUE(WaitUntil([&] { return Dropped.size() == 2; }, 20000));

    ASSERT_EQ(MessageDialogs(), 2);
    // Three failures went by without a word; the fourth asked, Retry tried once more.
    EXPECT_EQ(Shown[0].FailCountThen, 4);
    EXPECT_EQ(Shown[1].FailCountThen, 5);
    for (int i : {0, 1}) {
        const TDialogRequest& d = Shown[i].Request;
        EXPECT_EQ(d.Kind, TDialogRequest::dkMessageDialog);
        EXPECT_EQ(d.Text, u"网络故障，与云平台通信失败，请确认是否重试？");
        EXPECT_EQ(d.DialogType, mtError);
        EXPECT_EQ(d.Buttons, (TMsgDlgButtons{mbCancel, mbRetry}));
        EXPECT_EQ(d.DefaultButton, mbRetry);
    }
    // In queue order, each with its own object and its path, also after a callback raised.
    EXPECT_EQ(Dropped[0].Id, "one");
    EXPECT_EQ(Dropped[0].Message, "p/one");
    EXPECT_EQ(Dropped[1].Id, "three");
    EXPECT_EQ(Dropped[1].Message, "p/three");
    EXPECT_TRUE(Dropped[0].OnMainThread && Dropped[1].OnMainThread);
    EXPECT_EQ(Delivered.size(), 1u);

    // After a Cancel the very next failure asks at once. The server comes back while the dialog
    // is open; the post then goes out without the dropped cookie.
    Answers.push_back([&] {
        server.Start(port);
        return mrRetry;
    });
    Dm->QueueRequest(NewRequest("p/four", "four"));
    ASSERT_TRUE(WaitUntil([&] { return Delivered.size() == 2; }, 20000));
    EXPECT_EQ(MessageDialogs(), 3);
    EXPECT_EQ(Shown.back().FailCountThen, 6);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Path, "/p/four");
    EXPECT_TRUE(seen[1].Cookies.empty());
    EXPECT_EQ(FailCount.load(), 0);
    EXPECT_EQ(Dropped.size(), 2u);
}

TEST_F(HttpDmTest, RecordQueuedWhileTheWorkerSleepsGoesOutWithinItsPoll)
{
    TCloudServer server("127.0.2.5");
    StartModule(server.Base());
    PumpFor(1200);
    const Clock::time_point queued = Clock::now();
    Dm->Login(u"u", u"p");
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }, 5000));
    const long long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(server.Requests()[0].Time - queued).count();
    EXPECT_LT(waited, 2000);  // about 500 ms; generous for a loaded machine
    ASSERT_TRUE(WaitUntil([&] { return Shown.size() == 1; }, 5000));
}

TEST_F(HttpDmTest, SilentServerIsGivenUpAfterTheResponseTimeout)
{
    TSilentServer server("127.0.2.6");
    StartModule(server.Base());
    // Timed from before the post: its 5 s only start once it has connected, and seeing the server
    // accept it can come late on a busy machine.
    const Clock::time_point queued = Clock::now();
    Dm->QueueRequest(NewRequest("p/slow", "slow"));
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }, 20000));
    const long long waited = MsSince(queued);
    EXPECT_GE(waited, 4500);
    EXPECT_LT(waited, 12000);
    EXPECT_EQ(FailCount.load(), 1);
    // The client rebuilt after the failure has the same time-out: two of them have passed.
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 3; }, 20000));
    EXPECT_GE(MsSince(queued), 9500);
    EXPECT_EQ(FailCount.load(), 2);
    EXPECT_EQ(MessageDialogs(), 0);
}

TEST_F(HttpDmTest, DestroyingWithAPostInFlightEndsPromptlyAndRunsNoCallback)
{
    TSilentServer server("127.0.2.7");
    StartModule(server.Base());
    Dm->QueueRequest(NewRequest("p/a", "a"));
    Dm->QueueRequest(NewRequest("p/b", "b"));
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }, 5000));
    PumpFor(300);
    const Clock::time_point start = Clock::now();
    Destroy();
    EXPECT_LT(MsSince(start), 2000);  // the response time-out is 5 s: the post was cut short
    PumpFor(300);
    EXPECT_TRUE(Delivered.empty());
    EXPECT_TRUE(Dropped.empty());
    EXPECT_TRUE(Shown.empty());
    EXPECT_EQ(FailCount.load(), 0);
}

TEST_F(HttpDmTest, IdleWorkerMakesNoTrafficAndStopsAtOnce)
{
    TSilentServer server("127.0.2.8");
    StartModule(server.Base());
    PumpFor(1500);
    EXPECT_EQ(server.Accepted(), 0);
    const Clock::time_point start = Clock::now();
    Destroy();
    EXPECT_LT(MsSince(start), 400);  // woken from its 500 ms wait
}

TEST_F(HttpDmTest, FailureHandedOverAsTheApplicationEndsShowsNothing)
{
    TApplication* app = OwnApplication();
    FailCount = 3;
    StartModule(RefusingBase("127.0.2.9"));
    Dm->QueueRequest(NewRequest("p/late", "late"));
    // The worker has counted its fourth failure and waits for the UI thread, which does not
    // take it before the message loop has ended.
    for (int i = 0; i < 1000 && FailCount.load() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FailCount.load(), 4);
    app->Terminate();
    PumpFor(300);
    EXPECT_EQ(MessageDialogs(), 0);
    EXPECT_TRUE(Dropped.empty());
    EXPECT_TRUE(Delivered.empty());
}
