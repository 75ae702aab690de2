// The whole cast as a user runs it: the real program on an X display with a window manager, real
// key presses and clicks, a receiver stand-in on the control port and an RTSP receiver that takes
// session after session. The advanced code 16E111110 is 127.0.0.1; the other cases use codes of
// loopback addresses of their own, so nothing here ever leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>

#include "E2e.h"
#include "FrameReceiver.h"
#include "HangingPort.h"
#include "IsolatedNetwork.h"
#include "Lumora.h"
#include "RtspRelay.h"

namespace e2e {
namespace {

using TFrame = TFrameReceiver::TFrame;

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// The 28-byte answer to a request 801005 with Seq 7 for which the program has no handler:
// 801006, 7, 101000, 8, 0 and the STCException {cmd 801005, type UNKNOW}.
const std::vector<std::uint8_t> kUnknownRequestAnswer = {
    0x00, 0x0C, 0x38, 0xEE, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x8A, 0x88, 0x00, 0x00,
    0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0xED, 0xF1, 0x30, 0x10, 0x90, 0xBF, 0x05};

class LumoraTest : public DesktopFixture {
protected:
    void SetUp() override
    {
        DesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(LumoraPath().empty()) << "the program was not built";
    }

    void TearDown() override
    {
        // Nothing is printed in normal operation.
        if (FProgram) {
            EXPECT_EQ(FProgram->Output(), "");
        }
        // The window manager outlives whatever the program did to its window.
        if (!IsSkipped()) {
            EXPECT_TRUE(FDesktop.WindowManagerRunning()) << "openbox is gone";
        }
    }

    Lumora& StartProgram(const std::string& Home = "")
    {
        FProgram = std::make_unique<Lumora>(FDesktop);
        std::string error;
        EXPECT_TRUE(FProgram->Start(Home.empty() ? FDesktop.Scratch() + "/home" : Home, &error)) << error;
        return *FProgram;
    }

    RtspRelay& StartRelay(const std::string& Address)
    {
        FRelay = std::make_unique<RtspRelay>();
        std::string error;
        EXPECT_TRUE(FRelay->Start(Address, FDesktop.Scratch(), &error)) << error;
        return *FRelay;
    }

    // Evidence for a failed panel check (called only when one fails): the shot is kept in the
    // test's working directory in the build tree, where it outlives the test but not the build.
    std::string Keep(const std::optional<Image>& Shot, const std::string& Name)
    {
        if (!Shot)
            return "no shot";
        const std::string path = (std::filesystem::current_path() / ("lumora-e2e-" + Name + ".ppm")).string();
        Shot->SavePpm(path);
        return std::string("window shows ") + PanelName(FProgram->Showing(*Shot)) + ", saved " + path;
    }

    // Types the code of Address in the advanced mode and waits for the stream and the success panel.
    void CastTo(const std::string& Code, TFrameReceiver& Receiver, RtspRelay& Relay)
    {
        Lumora& lumora = *FProgram;
        const auto before = lumora.Shot();
        ASSERT_TRUE(before);
        ASSERT_EQ(lumora.Showing(*before), Panel::CodeEntry) << Keep(before, "start");
        ASSERT_TRUE(lumora.EnterAdvancedCode(Code));
        ASSERT_TRUE(Receiver.WaitFrame([](const TFrame& f) { return f.Command == TFrameReceiver::kLogin; }, 5000))
            << "no LOGIN at the receiver";
        ASSERT_TRUE(Relay.WaitPackets(0, 30, Millis(15000))) << "no stream at the RTSP receiver";
        ASSERT_TRUE(lumora.WaitPanel(Panel::Success, Millis(10000))) << Keep(lumora.Shot(), "success");
    }

    // A cast as above, then the window minimises itself and the user brings it back.
    void CastAndRestore(const std::string& Code, TFrameReceiver& Receiver, RtspRelay& Relay)
    {
        ASSERT_NO_FATAL_FAILURE(CastTo(Code, Receiver, Relay));
        ASSERT_TRUE(FProgram->WaitMinimised(Millis(10000)));
        ASSERT_TRUE(FProgram->Restore());
    }

    std::unique_ptr<Lumora> FProgram;
    std::unique_ptr<RtspRelay> FRelay;
};

// 16E111110 from the first key to the idle link: LOGIN Seq 0, the stream at the display's size,
// the success panel, the minimise, the heartbeats, the answer to the receiver's own request, and
// Disconnect ending both connections and showing an empty code.
TEST_F(LumoraTest, CastsTheScreenFromTheCodeAndDisconnects)
{
    TFrameReceiver receiver("127.0.0.1", {true, 3000});
    RtspRelay& relay = StartRelay("127.0.0.1");
    Lumora& lumora = StartProgram();
    ASSERT_NE(lumora.Window(), 0u);
    const auto title = FDesktop.Title(lumora.Window());
    EXPECT_EQ(title.value_or(""), "Lumora投屏");

    const auto start = lumora.Shot();
    ASSERT_TRUE(start);
    ASSERT_EQ(lumora.Showing(*start), Panel::CodeEntry) << Keep(start, "start");
    EXPECT_TRUE(Lumora::CodeEmpty(*start));
    EXPECT_FALSE(Lumora::AdvancedMode(*start));

    // Eight characters show in the code display; the ninth completes the code.
    ASSERT_TRUE(lumora.EnterAdvancedCode("16E11111"));
    const auto typed = lumora.Shot();
    ASSERT_TRUE(typed);
    EXPECT_EQ(lumora.Showing(*typed), Panel::CodeEntry) << Keep(typed, "typed");
    EXPECT_TRUE(Lumora::AdvancedMode(*typed));
    EXPECT_FALSE(Lumora::CodeEmpty(*typed)) << Keep(typed, "typed");
    ASSERT_TRUE(FDesktop.Type("0"));
    const auto lastKey = Clock::now();

    TFrame login;
    ASSERT_TRUE(receiver.WaitFrame([](const TFrame& f) { return f.Command == TFrameReceiver::kLogin; }, 10000, &login));
    EXPECT_EQ(login.Seq, 0u);
    EXPECT_EQ(login.BodyLen, 0u);
    EXPECT_EQ(login.Raw.size(), 16u);
    EXPECT_EQ(login.Connection, 0);
    EXPECT_LT(Seconds(login.Time - lastKey), 3.0) << "LOGIN came late";

    ASSERT_TRUE(relay.WaitPackets(0, 30, Millis(15000))) << "no stream at the RTSP receiver";
    ASSERT_TRUE(lumora.WaitPanel(Panel::Success, Millis(10000))) << Keep(lumora.Shot(), "success");
    ASSERT_TRUE(lumora.WaitMinimised(Millis(10000)));
    // Timed from the relay's own note of the RECORD: the first frame, and the success that the
    // minimise waits 3 s after, can only follow it. A screen grab may see the panel a second or
    // two late on a busy machine, which would eat into the 3 s.
    const auto record = relay.Sessions()[0].RecordAsked;
    ASSERT_NE(record, Clock::time_point()) << "no RECORD went through the relay";
    const double minimisedAfter = Seconds(Clock::now() - record);
    EXPECT_GE(minimisedAfter, 1.5);
    EXPECT_LE(minimisedAfter, 9.0);
    EXPECT_TRUE(lumora.State()->Hidden);
    EXPECT_FALSE(lumora.State()->Viewable);

    // Idle: a heartbeat each time 10 s pass without a frame written, numbered on from the LOGIN.
    TFrame first, second;
    ASSERT_TRUE(receiver.WaitFrame([](const TFrame& f) { return f.Command == TFrameReceiver::kHeartBeat; }, 20000,
                                   &first));
    ASSERT_TRUE(receiver.WaitFrame(
        [&](const TFrame& f) { return f.Command == TFrameReceiver::kHeartBeat && f.Seq != first.Seq; }, 20000,
        &second));
    EXPECT_EQ(first.Seq, 1u);
    EXPECT_EQ(second.Seq, 2u);
    EXPECT_EQ(first.Raw.size(), 16u);
    EXPECT_GE(Seconds(first.Time - login.Time), 9.9);
    EXPECT_LE(Seconds(first.Time - login.Time), 13.0);
    EXPECT_GE(Seconds(second.Time - first.Time), 9.9);
    EXPECT_LE(Seconds(second.Time - first.Time), 13.0);

    // The receiver's own request, for which the program has no handler.
    receiver.SendRequest(801005, 7);
    TFrame answer;
    ASSERT_TRUE(receiver.WaitFrame([](const TFrame& f) { return f.IsResponse(); }, 5000, &answer));
    EXPECT_EQ(answer.Raw, kUnknownRequestAnswer);
    EXPECT_EQ(receiver.Accepted(), 1);
    EXPECT_EQ(relay.SessionCount(), 1);

    // Disconnect, on the restored window.
    ASSERT_TRUE(lumora.Restore());
    ASSERT_EQ(lumora.Showing(), Panel::Success);
    ASSERT_TRUE(lumora.Click(Lumora::kDisconnect));
    EXPECT_TRUE(Eventually([&] { return receiver.PeerClosed(0); }, Millis(5000))) << "control connection still open";
    ASSERT_TRUE(relay.WaitOver(0, Millis(5000))) << "stream still running";
    EXPECT_TRUE(relay.Sessions()[0].Teardown);
    const auto entry = lumora.Shot();
    ASSERT_TRUE(entry);
    EXPECT_EQ(lumora.Showing(*entry), Panel::CodeEntry) << Keep(entry, "after-disconnect");
    EXPECT_TRUE(Lumora::CodeEmpty(*entry)) << Keep(entry, "after-disconnect");

    // What arrived is a stream of the whole display.
    ASSERT_TRUE(relay.BackendEndedCleanly(0, Millis(10000)));
    const auto info = vistrel_peers::ProbeStream(relay.Sessions()[0].File, FDesktop.Scratch());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->codec, "h264");
    EXPECT_EQ(info->width, kScreenWidth);
    EXPECT_EQ(info->height, kScreenHeight);
    EXPECT_GE(info->frames, 30);

    // Nothing reconnects afterwards.
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(receiver.Accepted(), 1);
    EXPECT_EQ(relay.SessionCount(), 1);
    EXPECT_TRUE(lumora.Process().Running());
}

// The receiver drops the control connection while the screen is cast: the program comes back on
// its own, logs in with a later Seq and streams again, and the user sees nothing of it.
TEST_F(LumoraTest, ReconnectsAndStreamsAgainWhenTheReceiverDrops)
{
    const std::string address = "127.0.4.10";
    TFrameReceiver receiver(address);
    RtspRelay& relay = StartRelay(address);
    Lumora& lumora = StartProgram();
    ASSERT_NO_FATAL_FAILURE(CastTo(AdvancedCode(address), receiver, relay));
    ASSERT_TRUE(lumora.WaitMinimised(Millis(10000)));

    receiver.Drop();
    TFrame again;
    ASSERT_TRUE(receiver.WaitFrame(
        [](const TFrame& f) { return f.Command == TFrameReceiver::kLogin && f.Connection == 1; }, 15000, &again))
        << "no second LOGIN";
    EXPECT_GT(again.Seq, 0u);
    ASSERT_TRUE(relay.WaitPackets(1, 30, Millis(15000))) << "the stream did not come back";
    EXPECT_TRUE(relay.WaitOver(0, Millis(5000)));

    // Still minimised, no other window; restored, it shows success.
    std::this_thread::sleep_for(Millis(1000));
    EXPECT_TRUE(lumora.State()->Iconic);
    for (const unsigned long w : FDesktop.WindowsOf(lumora.Pid())) {
        const auto s = FDesktop.State(w);
        EXPECT_FALSE(s && s->Viewable) << "window " << w << " appeared";
    }
    ASSERT_TRUE(lumora.Restore());
    const auto shot = lumora.Shot();
    EXPECT_EQ(lumora.Showing(*shot), Panel::Success) << Keep(shot, "after-reconnect");
    EXPECT_EQ(receiver.Accepted(), 2);
    EXPECT_EQ(relay.SessionCount(), 2);
}

// The receiver goes away while the screen is cast and the program cannot reconnect: the failure
// panel says nothing is cast, and nothing is: the stream ends at once, and OK starts none.
TEST_F(LumoraTest, AFailedReconnectionEndsTheStreamAndOkLeavesItEnded)
{
    const std::string address = "127.0.4.40";
    std::optional<TFrameReceiver> receiver(std::in_place, address);
    RtspRelay& relay = StartRelay(address);
    Lumora& lumora = StartProgram();
    ASSERT_NO_FATAL_FAILURE(CastAndRestore(AdvancedCode(address), *receiver, relay));

    receiver.reset();
    ASSERT_TRUE(lumora.WaitPanel(Panel::Failure, Millis(10000))) << Keep(lumora.Shot(), "failed-reconnection");
    const auto failed = Clock::now();
    ASSERT_TRUE(relay.WaitOver(0, Millis(5000))) << "the stream goes on under the failure panel";
    const double endedAfter = Seconds(relay.Sessions()[0].Ended - failed);
    RecordProperty("StreamEndAfterFailurePanelMs", static_cast<int>(endedAfter * 1000));
    EXPECT_LE(endedAfter, 1.0);

    ASSERT_TRUE(lumora.Click(Lumora::kOk));
    const auto entry = lumora.Shot();
    ASSERT_TRUE(entry);
    EXPECT_EQ(lumora.Showing(*entry), Panel::CodeEntry) << Keep(entry, "after-ok");
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(relay.SessionCount(), 1) << "a stream started after OK";
    EXPECT_EQ(lumora.Showing(), Panel::CodeEntry);
}

// The code of another receiver typed while casting: the cast moves there. The first receiver's
// stream and control connection end, the second gets LOGIN and the stream, and the window says so.
TEST_F(LumoraTest, ANewCodeWhileCastingMovesTheCastToItsReceiver)
{
    TFrameReceiver first("127.0.0.1"), second("127.0.0.2");
    RtspRelay& firstRelay = StartRelay("127.0.0.1");
    RtspRelay secondRelay;
    const std::string secondDir = FDesktop.Scratch() + "/second";
    std::filesystem::create_directories(secondDir);
    std::string error;
    ASSERT_TRUE(secondRelay.Start("127.0.0.2", secondDir, &error, 6)) << error;
    Lumora& lumora = StartProgram();
    ASSERT_NO_FATAL_FAILURE(CastAndRestore("16E111110", first, firstRelay));

    // On the success panel the mode switch is hidden; it was seen on for the first code and
    // nothing has touched it since.
    ASSERT_TRUE(lumora.Focus() && FDesktop.Type("16E111113"));
    const auto lastKey = Clock::now();
    EXPECT_TRUE(firstRelay.WaitOver(0, Millis(5000))) << "the stream to the first receiver goes on";
    EXPECT_TRUE(Eventually([&] { return first.PeerClosed(0); }, Millis(5000)))
        << "the first receiver's control connection stands";
    TFrame login;
    ASSERT_TRUE(second.WaitFrame([](const TFrame& f) { return f.Command == TFrameReceiver::kLogin; }, 10000, &login))
        << "no LOGIN at the second receiver";
    ASSERT_TRUE(secondRelay.WaitPackets(0, 30, Millis(15000))) << "no stream at the second receiver";
    ASSERT_TRUE(lumora.WaitPanel(Panel::Success, Millis(10000))) << Keep(lumora.Shot(), "after-new-code");
    RecordProperty("LastKeyToSecondReceiverFirstPacketMs",
                   static_cast<int>(Seconds(secondRelay.Sessions()[0].Packets[0] - lastKey) * 1000));

    // Nothing goes back to the first receiver.
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(first.Accepted(), 1);
    EXPECT_EQ(firstRelay.SessionCount(), 1);
    EXPECT_EQ(second.Accepted(), 1);
}

// A network of the case's own, made before the desktop starts, so that the receiver stand-ins,
// the program and its display all live where the receiver's packets can be dropped.
class VanishingReceiverTest : public LumoraTest {
protected:
    TIsolatedNetwork FNetwork;
};

// The receiver is switched off, or the Wi-Fi link goes away, while a still desktop is cast: every
// packet to and from both its ports is lost and nothing is reset. The window does not go on
// claiming success: it shows the failure panel within seconds.
TEST_F(VanishingReceiverTest, ShowsTheFailurePanelWhenTheReceiverVanishes)
{
    if (FNetwork.Forbidden())
        GTEST_SKIP() << FNetwork.Error();
    ASSERT_TRUE(FNetwork.Ok()) << FNetwork.Error();
    const std::string address = "127.0.0.1";
    TFrameReceiver receiver(address);
    RtspRelay& relay = StartRelay(address);
    Lumora& lumora = StartProgram();
    ASSERT_NO_FATAL_FAILURE(CastAndRestore(AdvancedCode(address), receiver, relay));
    const auto before = lumora.Shot();
    ASSERT_EQ(lumora.Showing(*before), Panel::Success) << Keep(before, "before-vanishing");

    ASSERT_TRUE(FNetwork.Drop({1235, 5000})) << "nft could not drop the ports";
    const auto dropped = Clock::now();
    const bool failed = lumora.WaitPanel(Panel::Failure, Millis(20000));
    const double seconds = Seconds(Clock::now() - dropped);
    RecordProperty("drop_to_failure_panel_ms", static_cast<int>(seconds * 1000));
    ASSERT_TRUE(failed) << Keep(lumora.Shot(), "after-vanishing");
    EXPECT_LE(seconds, 15.0);
}

// Cancel on the connecting panel returns to an empty code entry.
TEST_F(LumoraTest, CancelWhileConnectingReturnsToCodeEntry)
{
    const std::string address = "127.0.4.20";
    THangingPort port(address);
    Lumora& lumora = StartProgram();
    const std::string code = AdvancedCode(address);
    // The click counts only if it came before the program gave up its 3 s connect, which cannot
    // start before the last key (a little less, as the window takes the click some time after it
    // came): later, it may have pressed OK on the failure panel, which sits where Cancel does.
    // Either button leaves code entry, so a machine too busy to see the panel and click in time
    // types the code again.
    bool inTime = false;
    for (int tries = 0; tries < 3 && !inTime; ++tries) {
        ASSERT_TRUE(lumora.EnterAdvancedCode(code.substr(0, code.size() - 1)));
        const auto beforeLastKey = Clock::now();
        ASSERT_TRUE(FDesktop.Type(code.substr(code.size() - 1)));
        const bool seen = lumora.WaitPanel(Panel::Connecting, Millis(2500));
        ASSERT_TRUE(lumora.Click(Lumora::kCancel));
        inTime = seen && Seconds(Clock::now() - beforeLastKey) < 2.8;
        if (!inTime) {
            ASSERT_TRUE(lumora.WaitPanel(Panel::CodeEntry, Millis(10000))) << Keep(lumora.Shot(), "late-click");
        }
    }
    ASSERT_TRUE(inTime) << "three times the connecting panel was not seen, or Cancel not clicked, within 2.8 s of "
                           "the last key";
    const auto entry = lumora.Shot();
    ASSERT_TRUE(entry);
    EXPECT_EQ(lumora.Showing(*entry), Panel::CodeEntry) << Keep(entry, "after-cancel");
    EXPECT_TRUE(Lumora::CodeEmpty(*entry));
}

// Nothing listens on the control port: the failure panel with its text; OK returns to code entry.
TEST_F(LumoraTest, FailsWhenNothingListensAndOkReturnsToCodeEntry)
{
    const std::string address = "127.0.4.30";
    Lumora& lumora = StartProgram();
    ASSERT_TRUE(lumora.EnterAdvancedCode(AdvancedCode(address)));
    ASSERT_TRUE(lumora.WaitPanel(Panel::Failure, Millis(10000))) << Keep(lumora.Shot(), "failure");
    ASSERT_TRUE(lumora.Click(Lumora::kOk));
    const auto entry = lumora.Shot();
    ASSERT_TRUE(entry);
    EXPECT_EQ(lumora.Showing(*entry), Panel::CodeEntry) << Keep(entry, "after-ok");
    EXPECT_TRUE(Lumora::CodeEmpty(*entry));
}

TEST_F(LumoraTest, SecondInstanceExitsAtOnce)
{
    Lumora& first = StartProgram();
    Lumora second(FDesktop);
    std::string error;
    const auto started = Clock::now();
    ASSERT_TRUE(second.Launch(FDesktop.Scratch() + "/home", &error)) << error;
    const auto status = second.Process().WaitExit(Millis(5000));
    ASSERT_TRUE(status) << "the second instance is still running";
    EXPECT_LT(Seconds(Clock::now() - started), 5.0);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(second.Output(), "");
    EXPECT_TRUE(first.Process().Running());
    const auto s = first.State();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Viewable);
}

// The program has ended the way its close button ends it: by itself, with 0, within Timeout; the
// stream ended with its TEARDOWN and the control connection closed. After names what ended it.
void ExpectEndedAsTheCloseButtonEndsIt(Lumora& Program, RtspRelay& Relay, TFrameReceiver& Receiver,
                                       const std::string& After, Millis Timeout)
{
    const auto status = Program.Process().WaitExit(Timeout);
    ASSERT_TRUE(status) << "still running after " << After;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(Relay.WaitOver(0, Millis(5000)));
    EXPECT_TRUE(Relay.Sessions()[0].Teardown) << "the stream was cut, not ended";
    EXPECT_TRUE(Eventually([&] { return Receiver.PeerClosed(0); }, Millis(5000))) << "control connection still open";
}

// The close button while casting: sharing and the control link end, and so does the process, with 0
// and nothing left behind.
TEST_F(LumoraTest, CloseButtonEndsSharingAndTheProcess)
{
    // Whatever the program leaves running when it ends becomes this process's child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string address = "127.0.4.40";
    TFrameReceiver receiver(address);
    RtspRelay& relay = StartRelay(address);
    Lumora& lumora = StartProgram();
    ASSERT_NO_FATAL_FAILURE(CastAndRestore(AdvancedCode(address), receiver, relay));
    EXPECT_TRUE(ChildrenOf(lumora.Pid()).empty());
    const auto before = ChildrenOf(getpid());

    ASSERT_TRUE(lumora.Click(Lumora::kClose));
    ASSERT_NO_FATAL_FAILURE(ExpectEndedAsTheCloseButtonEndsIt(lumora, relay, receiver, "the close button", Millis(5000)));

    std::set<pid_t> known(before.begin(), before.end());
    known.erase(lumora.Pid());
    std::this_thread::sleep_for(Millis(300));
    for (const pid_t p : ChildrenOf(getpid()))
        EXPECT_TRUE(known.count(p)) << "process " << p << " was left behind";
    EXPECT_TRUE(FDesktop.WindowsOf(lumora.Pid()).empty());
}

// The folders named <Prefix>XXXXXX in Directory: those that a run made for itself.
std::vector<std::string> RunFolders(const std::string& Directory, const std::string& Prefix)
{
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(Directory, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == Prefix.size() + 6 && name.compare(0, Prefix.size(), Prefix) == 0)
            found.push_back(name);
    }
    return found;
}

// A desktop session ends its programs with SIGTERM, a terminal with SIGINT or SIGHUP. Any of them
// while casting ends the program as its close button does: TEARDOWN at the RTSP receiver, the
// control connection closed, exit status 0 and the folder that the run made for itself gone. A
// second SIGTERM, once the first has stopped the stream, leaves the rest of that ending as it is.
TEST_F(LumoraTest, TerminationSignalsEndTheProgramAsTheCloseButtonDoes)
{
    struct Case {
        const char* Name;
        std::string Address;
        int Signal;
        bool AgainWhileEnding;
    };
    // 127.0.0.1 is the code 16E111110.
    const Case cases[] = {
        {"SIGTERM", "127.0.0.1", SIGTERM, false},
        {"SIGINT", "127.0.4.51", SIGINT, false},
        {"SIGHUP", "127.0.4.52", SIGHUP, false},
        {"SIGTERM, again while ending", "127.0.4.53", SIGTERM, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ++row;
        TFrameReceiver receiver(c.Address);
        RtspRelay relay;
        const std::string dir = FDesktop.Scratch() + "/signal-" + std::to_string(row);
        std::filesystem::create_directories(dir + "/home/tmp/KivWin");
        // A folder for received files that others may write to is not used: the run takes one of
        // its own beside it, which only its ending removes.
        ASSERT_EQ(::chmod((dir + "/home/tmp/KivWin").c_str(), 0777), 0);
        std::string error;
        ASSERT_TRUE(relay.Start(c.Address, dir, &error, 10 + row)) << error;
        Lumora& lumora = StartProgram(dir + "/home");
        ASSERT_EQ(RunFolders(dir + "/home/tmp", "KivWin-").size(), 1u) << "the run made no folder of its own";
        ASSERT_NO_FATAL_FAILURE(CastTo(AdvancedCode(c.Address), receiver, relay));

        ASSERT_EQ(::kill(lumora.Pid(), c.Signal), 0);
        if (c.AgainWhileEnding) {
            // The stream has ended: the program has taken the first signal and is on its way out.
            ASSERT_TRUE(relay.WaitOver(0, Millis(5000))) << "the first signal did not stop the stream";
            ASSERT_EQ(::kill(lumora.Pid(), SIGTERM), 0);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectEndedAsTheCloseButtonEndsIt(lumora, relay, receiver, "the signal", Millis(10000)));
        EXPECT_EQ(RunFolders(dir + "/home/tmp", "KivWin-"), std::vector<std::string>{}) << "left behind";
        EXPECT_EQ(lumora.Output(), "");
    }
}

}  // namespace
}  // namespace e2e
