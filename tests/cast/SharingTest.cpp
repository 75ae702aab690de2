// The window's control of desktop sharing, against a library that only records: connection
// results, status reports from other threads, the minimise after success, and the window's end
// while reports are still on their way. The link never runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QEvent>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include "FakeReceiver.h"
#include "FakeVistrel.h"
#include "HangingPort.h"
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
    TypeKeys(u"521570");
    EXPECT_EQ(VistrelCalls(), (TCalls{"Stop", "Exit"})) << "a code stops what runs";
    ClearVistrelCalls();
    MainDm->OnConnectResult(MainDm, true);
    const TCalls once = {"Stop", "Exit", "Init", "Start rtsp://192.168.1.23:5000/live/test"};
    EXPECT_EQ(VistrelCalls(), once);
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout) << "the panel waits for the library's report";

    // The link reconnected on its own: the same address, all four calls again.
    MainDm->OnConnectResult(MainDm, true);
    TCalls twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(VistrelCalls(), twice);

    // A new code stops sharing, and its connection starts it towards the new address.
    ClearVistrelCalls();
    Connect(u"099999");
    const TCalls other = {"Stop", "Exit", "Stop", "Exit", "Init", "Start rtsp://192.168.390.159:5000/live/test"};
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
    ClearVistrelCalls();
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
    EXPECT_EQ(VistrelCalls(), TCalls()) << "reports never touch sharing";
}

TEST_F(Sharing, FailureStatusesShowTheFailurePanelAndNeverMinimise)
{
    TMinimizeCounter minimizes(ProMainForm->Widget());
    for (int status : {0, 2, -1, -3}) {
        SCOPED_TRACE(status);
        Connect();
        ASSERT_EQ(VisiblePanel(), ProMainForm->LinkLayout);
        ClearVistrelCalls();
        ReportFromLibraryThread(status);
        ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->FailRect; }, 5000));
        EXPECT_FALSE(Minimized.load());
        EXPECT_EQ(VistrelCalls(), TCalls()) << "no stop after a failure";
    }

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

// Each report travels to the UI thread on a thread of its own; a success and a failure made back
// to back must leave the failure in view, whichever arrives first.
TEST_F(Sharing, ASuccessThenAFailureMadeBackToBackEndOnTheFailurePanel)
{
    Connect();
    VistrelStatusCallback callback = VistrelCallback();
    ASSERT_NE(callback, nullptr);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        std::thread([callback] {
            callback(1);
            callback(-5);
        }).join();
        // Both status threads queue their panel change before the UI thread takes either.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->FailRect; }, 5000))
            << "the earlier success was shown last";
        Pump(5);
        ASSERT_EQ(VisiblePanel(), ProMainForm->FailRect) << "the earlier success was shown last";
    }
}

// A reconnection restarts sharing within the attempt: what the stopped run reported must not
// show over the new run, which has yet to say how it goes.
TEST_F(Sharing, AReportOfARunStoppedByAReconnectionChangesNothing)
{
    Connect();
    VistrelStatusCallback callback = VistrelCallback();
    // Made by the running sharing; its panel change waits for the UI thread, which is busy with
    // the link's report that it reconnected.
    std::thread([callback] { callback(-5); }).join();
    MainDm->OnConnectResult(MainDm, true);
    Pump(500);
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout);

    // The new run's own report counts.
    ReportFromLibraryThread(1);
    EXPECT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect; }, 5000));
}

// Whatever ends an attempt (Cancel, OK, Disconnect, a new code, a failure) while its link result
// or a sharing report is still on its way: a running link against receiver stand-ins on
// loopback, and the recording library.
class EndedAttempt : public Sharing {
protected:
    // 127.0.18.1 and 127.0.18.3, where receivers listen; 127.0.18.2, where nobody does;
    // 127.0.18.4 and 127.0.18.5, where a connect hangs.
    static constexpr const char16_t* ReceiverCode = u"16E110310";
    static constexpr const char16_t* NobodyCode = u"16E110313";
    static constexpr const char16_t* OtherCode = u"16E110312";
    static constexpr const char16_t* HangingCode = u"16E110315";
    static constexpr const char16_t* SecondHangingCode = u"16E110314";
    static constexpr const char* ReceiverAddress = "127.0.18.1";
    static constexpr const char* OtherAddress = "127.0.18.3";

    void SetUp() override
    {
        Sharing::SetUp();
        // A link that connects: only the loopback codes above are ever typed here.
        TMainDm* stopped = MainDm;
        MainDm = new TMainDm(nullptr);
        Free(stopped);
        ProMainForm->NumCntSwith->SetIsChecked(true);
        // Its workers start a second after it is made; a user types later than that.
        Pump(1200);
    }

    static void Type(const char16_t* Code)
    {
        CodeCount = 0;
        TypeKeys(Code);
    }

    static bool Started(const TCalls& Calls)
    {
        return std::any_of(Calls.begin(), Calls.end(), [](const std::string& C) { return C.rfind("Start", 0) == 0; });
    }

    enum class TPanel { Entry, Connecting, Success, Failure };
    static TControl* Shown(TPanel Panel)
    {
        switch (Panel) {
        case TPanel::Entry: return ProMainForm->KeyLayout;
        case TPanel::Connecting: return ProMainForm->LinkLayout;
        case TPanel::Success: return ProMainForm->SuccRect;
        case TPanel::Failure: return ProMainForm->FailRect;
        }
        return nullptr;
    }
};

TEST_F(EndedAttempt, NothingLateOfAnEndedAttemptIsSharedOrShown)
{
    std::optional<TFakeReceiver> receiver, other;
    std::optional<THangingPort> hanging;
    struct TCase {
        const char* Name;
        // Brings the attempt to the moment it ends.
        std::function<void()> Before;
        // What ends it, the sharing calls that makes and the panel it shows.
        std::function<void()> End;
        TCalls AtEnd;
        TPanel PanelAtEnd;
        // What reaches the window afterwards.
        std::function<void()> Late;
        // Every sharing call from the end on, what the window shows and where the link points.
        TCalls After;
        TPanel Panel;
        const char16_t* Address;
    };
    const TCalls stop = {"Stop", "Exit"};
    const auto startTo = [](const char* Address) {
        return std::string("Start rtsp://") + Address + ":5000/live/test";
    };
    const TCalls restartReceiver = {"Stop", "Exit", "Stop", "Exit", "Init", startTo(ReceiverAddress)};
    const auto pumpUntilStarted = [] { ASSERT_TRUE(PumpUntil([] { return Started(VistrelCalls()); }, 15000)); };
    const auto click = [](TRoundRect* TProMainForm::*Button) { return [Button] { (ProMainForm->*Button)->Click(); }; };
    // The success panel for the code of the receiver at 127.0.18.1, without the minimise that
    // would follow (these rows are not about it).
    const auto castToReceiver = [&] {
        receiver.emplace(ReceiverAddress);
        Type(ReceiverCode);
        pumpUntilStarted();
        Minimized = true;
        ReportFromLibraryThread(1);
        ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect; }, 5000));
    };
    // The success panel for that code, its minimise 3 s away.
    const auto succeedAwaitingTheMinimise = [&] {
        receiver.emplace(ReceiverAddress);
        Type(ReceiverCode);
        pumpUntilStarted();
        ReportFromLibraryThread(1);
        ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->SuccRect && Minimized.load(); }, 5000));
    };
    // The link has dropped the receiver it was on and sharing runs again.
    const auto untilMovedOn = [&](std::function<bool()> Connected) {
        return [&receiver, Connected] {
            ASSERT_TRUE(PumpUntil([&] { return Connected() && Started(VistrelCalls()); }, 10000));
            EXPECT_TRUE(PumpUntil([&] { return receiver->PeerClosed(0); }, 5000)) << "the old connection stands";
        };
    };
    const auto keyAfterDisconnect = [&](const char* Name, std::function<void()> Key) {
        return TCase{Name,
                     succeedAwaitingTheMinimise,
                     [Key] {
                         ProMainForm->ReturnRect->Click();
                         Key();
                     },
                     stop,
                     TPanel::Entry,
                     [] {
                         Pump(3500);
                         EXPECT_FALSE(IsMinimized()) << "the window went down under the user's keys";
                         // The rows after this one type advanced codes.
                         ProMainForm->NumCntSwith->SetIsChecked(true);
                     },
                     stop,
                     TPanel::Entry,
                     u""};
    };
    const TCase cases[] = {
        {"Cancel while the connection comes up",
         [&] {
             receiver.emplace(ReceiverAddress);
             Type(ReceiverCode);
             ASSERT_TRUE(WaitWithoutPumping([&] { return receiver->Accepted() == 1; }, 15000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         click(&TProMainForm::RoundRect1), stop, TPanel::Entry, [] {}, stop, TPanel::Entry, u""},
        {"Cancel while the connection fails",
         [&] {
             receiver.reset();
             Type(NobodyCode);
             // The link empties the address when its connect fails, just before it reports.
             ASSERT_TRUE(WaitWithoutPumping([] { return LinkAddress(MainDm).empty(); }, 15000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         click(&TProMainForm::RoundRect1), stop, TPanel::Entry, [] {}, stop, TPanel::Entry, u""},
        {"Cancel while sharing starts",
         [&] {
             receiver.emplace(ReceiverAddress);
             Type(ReceiverCode);
             pumpUntilStarted();
         },
         click(&TProMainForm::RoundRect1), stop, TPanel::Entry, [] { ReportFromLibraryThread(1); }, stop,
         TPanel::Entry, u""},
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
         click(&TProMainForm::RoundRect2), stop, TPanel::Entry, [] { ReportFromLibraryThread(-5); }, stop,
         TPanel::Entry, u""},
        // The same receiver again: the link connects anew and the new connection restarts sharing.
        {"one key on the success panel", castToReceiver, [] { TypeKeys(u"0"); }, stop, TPanel::Connecting,
         untilMovedOn([&] { return receiver->Accepted() == 2; }), restartReceiver, TPanel::Connecting,
         u"127.0.18.1"},
        {"a new code while casting",
         [&] {
             other.emplace(OtherAddress);
             castToReceiver();
         },
         [] { Type(OtherCode); }, stop, TPanel::Connecting, untilMovedOn([&] { return other->Accepted() == 1; }),
         {"Stop", "Exit", "Stop", "Exit", "Init", startTo(OtherAddress)}, TPanel::Connecting, u"127.0.18.3"},
        // The old connect runs into its time-out after the new code; its failure is not the new
        // code's.
        {"Cancel during a connect, then a new code before it fails",
         [&] {
             receiver.emplace(ReceiverAddress);
             hanging.emplace("127.0.18.4");
             Type(HangingCode);
             Pump(300);
         },
         [] {
             ProMainForm->RoundRect1->Click();
             Type(ReceiverCode);
         },
         {"Stop", "Exit", "Stop", "Exit"}, TPanel::Connecting, pumpUntilStarted,
         {"Stop", "Exit", "Stop", "Exit", "Stop", "Exit", "Init", startTo(ReceiverAddress)}, TPanel::Connecting,
         u"127.0.18.1"},
        // The old connect stands after the new code: sharing must not start while the link is on
        // the old receiver.
        {"Cancel during a connect, then a new code before it stands",
         [&] {
             other.emplace(OtherAddress);
             hanging.emplace("127.0.18.5");
             Type(SecondHangingCode);
             Pump(300);
         },
         [] {
             ProMainForm->RoundRect1->Click();
             Type(OtherCode);
         },
         {"Stop", "Exit", "Stop", "Exit"}, TPanel::Connecting,
         [&] {
             hanging->Release();
             ASSERT_TRUE(PumpUntil([&] { return other->Accepted() == 1 && Started(VistrelCalls()); }, 10000));
         },
         {"Stop", "Exit", "Stop", "Exit", "Stop", "Exit", "Init", startTo(OtherAddress)}, TPanel::Connecting,
         u"127.0.18.3"},
        // Sharing has failed while the success waited to be minimised away.
        {"a failure report during the wait after the first success",
         succeedAwaitingTheMinimise,
         [] {
             ReportFromLibraryThread(-5);
             ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->FailRect; }, 5000));
         },
         {}, TPanel::Failure,
         [] {
             Pump(3500);
             EXPECT_FALSE(IsMinimized()) << "the minimise hid the failure";
         },
         {}, TPanel::Failure, u"127.0.18.1"},
        // A new code ends the cast before it, with the minimise that its success scheduled: the
        // new code's connect outlasts the 3 s, and its failure must not come up in a minimised
        // window.
        {"a new code within 3 s of a success, whose connect then fails",
         [&] {
             succeedAwaitingTheMinimise();
             hanging.emplace("127.0.18.4");
             Pump(1000);
         },
         [] { Type(HangingCode); }, stop, TPanel::Connecting,
         [] {
             ASSERT_TRUE(PumpUntil([] { return VisiblePanel() == ProMainForm->FailRect; }, 15000));
             Pump(500);
             EXPECT_FALSE(IsMinimized()) << "the earlier success minimised the new code's failure away";
         },
         {"Stop", "Exit", "Stop", "Exit"}, TPanel::Failure, u""},
        {"Disconnect, then a new code, within 3 s of a success",
         [&] {
             other.emplace(OtherAddress);
             succeedAwaitingTheMinimise();
         },
         [] {
             ProMainForm->ReturnRect->Click();
             Type(OtherCode);
         },
         {"Stop", "Exit", "Stop", "Exit"}, TPanel::Connecting,
         [&] {
             ASSERT_TRUE(PumpUntil([&] { return other->Accepted() == 1 && Started(VistrelCalls()); }, 10000));
             Pump(3500);
             EXPECT_FALSE(IsMinimized()) << "the success before Disconnect minimised the new code's cast";
         },
         {"Stop", "Exit", "Stop", "Exit", "Stop", "Exit", "Init", startTo(OtherAddress)}, TPanel::Connecting,
         u"127.0.18.3"},
        // A user who types at the code entry after Disconnect keeps the window: one key of any
        // kind the entry takes is enough. (Without one, the window goes down: the last row.)
        keyAfterDisconnect("Disconnect, then a digit, within 3 s of a success", [] { TypeKeys(u"5"); }),
        keyAfterDisconnect("Disconnect, then Backspace, within 3 s of a success", PressBackspace),
        keyAfterDisconnect("Disconnect, then the switch of the code's mode, within 3 s of a success",
                           [] { ProMainForm->NumCntSwith->Click(); }),
        // Last: with no key after Disconnect, the success before it minimises the window 3 s later.
        {"a late status after Disconnect",
         succeedAwaitingTheMinimise,
         click(&TProMainForm::ReturnRect), stop, TPanel::Entry,
         [] {
             ReportFromLibraryThread(-5);
             ReportFromLibraryThread(1);
             EXPECT_TRUE(PumpUntil([] { return IsMinimized(); }, 10000)) << "no key after Disconnect, no minimise";
         },
         stop, TPanel::Entry, u""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearVistrelCalls();
        c.Before();
        if (HasFatalFailure())
            return;
        ClearVistrelCalls();
        c.End();
        EXPECT_EQ(VistrelCalls(), c.AtEnd) << "what the end does to sharing, before another panel shows";
        EXPECT_EQ(VisiblePanel(), Shown(c.PanelAtEnd));
        const bool minimized = Minimized.load();

        c.Late();
        if (HasFatalFailure())
            return;
        Pump(1000);
        EXPECT_EQ(VistrelCalls(), c.After) << "nothing else is shared afterwards";
        EXPECT_EQ(VisiblePanel(), Shown(c.Panel));
        EXPECT_EQ(Minimized.load(), minimized);
        EXPECT_EQ(LinkAddress(MainDm), c.Address);
        // Nothing of this row runs on into the next.
        ProMainForm->RoundRect1->Click();
        hanging.reset();
    }
}
