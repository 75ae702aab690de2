// Desktop sharing: the answer to each connection attempt and the library's status reports.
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

// The window that sharing was last started for; the library's callback comes on any thread,
// so it picks this up under a lock rather than reading the window's global. Never destroyed:
// a window closed other than by its close button leaves sharing on, and the library may still
// report while the process runs its exit handlers.
struct TSharingWindow {
    std::mutex Lock;
    std::shared_ptr<TWindowLife> Life;
};

TSharingWindow& SharingWindow()
{
    static TSharingWindow* const window = new TSharingWindow;
    return *window;
}

void SetSharingWindow(std::shared_ptr<TWindowLife> Life)
{
    std::lock_guard<std::mutex> lock(SharingWindow().Lock);
    SharingWindow().Life = std::move(Life);
}

std::shared_ptr<TWindowLife> GetSharingWindow()
{
    std::lock_guard<std::mutex> lock(SharingWindow().Lock);
    return SharingWindow().Life;
}

bool MayTouch(const std::shared_ptr<TWindowLife>& Life)
{
    return !Application->Terminated() && Life && Life->Alive.load();
}

void RunStatusThread(int Status, std::shared_ptr<TWindowLife> Life)
{
    HWND window = nullptr;
    TThread::Synchronize(TThread::CurrentThread(), [Status, &Life, &window] {
        if (Application->Terminated() || !ProMainForm)
            return;
        // A report that sharing was started for another window (one already gone) is dropped.
        if (Life && !Life->Alive.load())
            return;
        if (!Life)
            Life = LifeOf(ProMainForm);
        ProMainForm->ShowPanel(Status == StatusStreaming ? static_cast<TControl*>(ProMainForm->SuccRect)
                                                         : static_cast<TControl*>(ProMainForm->FailRect));
        window = FormToHWND(ProMainForm);
    });
    if (Status != StatusStreaming || !MayTouch(Life))
        return;
    // Test and set in one step: two successes reported together minimise once.
    bool alreadyMinimized = false;
    if (!Minimized.compare_exchange_strong(alreadyMinimized, true))
        return;
    for (int i = 0; i < MinimizeDelaySteps; ++i)
        TThread::Sleep(MinimizeDelayStepMs);
    if (!MayTouch(Life))
        return;
    SendMessageTimeoutW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0, SMTO_NORMAL, MinimizeTimeoutMs, nullptr);
}

// Both, in this order, whatever runs: the library takes a stop of nothing in its stride.
void StopSharing()
{
    VistrelStop();
    VistrelExit();
}

}  // namespace

void TProMainForm::ConnectResult(TObject*, bool Connected)
{
    if (!Connected) {
        ShowPanel(FailRect);
        return;
    }
    StopSharing();
    // The library copies the address during the call.
    const UTF8String address = UTF8Encode(RtspScheme + ReceiverIp + RtspPortAndPath);
    // Before the start: the library may report from inside VistrelStart.
    SetSharingWindow(LifeOf(this));
    VistrelInit();
    VistrelStart(address.c_str(), CallBack);
}

// Never waits for the UI thread: the library may call it from a thread of its own or from
// inside VistrelStart on the UI thread.
void CallBack(int Status)
{
    std::shared_ptr<TWindowLife> life = GetSharingWindow();
    TThread* thread = TThread::CreateAnonymousThread([Status, life] { RunStatusThread(Status, life); });
    thread->Start();
}
