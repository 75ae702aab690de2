// One whole cast on a real display: the window, the receiver link and the desktop-sharing
// library as the program runs them, under Xvfb with a window manager, against a receiver stand-in
// on 127.0.0.1:1235 and ffmpeg listening for the stream on 127.0.0.1:5000.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <QWidget>

#include "Dialogs.h"
#include "FakeReceiver.h"
#include "Forms.h"
#include "MainDmFrame.h"
#include "Peers.h"
#include "WindowHarness.h"

using namespace harness;
using vistrel_peers::ChildProcess;
using vistrel_peers::Millis;
using vistrel_peers::ProbeStream;
using vistrel_peers::RtspListener;
using vistrel_peers::RunCommand;
using vistrel_peers::XServer;
using TScratchDir = vistrel_peers::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ScreenWidth = 1280;
constexpr int ScreenHeight = 720;

std::int32_t BigEndianAt(const std::vector<std::uint8_t>& Bytes, std::size_t Offset)
{
    return static_cast<std::int32_t>(std::uint32_t(Bytes[Offset]) << 24 | std::uint32_t(Bytes[Offset + 1]) << 16 |
                                     std::uint32_t(Bytes[Offset + 2]) << 8 | std::uint32_t(Bytes[Offset + 3]));
}

double SecondsSince(Clock::time_point Start)
{
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

}  // namespace

class CastLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Dir = new TScratchDir();
        X = new XServer();
        std::string error;
        ASSERT_TRUE(X->Start(std::to_string(ScreenWidth) + "x" + std::to_string(ScreenHeight) + "x24",
                             Dir->File("xvfb.log"), &error))
            << error;
        setenv("DISPLAY", X->Display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        Wm = new ChildProcess();
        ASSERT_TRUE(Wm->Spawn({"openbox", "--sm-disable"}, Dir->File("openbox.log")));
        // The window manager announces itself on the root window once it manages windows.
        bool managing = false;
        for (int i = 0; i < 100 && !managing; ++i) {
            const auto out = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, Dir->Path(), Millis(5000));
            managing = out && out->find("window id") != std::string::npos;
            if (!managing)
                std::this_thread::sleep_for(Millis(100));
        }
        ASSERT_TRUE(managing) << "openbox did not start";
        Application->Initialize();
    }

    static void TearDownTestSuite()
    {
        DoneApplication();
        delete Wm;
        if (X)
            X->Stop();
        delete X;
        delete Dir;
    }

    void SetUp() override
    {
        InstallMainThreadWake();
        SetDialogService([this](const TDialogRequest& Request) {
            Dialogs.push_back(Request.Text);
            return mrOk;
        });
        ResetCodeState();
    }

    void TearDown() override
    {
        Pump(100);
        if (ProMainForm)
            FreeWindow();
        TMainDm* link = MainDm;
        MainDm = nullptr;
        Free(link);
        SetDialogService(nullptr);
        RemoveMainThreadWake();
    }

    // What the window manager says of the window: "Iconic" once it is minimised.
    std::string WmState()
    {
        const auto id = std::to_string(ProMainForm->Widget()->winId());
        const auto out = RunCommand({"xprop", "-id", id, "WM_STATE"}, Dir->Path(), Millis(5000));
        return out ? *out : std::string();
    }

    static TScratchDir* Dir;
    static XServer* X;
    static ChildProcess* Wm;
    std::vector<UnicodeString> Dialogs;
};

TScratchDir* CastLive::Dir = nullptr;
XServer* CastLive::X = nullptr;
ChildProcess* CastLive::Wm = nullptr;

TEST_F(CastLive, AdvancedCodeToStreamAndBack)
{
    TFakeReceiver receiver("127.0.0.1");
    RtspListener listener;
    std::string error;
    ASSERT_TRUE(listener.Start("127.0.0.1", Dir->File("cast.mkv"), Dir->File("ffmpeg.log"), &error)) << error;

    MainDm = new TMainDm(nullptr);
    NewWindow();
    ASSERT_TRUE(PumpUntil([] { return ProMainForm->Widget()->isActiveWindow(); }, 5000));
    EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);

    ProMainForm->NumCntSwith->Click();
    ASSERT_TRUE(ProMainForm->NumCntSwith->IsChecked());
    TypeKeys(u"16E111110");
    EXPECT_EQ(ReceiverIp, u"127.0.0.1");
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout);

    // The link connects (its workers start 1 s after it was made) and logs in.
    ASSERT_TRUE(PumpUntil([&] { return receiver.ByteCount(0) >= 16; }, 10000));
    const auto login = receiver.Bytes(0);
    EXPECT_EQ(BigEndianAt(login, 0), 801001);
    EXPECT_EQ(BigEndianAt(login, 8), 0) << "an empty LOGIN body";

    // The success panel is shown on this thread, inside the pump: the last look that did not find
    // it came before it, and so before the 3 s that the minimise waits. A stamp taken once the
    // pump has returned could come late on a busy machine.
    Clock::time_point beforeSuccess = Clock::now();
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (VisiblePanel() == ProMainForm->SuccRect)
                return true;
            beforeSuccess = Clock::now();
            return false;
        },
        15000))
        << "ffmpeg: " << listener.Url();
    EXPECT_FALSE(IsMinimized());

    ASSERT_TRUE(PumpUntil([] { return IsMinimized(); }, 10000));
    const double minimizedAfter = SecondsSince(beforeSuccess);
    EXPECT_GE(minimizedAfter, 2.5);
    EXPECT_LT(minimizedAfter, 8.0);
    EXPECT_TRUE(PumpUntil([&] { return WmState().find("Iconic") != std::string::npos; }, 5000)) << WmState();

    // Let the stream run, then Disconnect.
    Pump(2000);
    EXPECT_TRUE(listener.Process().Running());
    ProMainForm->ReturnRect->Click();
    EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);
    EXPECT_TRUE(listener.EndsCleanly(Millis(10000))) << "the stream ends with the sender's TEARDOWN";
    EXPECT_TRUE(PumpUntil([&] { return receiver.PeerClosed(0); }, 5000)) << "the control connection ends";
    Pump(300);
    EXPECT_EQ(receiver.Accepted(), 1) << "no new connection after Disconnect";

    const auto info = ProbeStream(Dir->File("cast.mkv"), Dir->Path());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->codec, "h264");
    EXPECT_EQ(info->width, ScreenWidth);
    EXPECT_EQ(info->height, ScreenHeight);
    EXPECT_GT(info->frames, 10);
    EXPECT_TRUE(Dialogs.empty());
}
