// Desktop sharing: the answer to each connection attempt and the library's status reports.
#include <cstdint>
#include <memory>
#include <mutex>

#include "Forms.h"
#include "ProMainForm.h"
#include "Vistrel.h"

namespace {

const UnicodeString RtspScheme = u"rtsp://";
const UnicodeString RtspPortAndPath = u":5000/live/test";

constexpr int StatusStreaming = 1;
// The window minimises itself this long after the first success of an attempt, in steps of
// nothing-but-sleep.
constexpr int MinimizeDelaySteps = 30;
constexpr int MinimizeDelayStepMs = 100;
constexpr UINT MinimizeTimeoutMs = 300;

// Whether the window that a status thread reports to still stands. A status thread may outlive
// the window (it sleeps 3 s, or waits for a UI thread that has stopped pumping); it asks this
// before it touches the window, so a report that comes too late does nothing.
struct TWindowLife {
    std::atomic<bool> Alive{true};
};

// Belongs to the window, so the window's components take it down with them.
class TWindowLifeWatch final : public TComponent {
public:
    explicit TWindowLifeWatch(TComponent* Window) : TComponent(Window), Life(std::make_shared<TWindowLife>())
    {
        Name = WatchName;
    }
    ~TWindowLifeWatch() override { Life->Alive = false; }

    static inline const UnicodeString WatchName = u"StatusReportLifeWatch";
    std::shared_ptr<TWindowLife> Life;
};

// UI thread only.
std::shared_ptr<TWindowLife> LifeOf(TProMainForm* Window)
{
    auto* watch = dynamic_cast<TWindowLifeWatch*>(Window->FindComponent(TWindowLifeWatch::WatchName));
    if (!watch)
        watch = new TWindowLifeWatch(Window);
    return watch->Life;
}

// The window and the attempt that the running sharing was started for, and the number of that
// start (a reconnection restarts sharing within one attempt); no window once it is stopped.
struct TSharingOwner {
    std::shared_ptr<TWindowLife> Life;
    unsigned Attempt = 0;
    unsigned Run = 0;
};

// The library's callback comes on any thread, so it picks the owner up under a lock rather than
// reading the window's global. Never destroyed: a window closed other than by its close button
// leaves sharing on, and the library may still report while the process runs its exit handlers.
struct TSharingWindow {
    std::mutex Lock;
    TSharingOwner Owner;
    unsigned Runs = 0;
    // Reports are numbered as the library makes them: each travels on a thread of its own, so
    // two made back to back can reach the UI thread the other way round.
    std::uint64_t Reports = 0;
};

TSharingWindow& SharingWindow()
{
    static TSharingWindow* const window = new TSharingWindow;
    return *window;
}

// A window given here starts a new run; none ends the run.
void SetSharingOwner(std::shared_ptr<TWindowLife> Life = nullptr, unsigned Attempt = 0)
{
    std::lock_guard<std::mutex> lock(SharingWindow().Lock);
    const unsigned run = Life ? ++SharingWindow().Runs : 0;
    SharingWindow().Owner = {std::move(Life), Attempt, run};
}

TSharingOwner GetSharingOwner()
{
    std::lock_guard<std::mutex> lock(SharingWindow().Lock);
    return SharingWindow().Owner;
}

// The owner and the number of a report, taken together: a later number never belongs to an
// earlier run.
std::uint64_t NumberReport(TSharingOwner& Owner)
{
    std::lock_guard<std::mutex> lock(SharingWindow().Lock);
    Owner = SharingWindow().Owner;
    return ++SharingWindow().Reports;
}

// The number of the latest report shown; one that comes after it but was made before it is
// stale. UI thread only.
std::uint64_t LastShownReport = 0;

bool MayTouch(const std::shared_ptr<TWindowLife>& Life)
{
    return !Application->Terminated() && Life && Life->Alive.load();
}

// Looks at the panel and minimises in one step on the UI thread, so that a failure shown at any
// moment before stays in sight. Code entry may be hidden: the user disconnected after the success
// and left the window alone. A key typed since means the user is at the window: hiding it would
// take the rest of their code away.
void MinimizeUnlessFailureShows(TProMainForm* Window, const std::shared_ptr<TWindowLife>& Life, unsigned Keys)
{
    if (!MayTouch(Life) || Window->EntryKeyNumber() != Keys || Window->FailRect->Visible())
        return;
    SendMessageTimeoutW(FormToHWND(Window), WM_SYSCOMMAND, SC_MINIMIZE, 0, SMTO_NORMAL, MinimizeTimeoutMs, nullptr);
}

void RunStatusThread(int Status, TSharingOwner Owner, std::uint64_t Report)
{
    TProMainForm* window = nullptr;
    unsigned keys = 0;
    TThread::Synchronize(TThread::CurrentThread(), [Status, &Owner, Report, &window, &keys] {
        if (Application->Terminated() || !ProMainForm || !MayTouch(Owner.Life))
            return;
        // A report of an attempt that the user has ended, or of a sharing run since stopped, is
        // not shown: the window would claim a cast that is not there, or a failure of one that
        // has been replaced. Nor is one overtaken by a later report: a success that the library
        // made before its failure would stand over a stream that has ended.
        if (!ProMainForm->TakesReportOf(Owner.Attempt, Owner.Run) || Report <= LastShownReport)
            return;
        LastShownReport = Report;
        ProMainForm->ShowPanel(Status == StatusStreaming ? static_cast<TControl*>(ProMainForm->SuccRect)
                                                         : static_cast<TControl*>(ProMainForm->FailRect));
        // The first success of the attempt is taken here, on the UI thread with the panel: a
        // code typed after it starts an attempt of its own, which its own first success
        // minimises. Two successes reported together minimise once.
        if (Status == StatusStreaming && !Minimized.exchange(true) && FormToHWND(ProMainForm)) {
            window = ProMainForm;
            keys = ProMainForm->EntryKeyNumber();
        }
    });
    if (!window)
        return;
    // Once the success has been shown, the minimise follows even if the user disconnects
    // meanwhile, unless they type at the code entry first.
    for (int i = 0; i < MinimizeDelaySteps; ++i)
        TThread::Sleep(MinimizeDelayStepMs);
    if (!MayTouch(Owner.Life))
        return;
    // Handed over without waiting: this thread never waits for a busy UI thread.
    std::shared_ptr<TWindowLife> life = std::move(Owner.Life);
    PostToMainThread([window, life, keys] { MinimizeUnlessFailureShows(window, life, keys); });
}

}  // namespace

void TProMainForm::ConnectResult(TObject*, bool Connected)
{
    if (!Connected) {
        // The failure panel tells the user that nothing is cast; a reconnection that failed
        // must not leave the screen going out.
        StopSharing();
        ShowPanel(FailRect);
        return;
    }
    StopSharing();
    // The library copies the address during the call.
    const UTF8String address = UTF8Encode(RtspScheme + ReceiverIp + RtspPortAndPath);
    // Before the start: the library may report from inside VistrelStart.
    SetSharingOwner(LifeOf(this), Attempt);
    VistrelInit();
    VistrelStart(address.c_str(), CallBack);
}

// Both, in this order, whatever runs: the library takes a stop of nothing in its stride. Reports
// that the library makes while it stops find no owner.
void TProMainForm::StopSharing()
{
    SetSharingOwner();
    VistrelStop();
    VistrelExit();
}

bool TProMainForm::TakesReportOf(unsigned ReportAttempt, unsigned ReportRun) const
{
    const TSharingOwner running = GetSharingOwner();
    return running.Life && ReportRun == running.Run && ReportAttempt == running.Attempt && ReportAttempt == Attempt;
}

// Never waits for the UI thread: the library may call it from a thread of its own or from
// inside VistrelStart on the UI thread.
void CallBack(int Status)
{
    TSharingOwner owner;
    const std::uint64_t report = NumberReport(owner);
    TThread* thread =
        TThread::CreateAnonymousThread([Status, owner, report] { RunStatusThread(Status, owner, report); });
    thread->Start();
}
