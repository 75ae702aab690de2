// The desktop-sharing library against real peers on loopback: Xvfb as the display, ffmpeg
// listening for RTSP as the receiver, and sockets that play dead, silent or refusing receivers.
#include "IsolatedNetwork.h"
#include "Peers.h"
#include "Vistrel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace vistrel_peers;
using Clock = std::chrono::steady_clock;

namespace {

// Generous bounds: the suite also runs under sanitizers on a loaded two-core machine.
constexpr Millis kStreamingReported(20000);
constexpr Millis kFailureReported(15000);
constexpr Millis kListenerEnds(15000);
constexpr Millis kStreamFor(3500);
// Well short of the 3 s connect and reply bounds that a stop must not wait out; a stop that comes
// while a busy machine still opens the display and the encoder waits for them first.
constexpr Millis kStopDuringConnect(2000);
// ffmpeg's listener fails on a session that ends before it has seen frames to probe.
constexpr Millis kSomeFrames(1000);

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The statuses the library reported, in order. The callback has no context argument, hence one
// recorder for the process.
class Statuses {
public:
    static void Callback(int status)
    {
        {
            std::lock_guard<std::mutex> guard(Instance().lock_);
            Instance().seen_.push_back(status);
        }
        Instance().changed_.notify_all();
        if (auto hook = Instance().hook_.load())
            hook(status);
    }

    static Statuses& Instance()
    {
        static Statuses statuses;
        return statuses;
    }

    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
        hook_ = nullptr;
    }

    // Runs on the library's thread after each status is recorded.
    void SetHook(void (*hook)(int)) { hook_ = hook; }

    std::vector<int> All()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

    // The count-th status (1-based), once it has arrived within timeout.
    std::optional<int> WaitForNth(size_t count, Millis timeout)
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, timeout, [&] { return seen_.size() >= count; }))
            return std::nullopt;
        return seen_[count - 1];
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> seen_;
    std::atomic<void (*)(int)> hook_{nullptr};
};

Statuses& statuses = Statuses::Instance();

// Sends this process's stdout and stderr to a file while it lives.
class StdioCapture {
public:
    explicit StdioCapture(const std::string& path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~StdioCapture()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
    }

private:
    int savedOut_;
    int savedErr_;
};

class VistrelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(temp_.Path().empty());
        statuses.Reset();
        if (const char* display = std::getenv("DISPLAY"))
            savedDisplay_ = display;
    }

    void TearDown() override
    {
        VistrelStop();
        VistrelExit();
        if (savedDisplay_)
            setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

    // A white root window, so that a captured frame can be told from a blank or garbled one.
    void StartDisplay(const std::string& screen = "640x480x24")
    {
        std::string error;
        ASSERT_TRUE(display_.Start(screen, temp_.File("xvfb.log"), &error, {"-wr"})) << error;
        setenv("DISPLAY", display_.Display().c_str(), 1);
    }

    void StartListener(RtspListener& listener, const std::string& name, std::string* address = nullptr)
    {
        const std::string at = NextLoopbackAddress();
        if (address)
            *address = at;
        std::string error;
        ASSERT_TRUE(listener.Start(at, temp_.File(name + ".mkv"), temp_.File(name + ".log"), &error)) << error;
    }

    std::string ListenerLog(const std::string& name) { return ReadText(temp_.File(name + ".log")); }

    // A white display streaming to a listener of its own (name "out"), a few frames in.
    void StartStreaming(RtspListener& listener)
    {
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));
        VistrelInit();
        VistrelStart(listener.Url().c_str(), &Statuses::Callback);
        ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
            << ListenerLog("out");
        std::this_thread::sleep_for(kSomeFrames);
    }

    TempDir temp_;
    XServer display_;
    std::optional<std::string> savedDisplay_;
};

// ---------------------------------------------------------------------------------------------

struct Screen {
    const char* xvfbScreen;
    int width;
    int height;
};

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.xvfbScreen; }

class StreamsTheDisplay : public VistrelTest, public ::testing::WithParamInterface<Screen> {};

TEST_P(StreamsTheDisplay, ReceiverGetsDecodableH264AndTeardown)
{
    const Screen screen = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartDisplay(screen.xvfbScreen));
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));

    std::optional<int> first;
    const int callersLevel = av_log_get_level();
    {
        // The library must print nothing, FFmpeg's and x264's chatter included, and leave the
        // log of the program hosting it as it was: its level, and its own messages printed.
        StdioCapture quiet(temp_.File("stdio.txt"));
        VistrelInit();
        VistrelStart(listener.Url().c_str(), &Statuses::Callback);
        first = statuses.WaitForNth(1, kStreamingReported);
        av_log(nullptr, AV_LOG_ERROR, "the caller's own message\n");
        if (first == VISTREL_STATUS_STREAMING)
            std::this_thread::sleep_for(kStreamFor);
        VistrelStop();
    }
    ASSERT_EQ(first, std::optional<int>(VISTREL_STATUS_STREAMING)) << ListenerLog("out");
    EXPECT_EQ(statuses.All(), std::vector<int>{VISTREL_STATUS_STREAMING});
    EXPECT_EQ(ReadText(temp_.File("stdio.txt")), "the caller's own message\n");
    EXPECT_EQ(av_log_get_level(), callersLevel);
    EXPECT_TRUE(listener.EndsCleanly(kListenerEnds)) << "no TEARDOWN seen: " << ListenerLog("out");

    const auto info = ProbeStream(temp_.File("out.mkv"), temp_.Path());
    ASSERT_TRUE(info.has_value()) << ListenerLog("out");
    EXPECT_EQ(info->codec, "h264");
    EXPECT_EQ(info->width, screen.width);
    EXPECT_EQ(info->height, screen.height);
    EXPECT_GE(info->seconds, 2.0);
    EXPECT_GE(info->frames, 20);

    const auto keyframes = KeyframeTimes(temp_.File("out.mkv"), temp_.Path());
    ASSERT_TRUE(keyframes.has_value());
    ASSERT_GE(keyframes->size(), 2u) << "3.5 s of stream needs a second keyframe";
    // A keyframe every 2 s of capture time: the first frame grabbed after that is one, and a busy
    // machine may grab none for a few tenths of a second around it.
    for (size_t i = 1; i < keyframes->size(); ++i)
        EXPECT_LE((*keyframes)[i] - (*keyframes)[i - 1], 2.5) << "keyframe " << i;

    const auto luma = MeanLuma(temp_.File("out.mkv"), temp_.Path());
    ASSERT_TRUE(luma.has_value());
    EXPECT_GT(*luma, 200.0) << "the white root window did not come through";
}

INSTANTIATE_TEST_SUITE_P(Screens, StreamsTheDisplay,
                         ::testing::Values(Screen{"640x480x24", 640, 480},
                                           // Odd sizes are cropped to even ones for 4:2:0.
                                           Screen{"641x481x24", 640, 480}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    (info.index ? "_FromOdd" : "");
                         });

// ---------------------------------------------------------------------------------------------

enum class Receiver { None, Unanswering, Silent, Forbidding, HangingUp };

struct ConnectCase {
    const char* name;
    Receiver receiver;
    int expected;
};

void PrintTo(const ConnectCase& which, std::ostream* out) { *out << which.name; }

class ConnectFails : public VistrelTest, public ::testing::WithParamInterface<ConnectCase> {
protected:
    // Sets up the kind of receiver the case needs at a fresh address; returns its URL.
    std::string Prepare(Receiver receiver)
    {
        const std::string address = NextLoopbackAddress();
        bool listening = true;
        switch (receiver) {
        case Receiver::None:
            break;
        case Receiver::Unanswering:
            listening = unanswering_.Listen(address);
            break;
        case Receiver::Silent:
            listening = silent_.Listen(address);
            break;
        case Receiver::Forbidding:
            listening = refusing_.Listen(address, RefusingReceiver::Mode::Forbidden);
            break;
        case Receiver::HangingUp:
            listening = refusing_.Listen(address, RefusingReceiver::Mode::Hangup);
            break;
        }
        EXPECT_TRUE(listening) << address;
        return RtspUrl(address);
    }

    UnansweringAddress unanswering_;
    SilentReceiver silent_;
    RefusingReceiver refusing_;
};

TEST_P(ConnectFails, ReportsTheFailureWithinTheTimeout)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    const std::string url = Prepare(GetParam().receiver);
    VistrelInit();
    const auto started = Clock::now();
    VistrelStart(url.c_str(), &Statuses::Callback);
    const auto status = statuses.WaitForNth(1, kFailureReported);
    ASSERT_TRUE(status.has_value()) << "no status within " << kFailureReported.count() << " ms";
    EXPECT_EQ(*status, GetParam().expected);
    EXPECT_LT(Clock::now() - started, kFailureReported);
    VistrelStop();
    EXPECT_EQ(statuses.All().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, ConnectFails,
    ::testing::Values(ConnectCase{"NothingListens", Receiver::None, VISTREL_ERROR_RECEIVER_UNREACHABLE},
                      ConnectCase{"AddressDoesNotAnswer", Receiver::Unanswering,
                                  VISTREL_ERROR_RECEIVER_UNREACHABLE},
                      ConnectCase{"ReceiverNeverReplies", Receiver::Silent, VISTREL_ERROR_SESSION_REFUSED},
                      ConnectCase{"ReceiverForbids", Receiver::Forbidding, VISTREL_ERROR_SESSION_REFUSED},
                      ConnectCase{"ReceiverHangsUp", Receiver::HangingUp, VISTREL_ERROR_SESSION_REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

class StopWhileConnecting : public ConnectFails {};

TEST_P(StopWhileConnecting, ReturnsPromptlyAndReportsNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    const std::string url = Prepare(GetParam().receiver);
    VistrelInit();
    VistrelStart(url.c_str(), &Statuses::Callback);
    // Long enough for display and encoder to open and the connect to be under way.
    std::this_thread::sleep_for(Millis(500));
    const auto stopping = Clock::now();
    VistrelStop();
    EXPECT_LT(Clock::now() - stopping, kStopDuringConnect);
    std::this_thread::sleep_for(Millis(500));
    EXPECT_TRUE(statuses.All().empty()) << "status " << statuses.All().front();
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, StopWhileConnecting,
    ::testing::Values(ConnectCase{"AddressDoesNotAnswer", Receiver::Unanswering, 0},
                      ConnectCase{"ReceiverNeverReplies", Receiver::Silent, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

struct AddressCase {
    const char* name;
    const char* url;
};

void PrintTo(const AddressCase& which, std::ostream* out) { *out << which.name; }

class RejectsAddress : public VistrelTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(RejectsAddress, ReportsBadAddress)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    VistrelInit();
    VistrelStart(GetParam().url, &Statuses::Callback);
    EXPECT_EQ(statuses.WaitForNth(1, kFailureReported), std::optional<int>(VISTREL_ERROR_BAD_ADDRESS));
}

INSTANTIATE_TEST_SUITE_P(Addresses, RejectsAddress,
                         ::testing::Values(AddressCase{"Null", nullptr}, AddressCase{"Empty", ""},
                                           AddressCase{"SchemeOnly", "rtsp://"},
                                           AddressCase{"NotRtsp", "http://127.0.0.1:5000/live/test"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

std::string UnusedDisplay()
{
    struct stat info;
    for (int number = 4242; number < 4342; ++number) {
        const std::string n = std::to_string(number);
        if (stat(("/tmp/.X11-unix/X" + n).c_str(), &info) != 0 && stat(("/tmp/.X" + n + "-lock").c_str(), &info) != 0)
            return ":" + n;
    }
    return ":4342";
}

enum class DisplayCase { Unset, Empty, Missing };

std::string DisplayCaseName(DisplayCase which)
{
    switch (which) {
    case DisplayCase::Unset:
        return "Unset";
    case DisplayCase::Empty:
        return "Empty";
    case DisplayCase::Missing:
        return "Missing";
    }
    return "";
}

void PrintTo(DisplayCase which, std::ostream* out) { *out << DisplayCaseName(which); }

class WithoutDisplay : public VistrelTest, public ::testing::WithParamInterface<DisplayCase> {};

// The display is opened before the network: a receiver would otherwise see a session that
// cannot carry anything, and the status would say "unreachable" instead of naming the cause.
TEST_P(WithoutDisplay, ReportsNoDisplay)
{
    switch (GetParam()) {
    case DisplayCase::Unset:
        unsetenv("DISPLAY");
        break;
    case DisplayCase::Empty:
        setenv("DISPLAY", "", 1);
        break;
    case DisplayCase::Missing:
        setenv("DISPLAY", UnusedDisplay().c_str(), 1);
        break;
    }
    VistrelInit();
    VistrelStart(RtspUrl(NextLoopbackAddress()).c_str(), &Statuses::Callback);
    EXPECT_EQ(statuses.WaitForNth(1, kFailureReported), std::optional<int>(VISTREL_ERROR_NO_DISPLAY));
    VistrelStop();
    EXPECT_EQ(statuses.All().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Displays, WithoutDisplay,
                         ::testing::Values(DisplayCase::Unset, DisplayCase::Empty, DisplayCase::Missing),
                         [](const auto& info) { return DisplayCaseName(info.param); });

// ---------------------------------------------------------------------------------------------

TEST_F(VistrelTest, CallsInAnyOrderAreHarmless)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    VistrelStop();
    VistrelExit();
    VistrelStop();
    VistrelExit();
    VistrelInit();
    VistrelInit();
    VistrelStop();
    VistrelExit();
    VistrelExit();

    UnansweringAddress unanswering;
    const std::string address = NextLoopbackAddress();
    ASSERT_TRUE(unanswering.Listen(address));
    const std::string url = RtspUrl(address);
    // After Exit and without a callback.
    VistrelStart(url.c_str(), nullptr);
    VistrelStop();
    for (int i = 0; i < 5; ++i) {
        VistrelStart(url.c_str(), &Statuses::Callback);
        VistrelStart(url.c_str(), &Statuses::Callback);
        VistrelStop();
        VistrelStop();
    }
    EXPECT_TRUE(statuses.All().empty());

    // Exit ends a stream still connecting just as Stop does.
    VistrelInit();
    VistrelStart(url.c_str(), &Statuses::Callback);
    const auto exiting = Clock::now();
    VistrelExit();
    EXPECT_LT(Clock::now() - exiting, kStopDuringConnect);
    EXPECT_TRUE(statuses.All().empty());
}

TEST_F(VistrelTest, StartStopStartStopAndStartReplacingAStream)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    RtspListener first, second, replaced, replacing;
    ASSERT_NO_FATAL_FAILURE(StartListener(first, "first"));
    ASSERT_NO_FATAL_FAILURE(StartListener(second, "second"));
    ASSERT_NO_FATAL_FAILURE(StartListener(replaced, "replaced"));
    ASSERT_NO_FATAL_FAILURE(StartListener(replacing, "replacing"));

    // No VistrelInit: the library must work without it.
    VistrelStart(first.Url().c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("first");
    std::this_thread::sleep_for(kSomeFrames);
    VistrelStop();
    EXPECT_TRUE(first.EndsCleanly(kListenerEnds)) << ListenerLog("first");

    VistrelStart(second.Url().c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(2, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("second");
    std::this_thread::sleep_for(kSomeFrames);
    VistrelStop();
    EXPECT_TRUE(second.EndsCleanly(kListenerEnds)) << ListenerLog("second");
    const auto info = ProbeStream(temp_.File("second.mkv"), temp_.Path());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->codec, "h264");
    EXPECT_GT(info->frames, 0);

    VistrelStart(replaced.Url().c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(3, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("replaced");
    std::this_thread::sleep_for(kSomeFrames);
    VistrelStart(replacing.Url().c_str(), &Statuses::Callback);
    EXPECT_TRUE(replaced.EndsCleanly(kListenerEnds)) << "the old stream was not torn down";
    ASSERT_EQ(statuses.WaitForNth(4, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("replacing");
    std::this_thread::sleep_for(kSomeFrames);
    VistrelStop();
    EXPECT_TRUE(replacing.EndsCleanly(kListenerEnds)) << ListenerLog("replacing");
    EXPECT_EQ(statuses.All(), std::vector<int>(4, VISTREL_STATUS_STREAMING));
}

// ---------------------------------------------------------------------------------------------

enum class Loss { Receiver, Display };

std::string LossName(Loss loss) { return loss == Loss::Receiver ? "Receiver" : "Display"; }

void PrintTo(Loss loss, std::ostream* out) { *out << LossName(loss); }

class LosesAPeer : public VistrelTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(LosesAPeer, ReportsTheLossOnce)
{
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartStreaming(listener));

    if (GetParam() == Loss::Receiver) {
        listener.Process().Signal(SIGKILL);
        EXPECT_EQ(statuses.WaitForNth(2, kFailureReported), std::optional<int>(VISTREL_ERROR_STREAM_LOST));
    } else {
        display_.Kill();
        EXPECT_EQ(statuses.WaitForNth(2, kFailureReported), std::optional<int>(VISTREL_ERROR_CAPTURE_LOST));
        // The session is still ended properly towards the receiver.
        EXPECT_TRUE(listener.EndsCleanly(kListenerEnds)) << ListenerLog("out");
    }
    VistrelStop();
    EXPECT_EQ(statuses.All().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Peers, LosesAPeer, ::testing::Values(Loss::Receiver, Loss::Display),
                         [](const auto& info) { return LossName(info.param); });

// A receiver gone from the network (switched off, Wi-Fi lost: its packets vanish, nothing is
// reset) while a still display streams a few KB/s, far too little to fill the send buffer for a
// minute: the loss is still reported once within seconds, and a stop after it is prompt.
TEST_F(VistrelTest, AReceiverGoneFromTheNetworkIsReportedLost)
{
    TIsolatedNetwork network;
    if (network.Forbidden())
        GTEST_SKIP() << network.Error();
    ASSERT_TRUE(network.Ok()) << network.Error();
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartStreaming(listener));

    ASSERT_TRUE(network.Drop({kRtspPort})) << "nft could not drop the port";
    const auto dropped = Clock::now();
    const auto lost = statuses.WaitForNth(2, Millis(20000));
    const auto lostMs = std::chrono::duration_cast<Millis>(Clock::now() - dropped).count();
    RecordProperty("drop_to_stream_lost_ms", static_cast<int>(lostMs));
    EXPECT_EQ(lost, std::optional<int>(VISTREL_ERROR_STREAM_LOST));
    EXPECT_LE(lostMs, 12000);

    const auto stopping = Clock::now();
    VistrelStop();
    const auto stopMs = std::chrono::duration_cast<Millis>(Clock::now() - stopping).count();
    RecordProperty("stop_after_loss_ms", static_cast<int>(stopMs));
    EXPECT_LE(stopMs, 1000);
    EXPECT_EQ(statuses.All().size(), 2u);
}

// ---------------------------------------------------------------------------------------------

// The status callback runs on the library's thread; the program may call back in from it.
std::string gRetryUrl;

void StopOnStreaming(int status)
{
    if (status == VISTREL_STATUS_STREAMING)
        VistrelStop();
}

void RetryOnFailure(int status)
{
    if (status < 0)
        VistrelStart(gRetryUrl.c_str(), &Statuses::Callback);
}

TEST_F(VistrelTest, CallbackMayStopTheStream)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));
    statuses.SetHook(&StopOnStreaming);
    VistrelInit();
    VistrelStart(listener.Url().c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("out");
    // Stopped before any frame went out, so ffmpeg ends with an error of its own; that it ends
    // at all shows the session was closed.
    EXPECT_TRUE(listener.Process().WaitExit(kListenerEnds).has_value())
        << "stopping from the callback did not end the stream";
    VistrelStop();
    EXPECT_EQ(statuses.All(), std::vector<int>{VISTREL_STATUS_STREAMING});
}

TEST_F(VistrelTest, CallbackMayStartAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));
    gRetryUrl = listener.Url();
    statuses.SetHook(&RetryOnFailure);
    VistrelInit();
    VistrelStart(RtspUrl(NextLoopbackAddress()).c_str(), &Statuses::Callback);
    EXPECT_EQ(statuses.WaitForNth(1, kFailureReported), std::optional<int>(VISTREL_ERROR_RECEIVER_UNREACHABLE));
    EXPECT_EQ(statuses.WaitForNth(2, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("out");
    std::this_thread::sleep_for(kSomeFrames);
    VistrelStop();
    EXPECT_TRUE(listener.EndsCleanly(kListenerEnds)) << ListenerLog("out");
    EXPECT_EQ(statuses.All().size(), 2u);
}

// ---------------------------------------------------------------------------------------------

// A receiver that stops reading (frozen, or its network gone without a reset) must not look like
// a stream that goes on: the library gives up about 3 s after its writes stop moving.
constexpr Millis kFrozenFor(30000);
constexpr Millis kBlockedWithin(20000);
constexpr Millis kStopBound(1000);

enum class WhileFrozen { WaitForLoss, Stop };

std::string WhileFrozenName(WhileFrozen which) { return which == WhileFrozen::WaitForLoss ? "LossReported" : "Stop"; }

void PrintTo(WhileFrozen which, std::ostream* out) { *out << WhileFrozenName(which); }

class FrozenReceiver : public VistrelTest, public ::testing::WithParamInterface<WhileFrozen> {};

TEST_P(FrozenReceiver, NeverLooksLikeAStreamAndNeverCutsAFrame)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    NoisePainter noise;
    ASSERT_TRUE(noise.Start(display_.Display()));
    RtspListener listener;
    std::string address;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out", &address));
    VistrelInit();
    VistrelStart(listener.Url().c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("out");
    std::this_thread::sleep_for(kSomeFrames);

    listener.Process().Signal(SIGSTOP);
    const auto frozen = Clock::now();
    Clock::time_point movedAfter;
    ASSERT_TRUE(WaitSenderBlocked(address, kBlockedWithin, &movedAfter)) << "the sender's writes never blocked";
    const auto blocked = Clock::now();
    if (GetParam() == WhileFrozen::WaitForLoss) {
        EXPECT_EQ(statuses.WaitForNth(2, kFrozenFor - std::chrono::duration_cast<Millis>(blocked - frozen)),
                  std::optional<int>(VISTREL_ERROR_STREAM_LOST));
        const auto lost = Clock::now();
        // The bound is 3 s from the library's last write, which moved the queue after movedAfter.
        // Blocked is seen half a second after that at best, and later on a busy machine.
        EXPECT_GE(lost - movedAfter, Millis(1500));
        EXPECT_LE(lost - movedAfter, Millis(10000));
    }
    const auto stopping = Clock::now();
    VistrelStop();
    EXPECT_LT(Clock::now() - stopping, kStopBound);
    const std::vector<int> expected = GetParam() == WhileFrozen::WaitForLoss
                                          ? std::vector<int>{VISTREL_STATUS_STREAMING, VISTREL_ERROR_STREAM_LOST}
                                          : std::vector<int>{VISTREL_STATUS_STREAMING};
    EXPECT_EQ(statuses.All(), expected);

    // Thawed, the receiver reads what the connection still held and ends. Everything it got
    // decodes; only the very last frame may be cut short by the end of the connection.
    listener.Process().Signal(SIGCONT);
    ASSERT_TRUE(listener.Process().WaitExit(kListenerEnds).has_value()) << ListenerLog("out");
    const auto errors = DecodeErrorsBeforeLastFrame(temp_.File("out.mkv"), temp_.Path());
    ASSERT_TRUE(errors.has_value()) << ListenerLog("out");
    EXPECT_EQ(*errors, "");
}

INSTANTIATE_TEST_SUITE_P(Receiver, FrozenReceiver, ::testing::Values(WhileFrozen::WaitForLoss, WhileFrozen::Stop),
                         [](const auto& info) { return WhileFrozenName(info.param); });

// ---------------------------------------------------------------------------------------------

// An X server that hangs rather than dies holds the capture inside xcb; the stream must still
// report it and Stop must still return.
enum class Hang { WhileStreaming, BeforeStart, StopDuringHang };

std::string HangName(Hang hang)
{
    switch (hang) {
    case Hang::WhileStreaming:
        return "WhileStreaming";
    case Hang::BeforeStart:
        return "BeforeStart";
    case Hang::StopDuringHang:
        return "StopDuringHang";
    }
    return "";
}

void PrintTo(Hang hang, std::ostream* out) { *out << HangName(hang); }

class HangingDisplay : public VistrelTest, public ::testing::WithParamInterface<Hang> {
protected:
    void TearDown() override
    {
        // Lets a capture thread left in xcb come out and end.
        display_.Signal(SIGCONT);
        VistrelTest::TearDown();
    }
};

TEST_P(HangingDisplay, IsReportedAndStopReturns)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));
    VistrelInit();
    std::vector<int> expected;
    if (GetParam() == Hang::BeforeStart) {
        display_.Signal(SIGSTOP);
        VistrelStart(listener.Url().c_str(), &Statuses::Callback);
    } else {
        VistrelStart(listener.Url().c_str(), &Statuses::Callback);
        ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
            << ListenerLog("out");
        expected.push_back(VISTREL_STATUS_STREAMING);
        std::this_thread::sleep_for(kSomeFrames);
        display_.Signal(SIGSTOP);
    }
    if (GetParam() == Hang::StopDuringHang) {
        std::this_thread::sleep_for(Millis(1500));
    } else {
        EXPECT_EQ(statuses.WaitForNth(expected.size() + 1, kFailureReported),
                  std::optional<int>(VISTREL_ERROR_CAPTURE_LOST));
        expected.push_back(VISTREL_ERROR_CAPTURE_LOST);
    }
    const auto stopping = Clock::now();
    VistrelStop();
    EXPECT_LT(Clock::now() - stopping, kStopBound);
    EXPECT_EQ(statuses.All(), expected);
    if (GetParam() == Hang::WhileStreaming) {
        EXPECT_TRUE(listener.EndsCleanly(kListenerEnds)) << "no TEARDOWN seen: " << ListenerLog("out");
    }
}

INSTANTIATE_TEST_SUITE_P(XServer, HangingDisplay,
                         ::testing::Values(Hang::WhileStreaming, Hang::BeforeStart, Hang::StopDuringHang),
                         [](const auto& info) { return HangName(info.param); });

// ---------------------------------------------------------------------------------------------

// Status 1 tells the user that the screen is on the receiver. The callback holds the library's
// thread while it waits, so a status that came before the first frame was written would find
// none and wait in vain.
std::atomic<const FrameCountingReceiver*> gReceiver{nullptr};
std::atomic<int> gFramesWhenStreaming{-1};

void CountFramesOnStreaming(int status)
{
    if (status == VISTREL_STATUS_STREAMING) {
        const FrameCountingReceiver* receiver = gReceiver.load();
        gFramesWhenStreaming = receiver->WaitFrames(1, Millis(3000)) ? static_cast<int>(receiver->CompleteFrames()) : 0;
    }
}

TEST_F(VistrelTest, StreamingIsReportedOnlyOnceAFrameHasGoneOut)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    FrameCountingReceiver receiver;
    const std::string address = NextLoopbackAddress();
    ASSERT_TRUE(receiver.Listen(address));
    gReceiver = &receiver;
    gFramesWhenStreaming = -1;
    statuses.SetHook(&CountFramesOnStreaming);
    VistrelInit();
    VistrelStart(RtspUrl(address).c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING));
    VistrelStop();
    EXPECT_GE(gFramesWhenStreaming.load(), 1) << "status 1 came before any frame reached the receiver";
}

// ---------------------------------------------------------------------------------------------

constexpr int kExitCode = 7;

void ExitOnStreaming(int status)
{
    if (status == VISTREL_STATUS_STREAMING)
        std::exit(kExitCode);
}

TEST_F(VistrelTest, CallbackMayEndTheProcess)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            VistrelInit();
            VistrelStart(listener.Url().c_str(), &ExitOnStreaming);
            std::this_thread::sleep_for(kStreamingReported);
            std::_Exit(99);
        },
        ::testing::ExitedWithCode(kExitCode), "^$");
}

// ---------------------------------------------------------------------------------------------

std::atomic<bool> gInSlowCallback{false};
std::atomic<bool> gSlowCallbackDone{false};

void SlowOnStreaming(int status)
{
    if (status == VISTREL_STATUS_STREAMING) {
        gInSlowCallback = true;
        std::this_thread::sleep_for(Millis(800));
        gSlowCallbackDone = true;
    }
}

TEST_F(VistrelTest, TwoStopsAtOnceBothReturnAfterTheStreamStopped)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    RtspListener listener;
    ASSERT_NO_FATAL_FAILURE(StartListener(listener, "out"));
    gInSlowCallback = false;
    gSlowCallbackDone = false;
    statuses.SetHook(&SlowOnStreaming);
    VistrelInit();
    VistrelStart(listener.Url().c_str(), &Statuses::Callback);
    ASSERT_EQ(statuses.WaitForNth(1, kStreamingReported), std::optional<int>(VISTREL_STATUS_STREAMING))
        << ListenerLog("out");
    while (!gInSlowCallback)
        std::this_thread::sleep_for(Millis(5));

    // Both while the stream's callback still runs: neither may return before it is over.
    std::atomic<bool> doneWhenReturned[2] = {false, false};
    std::thread first([&] {
        VistrelStop();
        doneWhenReturned[0] = gSlowCallbackDone.load();
    });
    std::this_thread::sleep_for(Millis(100));
    std::thread second([&] {
        VistrelStop();
        doneWhenReturned[1] = gSlowCallbackDone.load();
    });
    first.join();
    second.join();
    EXPECT_TRUE(doneWhenReturned[0]);
    EXPECT_TRUE(doneWhenReturned[1]);
    EXPECT_TRUE(listener.Process().WaitExit(kListenerEnds).has_value());
}


} // namespace
