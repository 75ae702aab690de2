// The link's connection life and everything it writes, against a fake receiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "Forms.h"
#include "FrameReceiver.h"
#include "HangingPort.h"
#include "IsolatedNetwork.h"
#include "LinkFixture.h"
#include "Utils.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t> FirstLogin = {0x00, 0x0C, 0x38, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void WriteFile(const std::string& Path, const std::string& Content)
{
    std::ofstream(Path, std::ios::binary) << Content;
}

// How many connects to Address:1235 still wait for their handshake, as the kernel lists them.
int ConnectsUnderWay(const std::string& Address)
{
    in_addr a{};
    ::inet_pton(AF_INET, Address.c_str(), &a);
    char remote[16];
    std::snprintf(remote, sizeof remote, "%08X:%04X", a.s_addr, 1235);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        count += peer == remote && state == "02";  // SYN_SENT
    }
    return count;
}

}  // namespace

TEST_F(LinkTest, ConnectsLogsInFirstAndReportsOnTheMainThread)
{
    StartLink("127.0.0.11");
    ASSERT_TRUE(WaitForFrames(1));
    const auto bytes = Receiver->Bytes();
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16), FirstLogin);
    ASSERT_TRUE(WaitUntil([&] { return !Reports.empty(); }, 2000));
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_EQ(Reports[0].Sender, Dm);
    EXPECT_TRUE(Reports[0].Connected);
    EXPECT_TRUE(Reports[0].OnMainThread);
    EXPECT_TRUE(Dm->Connected());
}

TEST_F(LinkTest, WithoutClosureConnectsAndReportsNothing)
{
    StartLink("127.0.0.12", false);
    ASSERT_TRUE(WaitForFrames(1));
    EXPECT_EQ(Frames()[0].Command, Frame::CmdLogin);
    PumpFor(200);
    EXPECT_TRUE(Reports.empty());
}

TEST_F(LinkTest, AddressSetWhileIdleConnectsPromptly)
{
    Receiver = std::make_unique<TFakeReceiver>("127.0.0.13");
    Dm = new TMainDm(nullptr);
    PumpFor(1500);  // the workers are up and idle
    EXPECT_EQ(Receiver->Accepted(), 0);
    const auto set = Clock::now();
    Dm->SetReceiverAddress(u"127.0.0.13");
    ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 1; }, 3000));
    // About 100 ms by design; the bound only catches a link that stopped polling.
    EXPECT_LT(Clock::now() - set, std::chrono::milliseconds(2000));
}

TEST_F(LinkTest, RefusedConnectClearsAddressReportsFalseOnceAndDoesNotRetry)
{
    Dm = new TMainDm(nullptr);
    Dm->OnConnectResult = [this](TObject* Sender, bool Connected) {
        Reports.push_back({Sender, Connected, TThread::IsMainThread()});
    };
    Dm->SetReceiverAddress(u"127.0.0.14");  // nothing listens there yet
    ASSERT_TRUE(WaitUntil([&] { return !Reports.empty(); }, 5000));
    EXPECT_FALSE(Reports[0].Connected);
    EXPECT_EQ(Reports[0].Sender, Dm);
    // A receiver that appears now gets no connection: the address was cleared.
    Receiver = std::make_unique<TFakeReceiver>("127.0.0.14");
    PumpFor(600);
    EXPECT_EQ(Receiver->Accepted(), 0);
    EXPECT_EQ(Reports.size(), 1u);
}

TEST_F(LinkTest, UnresolvableAddressFailsLikeARefusal)
{
    Dm = new TMainDm(nullptr);
    Dm->OnConnectResult = [this](TObject* Sender, bool Connected) {
        Reports.push_back({Sender, Connected, TThread::IsMainThread()});
    };
    Dm->SetReceiverAddress(u"127.0.0.999");
    ASSERT_TRUE(WaitUntil([&] { return !Reports.empty(); }, 8000));
    EXPECT_FALSE(Reports[0].Connected);
}

TEST_F(LinkTest, RequestsGoOutOneAtATimeWithBodyAndAttachments)
{
    StartLink("127.0.0.15");
    ASSERT_TRUE(WaitForFrames(1));

    const std::string a = TempRoot() + "/a.bin", b = TempRoot() + "/b.bin";
    WriteFile(a, "abc");
    WriteFile(b, "12345");
    auto* body = new projection::LoginReq();
    body->set_phone("1");
    body->set_key("k");
    const std::string encoded = body->SerializeAsString();
    Dm->QueueRequest(NewRequest(801003, body, new TStringList{UTF8ToString(a), UTF8ToString(b)}));
    Dm->QueueRequest(NewRequest(801007, nullptr, new TStringList()));

    // The LOGIN awaits its reply: nothing else may go out, while heartbeats could.
    PumpFor(400);
    for (const auto& f : Frames())
        EXPECT_TRUE(f.Command == Frame::CmdLogin || f.Command == Frame::CmdHeartBeat) << f.Command;

    Reply(0);
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() >= 2; }, 3000));
    auto frames = Frames();
    const TSentFrame& req = frames[1];
    EXPECT_EQ(req.Command, 801003);
    EXPECT_EQ(req.Seq, 1u);
    EXPECT_EQ(req.BodyLen, encoded.size());
    EXPECT_EQ(std::string(req.Body.begin(), req.Body.end()), encoded);
    EXPECT_EQ(req.FilesLen, 8u);
    EXPECT_EQ(std::string(req.Files.begin(), req.Files.end()), "abc12345");

    PumpFor(300);
    EXPECT_EQ(Frames().size(), 2u) << "the second request went out before the first was answered";
    Reply(1, 801004);
    ASSERT_TRUE(WaitForFrames(3, 3000));
    frames = Frames();
    EXPECT_EQ(frames[2].Command, 801007);
    EXPECT_EQ(frames[2].Seq, 2u);
    EXPECT_EQ(frames[2].FilesLen, 0u);  // a set but empty file list
    EXPECT_EQ(frames[2].BodyLen, 0u);
}

TEST_F(LinkTest, HeartbeatAfterTenQuietSecondsCarriesTheNextSeq)
{
    StartLink("127.0.0.16");
    ASSERT_TRUE(WaitForFrames(1));
    Reply(0);
    ASSERT_TRUE(WaitForFrames(2, 15000));
    const auto frames = Frames();
    EXPECT_EQ(frames[1].Command, Frame::CmdHeartBeat);
    EXPECT_EQ(frames[1].Seq, 1u);
    EXPECT_EQ(frames[1].BodyLen, 0u);
    EXPECT_EQ(frames[1].FilesLen, 0u);
    // Never before the interval; the receiver's clock only adds delay to the LOGIN's side.
    const auto gap = Receiver->ArrivalOf(16) - Receiver->ArrivalOf(0);
    EXPECT_GE(gap, std::chrono::milliseconds(9950));

    Dm->QueueRequest(NewRequest(801003, nullptr, nullptr));
    ASSERT_TRUE(WaitForFrames(3, 3000));
    EXPECT_EQ(Frames()[2].Seq, 2u);
}

TEST_F(LinkTest, ReceiverClosingLeadsToReconnectWithFreshLoginAndContinuingSeq)
{
    StartLink("127.0.0.17");
    ASSERT_TRUE(WaitForFrames(1));
    // The first LOGIN is never answered: a new connection must not wait for it.
    Receiver->Close(0);
    ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 5000));
    ASSERT_TRUE(WaitForFrames(1, 5000, 1));
    const auto second = Frames(1);
    EXPECT_EQ(second[0].Command, Frame::CmdLogin);
    EXPECT_GT(second[0].Seq, 0u);
    ASSERT_TRUE(WaitUntil([&] { return Reports.size() >= 2; }, 3000));
    EXPECT_TRUE(Reports[0].Connected);
    EXPECT_TRUE(Reports[1].Connected);
}

TEST_F(LinkTest, ClearingTheAddressClosesTheConnectionWithoutReport)
{
    StartLink("127.0.0.18");
    ASSERT_TRUE(WaitForFrames(1));
    ASSERT_TRUE(WaitUntil([&] { return Reports.size() == 1; }, 2000));
    Dm->ClearReceiverAddress();
    ASSERT_TRUE(WaitUntil([&] { return Receiver->PeerClosed(0); }, 2000));
    EXPECT_TRUE(WaitUntil([&] { return !Dm->Connected(); }, 1000));
    PumpFor(300);
    EXPECT_EQ(Reports.size(), 1u);
    EXPECT_EQ(Receiver->Accepted(), 1);
}

TEST_F(LinkTest, ClosureRaisingDropsTheConnectionAndTheNextCycleConnectsAgain)
{
    Receiver = std::make_unique<TFakeReceiver>("127.0.0.19");
    Dm = new TMainDm(nullptr);
    int calls = 0;
    Dm->OnConnectResult = [&](TObject*, bool) {
        if (++calls == 1)
            throw Exception(u"window refused");
    };
    Dm->SetReceiverAddress(u"127.0.0.19");
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }, 6000));
    // The kernel completes a connection before the fake receiver gets round to accepting it.
    EXPECT_TRUE(WaitUntil([&] { return Receiver->PeerClosed(0); }, 2000));
    EXPECT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 2000));
}

TEST_F(LinkTest, RequestWithMissingAttachmentIsDroppedAndTheLinkStaysUp)
{
    StartLink("127.0.0.20");
    ASSERT_TRUE(WaitForFrames(1));
    Reply(0);
    Dm->QueueRequest(NewRequest(801003, nullptr, new TStringList{UTF8ToString(TempRoot() + "/missing")}));
    Dm->QueueRequest(NewRequest(801005, nullptr, nullptr));
    ASSERT_TRUE(WaitForFrames(2, 3000));
    const auto frames = Frames();
    EXPECT_EQ(frames[1].Command, 801005);
    EXPECT_EQ(frames[1].Seq, 1u);
    EXPECT_EQ(Receiver->Accepted(), 1);
    EXPECT_FALSE(Receiver->PeerClosed(0));
}

// Only Free() or an owner may delete the module: both run its destroy handler first.
static_assert(!std::is_destructible_v<TMainDm>);

TEST_F(LinkTest, DestroyedInItsFirstSecondStartsNoWorker)
{
    Receiver = std::make_unique<TFakeReceiver>("127.0.0.21");
    Dm = new TMainDm(nullptr);
    Dm->SetReceiverAddress(u"127.0.0.21");
    const auto start = Clock::now();
    Free(Dm);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    PumpFor(1500);  // past the start-up delay
    EXPECT_EQ(Receiver->Accepted(), 0);
}

TEST_F(LinkTest, DestroyedWhileConnectedFinishesPromptly)
{
    StartLink("127.0.0.22");
    ASSERT_TRUE(WaitForFrames(1));
    const auto start = Clock::now();
    Free(Dm);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(WaitUntil([&] { return Receiver->PeerClosed(0); }, 2000));
}

TEST_F(LinkTest, DestroyedWhileAReportWaitsForTheMainThread)
{
    Receiver = std::make_unique<TFakeReceiver>("127.0.0.23");
    Dm = new TMainDm(nullptr);
    bool called = false;
    Dm->OnConnectResult = [&](TObject*, bool) { called = true; };
    Dm->SetReceiverAddress(u"127.0.0.23");
    // Do not pump: the send thread connects and then waits for the main thread.
    WaitWithoutPumping([&] { return Receiver->Accepted() != 0; }, 5000);
    ASSERT_EQ(Receiver->Accepted(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    Free(Dm);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_FALSE(called);  // nobody is left to tell
}

// The application's terminating flag is process-wide and never cleared, so this runs in a child
// process of its own.
TEST(LinkShutdownTest, ApplicationTerminatingEndsTheSendThreadWithoutDisconnecting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // _Exit skips destructors: the temporary path goes by hand.
            auto temp = std::make_unique<ScratchTmpDir>("lumora-link-");
            const int code = [&] {
                if (temp->Path().empty())
                    return 2;
                TFakeReceiver receiver("127.0.0.24");
                TMainDm* dm = new TMainDm(nullptr);
                dm->SetReceiverAddress(u"127.0.0.24");
                if (!WaitUntil([&] { return receiver.ByteCount() >= 16; }, 5000))
                    return 3;
                Application->Terminate();
                PumpFor(300);  // the send thread leaves at the top of its next cycle
                // With the send thread gone, nothing acts on a cleared address any more.
                dm->ClearReceiverAddress();
                PumpFor(400);
                const bool closed = receiver.PeerClosed(0);
                Free(dm);
                return closed ? 4 : 0;
            }();
            temp.reset();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

// The receive thread's error path, held just before or just after it drops the connection, while
// the send thread is free to reconnect: the fresh connection must stand and be served.
TEST_F(LinkTest, AnErrorPathHeldAroundItsDisconnectLeavesTheFreshConnectionStanding)
{
    int index = 0;
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "held after the disconnect" : "held before the disconnect");
        TearDown();
        SetUp();
        Reports.clear();
        const std::string address = "127.0.0." + std::to_string(25 + index++);
        Receiver = std::make_unique<TFakeReceiver>(address);
        Dm = new TMainDm(nullptr);
        auto held = std::make_shared<std::atomic<bool>>(false);
        TFakeReceiver* receiver = Receiver.get();
        Dm->RecoverHook = [held, after, receiver](bool AfterDisconnect) {
            if (AfterDisconnect != after || held->exchange(true))
                return;
            // Long enough for the send thread to see the link down and to connect again.
            WaitWithoutPumping([receiver] { return receiver->Accepted() >= 2; }, 1500);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        Dm->OnConnectResult = [this](TObject* Sender, bool Connected) {
            Reports.push_back({Sender, Connected, TThread::IsMainThread()});
        };
        Dm->SetReceiverAddress(UTF8ToString(address));
        ASSERT_TRUE(WaitForFrames(1));
        ASSERT_TRUE(WaitUntil([&] { return Reports.size() == 1; }, 2000));

        Receiver->Close(0);
        ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 5000));
        ASSERT_TRUE(WaitForFrames(1, 5000, 1));
        ASSERT_TRUE(WaitUntil([&] { return held->load(); }, 2000));
        PumpFor(2000);  // past the hold, and past any report it could lead to
        EXPECT_TRUE(Dm->Connected());
        ASSERT_EQ(Reports.size(), 2u);
        EXPECT_TRUE(Reports[1].Connected);

        const std::size_t before = Receiver->ByteCount(1);
        Receiver->Send(Frame::RequestHeader(801005, 7, 0, 0), 1);
        ASSERT_TRUE(WaitUntil([&] { return Receiver->ByteCount(1) >= before + 28; }, 3000))
            << "the receiver's request on the fresh connection went unanswered";
        const auto bytes = Receiver->Bytes(1);
        EXPECT_EQ(Frame::GetInt32(&bytes[before]), 801006);
        EXPECT_EQ(Frame::GetInt32(&bytes[before + 4]), 7);
        EXPECT_EQ(Receiver->Accepted(), 2);
    }
}

TEST_F(LinkTest, AReceiverThatStopsReadingCannotHoldAWriteForEver)
{
    StartLink("127.0.0.27");
    ASSERT_TRUE(WaitForFrames(1));
    Reply(0);
    Receiver->PauseReading(true, 0);
    // Far more than the kernel buffers on both sides hold, so the write must block.
    const std::string big = TempRoot() + "/big.bin";
    WriteFile(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
    Dm->QueueRequest(NewRequest(801003, nullptr, new TStringList{UTF8ToString(big)}));
    // Without progress the write gives up after ten seconds, and the link comes back.
    ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 25000));
    // The new connection opens with its own LOGIN, ahead of the request that failed.
    ASSERT_TRUE(WaitUntil([&] { return Receiver->ByteCount(1) >= 16; }, 10000));
    EXPECT_EQ(Frame::GetInt32(Receiver->Bytes(1).data()), Frame::CmdLogin);
}

TEST_F(LinkTest, ADroppedRequestDoesNotPostponeTheHeartbeat)
{
    StartLink("127.0.0.28");
    ASSERT_TRUE(WaitForFrames(1));
    Reply(0);
    PumpFor(7000);
    Dm->QueueRequest(NewRequest(801003, nullptr, new TStringList{UTF8ToString(TempRoot() + "/missing")}));
    ASSERT_TRUE(WaitForFrames(2, 15000));
    EXPECT_EQ(Frames()[1].Command, Frame::CmdHeartBeat);
    // Due ten seconds after the LOGIN, the last thing written; a dropped request wrote nothing.
    const auto gap = Receiver->ArrivalOf(16) - Receiver->ArrivalOf(0);
    EXPECT_LT(gap, std::chrono::milliseconds(13000));
}

TEST_F(LinkTest, AnAttachmentThatIsNoRegularFileDropsOnlyItsRequest)
{
    StartLink("127.0.0.29");
    ASSERT_TRUE(WaitForFrames(1));
    Reply(0);
    const std::string fifo = TempRoot() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Dm->QueueRequest(NewRequest(801003, nullptr, new TStringList{UTF8ToString(fifo)}));
    Dm->QueueRequest(NewRequest(801005, nullptr, nullptr));
    const bool sent = WaitForFrames(2, 3000);
    // An open of the FIFO that waits for a writer would hold the link for ever: give it one, so
    // that a failing run still ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    ASSERT_TRUE(sent);
    const auto frames = Frames();
    EXPECT_EQ(frames[1].Command, 801005);
    EXPECT_EQ(frames[1].Seq, 1u);
    EXPECT_EQ(Receiver->Accepted(), 1);
    EXPECT_FALSE(Receiver->PeerClosed(0));
}

// Wherever the workers are blocked, destruction wakes them at once: it never waits out a
// connect, a frame stall or a write time-out.
TEST_F(LinkTest, DestroyedWhileBlockedAnywhereReturnsAtOnce)
{
    const std::string big = TempRoot() + "/big.bin";
    WriteFile(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
    struct Case {
        const char* Name;
        const char* Address;
    } cases[] = {
        {"connecting", "127.0.0.30"},
        {"connected", "127.0.0.31"},
        {"half_read_frame", "127.0.0.32"},
        {"blocked_write", "127.0.0.33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string name = c.Name;
        std::unique_ptr<THangingPort> full;
        if (name == "connecting") {
            full = std::make_unique<THangingPort>(c.Address);
            Dm = new TMainDm(nullptr);
            Dm->SetReceiverAddress(UTF8ToString(c.Address));
            PumpFor(1500);  // the send thread is half-way through its 3 s connect
        } else {
            StartLink(c.Address);
            ASSERT_TRUE(WaitForFrames(1));
            Reply(0);
            if (name == "half_read_frame")
                Receiver->Send({0x00, 0x0C, 0x38, 0xEC, 0, 0});
            if (name == "blocked_write") {
                Receiver->PauseReading(true, 0);
                Dm->QueueRequest(NewRequest(801003, nullptr, new TStringList{UTF8ToString(big)}));
            }
            PumpFor(500);
        }
        const auto start = Clock::now();
        Free(Dm);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        RecordProperty(std::string("destroy_ms_") + c.Name, static_cast<int>(ms));
        // About a millisecond by design (measured in the property above); the bound only
        // catches a destruction that waits for something to time out.
        EXPECT_LT(ms, 1000);
        Receiver.reset();
    }
}

// A receiver gone from the network (switched off, Wi-Fi lost: its packets vanish, nothing is
// reset) while the link is quiet: the link notices within seconds, goes down, tries once more and
// reports that the attempt failed; once the receiver is back, the address connects again.
TEST_F(LinkTest, AReceiverGoneFromTheNetworkIsNoticedAndReported)
{
    TIsolatedNetwork network;
    if (network.Forbidden())
        GTEST_SKIP() << network.Error();
    ASSERT_TRUE(network.Ok()) << network.Error();
    StartLink("127.0.0.1");
    ASSERT_TRUE(WaitForFrames(1));
    Reply(0);
    ASSERT_TRUE(WaitUntil([&] { return Reports.size() == 1; }, 2000));
    ASSERT_TRUE(Reports[0].Connected);

    ASSERT_TRUE(network.Drop({1235})) << "nft could not drop the port";
    const auto dropped = Clock::now();
    const auto since = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count());
    };
    const bool down = WaitUntil([&] { return !Dm->Connected(); }, 20000);
    const int downMs = since();
    const bool reported = WaitUntil([&] { return Reports.size() >= 2; }, 20000);
    const int reportedMs = since();
    RecordProperty("drop_to_link_down_ms", downMs);
    RecordProperty("drop_to_failed_attempt_reported_ms", reportedMs);
    ASSERT_TRUE(down) << "the link still counts itself connected";
    ASSERT_TRUE(reported) << "no report of the attempt after the drop";
    EXPECT_FALSE(Reports[1].Connected);
    EXPECT_LE(reportedMs, 15000);
    // The failed attempt cleared the address: nothing more is tried or reported.
    PumpFor(500);
    EXPECT_EQ(Reports.size(), 2u);
    EXPECT_EQ(Receiver->Accepted(), 1);

    ASSERT_TRUE(network.Lift());
    Dm->SetReceiverAddress(u"127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return Reports.size() == 3; }, 5000));
    EXPECT_TRUE(Reports[2].Connected);
    EXPECT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 2000));
    EXPECT_TRUE(WaitForFrames(1, 3000, 1)) << "no LOGIN on the new connection";
}

// Attachments of 4 GiB or more cannot be counted in FilesLen: a frame that carried them would
// tell the receiver a smaller length and it would read the rest of the file as frames. Such a
// request is dropped like one whose file is missing, and such an answer becomes a failure.
TEST_F(LinkTest, AttachmentsBeyondWhatFilesLenCountsAreNeverSent)
{
    const std::string small = TempRoot() + "/three.bin", huge = TempRoot() + "/huge.bin";
    WriteFile(small, "abc");
    WriteFile(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(1) << 32), 0);
    struct Case {
        const char* Name;
        const char* Address;
    } cases[] = {{"request", "127.0.0.36"}, {"answer", "127.0.0.37"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool request = std::string(c.Name) == "request";
        StartLink(c.Address);
        ASSERT_TRUE(WaitForFrames(1));
        Reply(0);
        std::vector<std::uint8_t> expected;
        if (request) {
            Dm->QueueRequest(NewRequest(801003, nullptr, new TStringList{UTF8ToString(small), UTF8ToString(huge)}));
            Dm->QueueRequest(NewRequest(801005, nullptr, nullptr));
            expected = Frame::RequestHeader(801005, 1, 0, 0);
        } else {
            Dm->RegisterHandler(801011, projection::LoginReq::descriptor(),
                                MakeRecvCallback([huge](google::protobuf::Message*, TStream*,
                                                        google::protobuf::Message**, TStrings** files) {
                                    *files = new TStringList{UTF8ToString(huge)};
                                }));
            projection::STCException failure;
            failure.set_cmd(801011);
            failure.set_type(projection::SYSTEM);
            const std::string body = failure.SerializeAsString();
            expected = Frame::ResponseHeader(801012, 9, Frame::CmdException, static_cast<std::uint32_t>(body.size()), 0);
            expected.insert(expected.end(), body.begin(), body.end());
            Receiver->Send(Frame::RequestHeader(801011, 9, 0, 0));
        }
        const std::size_t want = FirstLogin.size() + expected.size();
        const bool arrived = WaitUntil([&] { return Receiver->ByteCount(0) >= want; }, 3000);
        EXPECT_EQ(Receiver->Accepted(), 1);
        EXPECT_FALSE(Receiver->PeerClosed(0));
        // Stopped before looking, so that a link which does stream the file stops at once.
        Free(Dm);
        Dm = nullptr;
        ASSERT_TRUE(arrived);
        const auto bytes = Receiver->Bytes(0);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(FirstLogin.size()),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(want)),
                  expected);
        Receiver.reset();
    }
}

// Each address set is a new one, the same text included: the connection that stands belongs to
// the one before and is dropped, and the link connects to the address of the moment.
TEST_F(LinkTest, ANewAddressWhileConnectedDropsTheConnectionAndConnectsToIt)
{
    struct Case {
        const char* Name;
        const char* First;
        const char* Second;
    } cases[] = {{"the same text", "127.0.0.50", "127.0.0.50"}, {"another receiver", "127.0.0.51", "127.0.0.52"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Reports.clear();
        StartLink(c.First);
        std::optional<TFakeReceiver> second;
        if (std::string(c.Second) != c.First)
            second.emplace(c.Second);
        TFakeReceiver& next = second ? *second : *Receiver;
        ASSERT_TRUE(WaitForFrames(1));
        Reply(0);
        ASSERT_TRUE(WaitUntil([&] { return Reports.size() == 1; }, 2000));

        Dm->SetReceiverAddress(UTF8ToString(c.Second));
        EXPECT_TRUE(WaitUntil([&] { return Receiver->PeerClosed(0); }, 3000)) << "the old connection stands";
        const int index = second ? 0 : 1;
        ASSERT_TRUE(WaitUntil([&] { return SentFrames(next.Bytes(index)).size() >= 1; }, 3000))
            << "no LOGIN on the new connection";
        EXPECT_EQ(Frame::GetInt32(next.Bytes(index).data()), Frame::CmdLogin);
        ASSERT_TRUE(WaitUntil([&] { return Reports.size() == 2; }, 2000));
        EXPECT_TRUE(Reports[1].Connected);
        EXPECT_EQ(next.Accepted(), index + 1);
        Free(Dm);
        Dm = nullptr;
        Receiver.reset();
    }
}

// The address changes while a connect to a receiver that never answers is under way: when that
// connect gives up, its failure belongs to nobody. It is not reported and empties no address.
TEST_F(LinkTest, AConnectThatEndsAfterTheAddressChangedNeitherReportsNorClears)
{
    struct Case {
        const char* Name;
        const char* Hanging;
        const char* Next;  // empty: the address is cleared
    } cases[] = {{"changed", "127.0.0.53", "127.0.0.54"}, {"cleared", "127.0.0.55", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Reports.clear();
        THangingPort hanging(c.Hanging);
        if (*c.Next)
            Receiver = std::make_unique<TFakeReceiver>(c.Next);
        Dm = new TMainDm(nullptr);
        Dm->OnConnectResult = [this](TObject* Sender, bool Connected) {
            Reports.push_back({Sender, Connected, TThread::IsMainThread()});
        };
        Dm->SetReceiverAddress(UTF8ToString(c.Hanging));
        PumpFor(1500);  // the send thread is in its 3 s connect
        if (*c.Next)
            Dm->SetReceiverAddress(UTF8ToString(c.Next));
        else
            Dm->ClearReceiverAddress();
        PumpFor(3000);  // past the old connect's time-out
        if (*c.Next) {
            ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 1; }, 3000)) << "the new address was lost";
            ASSERT_TRUE(WaitUntil([&] { return !Reports.empty(); }, 2000));
        }
        PumpFor(300);
        if (*c.Next) {
            ASSERT_EQ(Reports.size(), 1u);
            EXPECT_TRUE(Reports[0].Connected);
        } else {
            EXPECT_TRUE(Reports.empty());
        }
        Free(Dm);
        Dm = nullptr;
        Receiver.reset();
    }
}

// A LOGIN belongs to the connection that made it. One made for a connection that goes before
// writing it (a connect that stands only after the address changed, a receiver that drops the
// connection at once) stays off the next connection, which opens with its own.
TEST_F(LinkTest, EachConnectionCarriesOneLoginAsItsFirstFrame)
{
    struct Case {
        const char* Name;
        const char* First;  // where the connection that goes was made
        const char* Next;
    } cases[] = {{"a connect that stands after the address changed", "127.0.0.56", "127.0.0.57"},
                 {"a drop before the LOGIN went out, then the reconnection", "127.0.0.58", "127.0.0.58"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool moved = std::string(c.First) != c.Next;
        std::optional<THangingPort> hanging;
        if (moved)
            hanging.emplace(c.First);
        // It answers every LOGIN, so that a second one would follow the first at once.
        TFrameReceiver next(c.Next);
        Dm = new TMainDm(nullptr);
        Dm->OnConnectResult = [](TObject*, bool) {};
        Dm->SetReceiverAddress(UTF8ToString(c.First));
        if (moved) {
            // The hanging port's own filler waits as well: the link's connect is the second.
            ASSERT_TRUE(WaitUntil([&] { return ConnectsUnderWay(c.First) >= 2; }, 5000));
            PumpFor(300);
            Dm->SetReceiverAddress(UTF8ToString(c.Next));
            // Well before the connect's 3 s: it stands at its handshake's next try.
            hanging->Release();
        } else {
            // Nothing runs the main thread's queue here, so the send thread, which reports the
            // connection before it writes anything, still holds its LOGIN when the receiver drops.
            ASSERT_TRUE(WaitWithoutPumping([&] { return Dm->Connected(); }, 5000));
            // The link's connect can stand before the receiver has taken the connection, and a
            // drop before that would drop nothing.
            WaitWithoutPumping([&] { return next.Accepted() >= 1; }, 5000);
            ASSERT_EQ(next.Accepted(), 1);
            next.Drop();
            ASSERT_TRUE(WaitWithoutPumping([&] { return !Dm->Connected(); }, 5000)) << "the link did not see the drop";
        }
        const int index = moved ? 0 : 1;
        ASSERT_TRUE(WaitUntil([&] { return next.Accepted() > index; }, 8000)) << "no new connection";
        const auto commandsOn = [&](int Connection) {
            std::vector<std::int32_t> commands;
            for (const TFrameReceiver::TFrame& f : next.Frames())
                if (f.Connection == Connection)
                    commands.push_back(f.Command);
            return commands;
        };
        ASSERT_TRUE(WaitUntil([&] { return !commandsOn(index).empty(); }, 5000));
        PumpFor(500);  // a LOGIN after the first one would be there by now
        const std::vector<std::int32_t> commands = commandsOn(index);
        EXPECT_EQ(commands.front(), Frame::CmdLogin);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), Frame::CmdLogin), 1);
        if (!moved) {
            EXPECT_TRUE(commandsOn(0).empty()) << "the dropped connection was written to";
            EXPECT_EQ(next.Accepted(), 2);
        }
        Free(Dm);
        Dm = nullptr;
    }
}
