// The window's control of desktop sharing, against a library that only records: connection
// results, status reports from other threads, the minimise after success, and the window's end
// while reports are still on their way. The link never runs.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <QEvent>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include "FakeReceiver.h"
#include "FakeVistrel.h"
#include "WindowHarness.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

using TCalls = std::vector<std::string>;

// Counts the times the window goes into the minimised state.
class TMinimizeCounter : public QObject {
public:
    explicit TMinimizeCounter(QWidget* Window) { Window->installEventFilter(this); }
    int Count = 0;
    Clock::time_point Last;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Event->type() == QEvent::WindowStateChange) {
            auto* w = static_cast<QWidget*>(Watched);
            const auto* change = static_cast<QWindowStateChangeEvent*>(Event);
            if (w->isMinimized() && !(change->oldState() & Qt::WindowMinimized)) {
                ++Count;
                Last = Clock::now();
            }
        }
        return false;
    }
};

// The library reports from a thread of its own.
void ReportFromLibraryThread(int Status)
{
    VistrelStatusCallback callback = VistrelCallback();
    ASSERT_NE(callback, nullptr);
    std::thread([callback, Status] { callback(Status); }).join();
}

double SecondsSince(Clock::time_point Start, Clock::time_point End)
{
    return std::chrono::duration<double>(End - Start).count();
}

}  // namespace

class Sharing : public TWindowTest {
protected:
    void SetUp() override
    {
        TWindowTest::SetUp();
        ClearVistrelCalls();
    }

    // A complete code and the link's report that the connection stands.
    void Connect(const std::u16string& Code = u"521570")
    {
        CodeCount = 0;
        TypeKeys(Code);
        MainDm->OnConnectResult(MainDm, true);
    }
};

TEST_F(Sharing, EachConnectionRestartsSharingTowardsTheReceiver)
{
    Connect();
    const TCalls once = {"Stop", "Exit", "Init", "Start rtsp://192.168.1.23:5000/live/test"};
    EXPECT_EQ(VistrelCalls(), once);
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout) << "the panel waits for the library's report";

    // The link reconnected on its own: the same address, all four calls again.
    MainDm->OnConnectResult(MainDm, true);
    TCalls twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(VistrelCalls(), twice);

    // A new code: the new address.
    ClearVistrelCalls();
    Connect(u"099999");
    const TCalls other = {"Stop", "Exit", "Init", "Start rtsp://192.168.390.159:5000/live/test"};
    EXPECT_EQ(VistrelCalls(), other);
}

TEST_F(Sharing, AFailedConnectionStopsSharingAndShowsTheFailurePanel)
{
    Connect();
    ClearVistrelCalls();
    MainDm->OnConnectResult(MainDm, false);
    EXPECT_EQ(VisiblePanel(), ProMainForm->FailRect);
    EXPECT_EQ(VistrelCalls(), (TCalls{"Stop", "Exit"}));
}

TEST_F(Sharing, TwoSuccessReportsShowSuccessAndMinimiseOnceAboutThreeSecondsLater)
{
    TMinimizeCounter minimizes(ProMainForm->Widget());
    Connect();
    VistrelStatusCallback callback = VistrelCallback();
    ASSERT_NE(callback, nullptr);

    // Both reports at the same moment, from two library threads.
    const Clock::time_point reported = Clock::now();
    std::thread a([callback] { callback(1); });
    std::thread b([callback] { callback(1); });
    a.join();
    b.join();
    ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect; }, 5000));
    EXPECT_TRUE(ProMainForm->SuccRect->Enabled());
    EXPECT_TRUE(PumpUntil([] { return Minimized.load(); }, 5000));
    EXPECT_FALSE(IsMinimized());

    ASSERT_TRUE(PumpUntil([&] { return minimizes.Count > 0; }, 10000));
    const double after = SecondsSince(reported, minimizes.Last);
    EXPECT_GE(after, 2.9);
    EXPECT_LT(after, 8.0);
    // Nothing else comes: the second report found the window minimised already.
    Pump(4000);
    EXPECT_EQ(minimizes.Count, 1);
    EXPECT_EQ(VisiblePanel(), ProMainForm->SuccRect);
    EXPECT_EQ(VistrelCalls().size(), 4u) << "reports never touch sharing";
}

TEST_F(Sharing, FailureStatusesShowTheFailurePanelAndNeverMinimise)
{
    TMinimizeCounter minimizes(ProMainForm->Widget());
    for (int status : {0, 2, -1, -3}) {
        SCOPED_TRACE(status);
        Connect();
        ASSERT_EQ(VisiblePanel(), ProMainForm->LinkLayout);
        ReportFromLibraryThread(status);
        ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->FailRect; }, 5000));
        EXPECT_FALSE(Minimized.load());
    }
    EXPECT_EQ(VistrelCalls().size(), 16u) << "no stop after a failure";

    // A success after failures shows the success panel again and minimises.
    ReportFromLibraryThread(1);
    ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect; }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return minimizes.Count == 1; }, 10000));
}

TEST_F(Sharing, AStatusFromInsideVistrelStartOnTheUiThreadDoesNotBlockIt)
{
    Connect();
    // As a library that reports at once would do, on the caller's thread.
    VistrelCallback()(1);
    ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect; }, 5000));
}

TEST_F(Sharing, DisconnectDuringTheWaitStillEndsMinimised)
{
    TMinimizeCounter minimizes(ProMainForm->Widget());
    Connect();
    ReportFromLibraryThread(1);
    ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect; }, 5000));
    ClearVistrelCalls();

    ProMainForm->ReturnRect->Click();
    EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);
    EXPECT_EQ(VistrelCalls(), (TCalls{"Stop", "Exit"}));
    EXPECT_EQ(LinkAddress(MainDm), u"");
    EXPECT_FALSE(ProMainForm->SuccRect->Enabled());

    ASSERT_TRUE(PumpUntil([&] { return minimizes.Count == 1; }, 10000));
    EXPECT_TRUE(IsMinimized());
    EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);
}

TEST_F(Sharing, AReportWaitingForTheUiThreadWhenTheWindowGoesDoesNothing)
{
    Connect();
    VistrelStatusCallback callback = VistrelCallback();
    // Nothing pumps: the status thread waits to show its panel.
    callback(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FreeWindow();

    // The queued panel change runs now, finds the window gone, and the thread ends without the
    // minimise (which would be its next step).
    Pump(500);
    EXPECT_FALSE(Minimized.load());
}

TEST_F(Sharing, AReportSleepingBeforeTheMinimiseWhenTheWindowGoesDoesNothing)
{
    Connect();
    ReportFromLibraryThread(1);
    // The status thread goes to sleep once it has marked the attempt minimised.
    ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect && Minimized.load(); }, 5000));
    FreeWindow();

    // A new window, perhaps at the same address: the old report must not minimise it.
    NewWindow();
    TMinimizeCounter minimizes(ProMainForm->Widget());
    Pump(4000);
    EXPECT_EQ(minimizes.Count, 0);
    EXPECT_FALSE(IsMinimized());
}

TEST_F(Sharing, AReportOfAnEarlierCodeChangesNothing)
{
    Connect();
    VistrelStatusCallback callback = VistrelCallback();
    CodeCount = 0;
    TypeKeys(u"521571");
    std::thread([callback] { callback(1); }).join();
    std::thread([callback] { callback(-5); }).join();
    Pump(500);
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout);
    EXPECT_FALSE(Minimized.load());
}

// The user ends an attempt while its link result or a sharing report is still on its way: a
// running link against a receiver stand-in on loopback, and the recording library.
class EndedAttempt : public Sharing {
protected:
    // 127.0.18.1, where the receiver listens, and 127.0.18.2, where nobody does.
    static constexpr const char16_t* ReceiverCode = u"16E110310";
    static constexpr const char16_t* NobodyCode = u"16E110313";
    static constexpr const char* ReceiverAddress = "127.0.18.1";

    void SetUp() override
    {
        Sharing::SetUp();
        // A link that connects: only the loopback codes above are ever typed here.
        TMainDm* stopped = MainDm;
        MainDm = new TMainDm(nullptr);
        Free(stopped);
        ProMainForm->NumCntSwith->SetIsChecked(true);
    }

    static void Type(const char16_t* Code)
    {
        CodeCount = 0;
        TypeKeys(Code);
    }

    // Waits while the UI thread takes no queued calls, so that the link's result stays queued.
    static bool WaitWithoutPumping(const std::function<bool()>& Pred, int TimeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Pred()) {
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static bool Started(const TCalls& Calls)
    {
        return std::any_of(Calls.begin(), Calls.end(), [](const std::string& C) { return C.rfind("Start", 0) == 0; });
    }
};

TEST_F(EndedAttempt, NothingIsSharedAfterCancelOkOrDisconnectAndThePanelStays)
{
    std::optional<TFakeReceiver> receiver;
    struct TCase {
        const char* Name;
        // Brings the attempt to the moment the user presses Button.
        std::function<void()> Before;
        TRoundRect* TProMainForm::*Button;
        // What reaches the window afterwards.
        std::function<void()> Late;
    };
    const auto pumpUntilStarted = [] { ASSERT_TRUE(PumpUntil([] { return Started(VistrelCalls()); }, 15000)); };
    const TCase cases[] = {
        {"Cancel while the connection comes up",
         [&] {
             receiver.emplace(ReceiverAddress);
             Type(ReceiverCode);
             ASSERT_TRUE(WaitWithoutPumping([&] { return receiver->Accepted() == 1; }, 15000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         &TProMainForm::RoundRect1, [] {}},
        {"Cancel while the connection fails",
         [&] {
             receiver.reset();
             Type(NobodyCode);
             // The link empties the address when its connect fails, just before it reports.
             ASSERT_TRUE(WaitWithoutPumping([] { return LinkAddress(MainDm).empty(); }, 15000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         &TProMainForm::RoundRect1, [] {}},
        {"Cancel while sharing starts",
         [&] {
             receiver.emplace(ReceiverAddress);
             Type(ReceiverCode);
             pumpUntilStarted();
         },
         &TProMainForm::RoundRect1, [] { ReportFromLibraryThread(1); }},
        {"OK after a failed reconnection",
         [&] {
             receiver.emplace(ReceiverAddress);
             Type(ReceiverCode);
             pumpUntilStarted();
             ClearVistrelCalls();
             // The receiver goes away: the link loses its connection and cannot make another.
             receiver.reset();
             ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->FailRect; }, 15000));
             EXPECT_EQ(VistrelCalls(), (TCalls{"Stop", "Exit"})) << "the failure panel stops sharing";
         },
         &TProMainForm::RoundRect2, [] { ReportFromLibraryThread(-5); }},
        // Last: the success before it minimises the window 3 s later, Disconnect or not.
        {"a late status after Disconnect",
         [&] {
             receiver.emplace(ReceiverAddress);
             Type(ReceiverCode);
             pumpUntilStarted();
             ReportFromLibraryThread(1);
             ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect && Minimized.load(); }, 5000));
         },
         &TProMainForm::ReturnRect,
         [] {
             ReportFromLibraryThread(-5);
             ReportFromLibraryThread(1);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearVistrelCalls();
        c.Before();
        if (HasFatalFailure())
            return;
        const bool minimized = Minimized.load();
        ClearVistrelCalls();
        (ProMainForm->*c.Button)->Click();
        EXPECT_EQ(VistrelCalls(), (TCalls{"Stop", "Exit"})) << "sharing stops before code entry shows";
        EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);

        c.Late();
        Pump(1000);
        EXPECT_EQ(VistrelCalls(), (TCalls{"Stop", "Exit"})) << "nothing is shared afterwards";
        EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);
        EXPECT_EQ(Minimized.load(), minimized);
        EXPECT_EQ(LinkAddress(MainDm), u"");
    }
}
