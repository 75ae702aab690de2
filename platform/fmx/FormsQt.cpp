// The parts of Forms that need the window system.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <set>

#include <QApplication>
#include <QFont>
#include <QScreen>
#include <QSocketNotifier>
#include <QWindow>

#include <nlohmann/json.hpp>

#include "ControlWidget.h"
#include "Dialogs.h"
#include "DialogsQt.h"
#include "Forms.h"

using nlohmann::ordered_json;

namespace {

std::unique_ptr<QApplication>& OwnQApplication()
{
    static std::unique_ptr<QApplication> app;
    return app;
}

// Forms that live, so that a handle posted from another thread is looked up, not trusted.
std::set<const void*>& LiveForms()
{
    static std::set<const void*> forms;
    return forms;
}

std::atomic<bool> WakePending{false};

// What other threads hand to the UI thread. They never touch a Qt object: they queue the
// procedure under our own lock and write to an eventfd, which a socket notifier of the UI thread
// watches. So the hand-over is one the race detector can follow, and posting stays safe while
// the application object is being taken down.
class TMainThreadQueue {
public:
    TMainThreadQueue()
    {
        FEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (FEvent < 0)
            throw EOSError(u"The UI thread's wake-up descriptor cannot be created");
        FNotifier = std::make_unique<QSocketNotifier>(FEvent, QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { RunQueued(); });
        std::lock_guard<std::mutex> lock(FLock);
        FOpen = true;
    }
    ~TMainThreadQueue()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FOpen = false;
            FProcs.clear();
        }
        FNotifier.reset();
        close(FEvent);
    }

    bool Post(std::function<void()> Proc)
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FOpen)
                return false;
            FProcs.push_back(std::move(Proc));
        }
        const std::uint64_t one = 1;
        const ssize_t written = write(FEvent, &one, sizeof one);
        (void)written;  // the counter cannot overflow in practice; a full one is still readable
        return true;
    }

private:
    void RunQueued()
    {
        std::uint64_t count = 0;
        const ssize_t got = read(FEvent, &count, sizeof count);
        (void)got;
        std::deque<std::function<void()>> procs;
        {
            std::lock_guard<std::mutex> lock(FLock);
            procs.swap(FProcs);
        }
        for (const auto& proc : procs)
            CallGuarded(proc);
    }

    int FEvent = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::mutex FLock;
    bool FOpen = false;
    std::deque<std::function<void()>> FProcs;
};

// Only the UI thread creates and ends the queue; other threads reach it under QueueLock.
std::mutex QueueLock;
std::unique_ptr<TMainThreadQueue> Queue;

void WakeUiThread()
{
    // One queued call at a time is enough: it runs everything queued so far, and a procedure
    // queued after it has started clears the flag again first.
    if (WakePending.exchange(true))
        return;
    if (!PostToMainThread([] {
            WakePending = false;
            CheckSynchronize();
        }))
        WakePending = false;
}

QString ToQString(const UnicodeString& S)
{
    return QString::fromUtf16(S.data(), static_cast<qsizetype>(S.size()));
}

// The termination signals reach the UI thread through a pipe: the handler writes a byte, a socket
// notifier of the UI thread reads it. The pipe is never closed: the handler may write until the
// process has gone, and the number of a closed descriptor may already name another file.
std::atomic<int> SignalWriteEnd{-1};
int SignalReadEnd = -1;
// UI thread only.
std::function<void()> SignalReaction;
bool SignalTaken = false;
std::unique_ptr<QSocketNotifier> SignalNotifier;

void NoteTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 0;
    const ssize_t written = write(SignalWriteEnd.load(), &byte, 1);
    (void)written;  // a full pipe wakes the loop all the same
    errno = saved;
}

void TakeTerminationSignal()
{
    char bytes[64];
    while (read(SignalReadEnd, bytes, sizeof bytes) > 0) {
    }
    if (SignalTaken)
        return;
    SignalTaken = true;
    if (SignalReaction)
        CallGuarded(SignalReaction);
    QCoreApplication::exit(0);
}

// Needs the application object; Initialize calls it again for a handler installed before.
void WatchTerminationSignals()
{
    if (SignalReadEnd < 0 || SignalNotifier || !QCoreApplication::instance())
        return;
    SignalNotifier = std::make_unique<QSocketNotifier>(SignalReadEnd, QSocketNotifier::Read);
    QObject::connect(SignalNotifier.get(), &QSocketNotifier::activated, [] { TakeTerminationSignal(); });
}

}  // namespace

void HandleTerminationSignals(std::function<void()> Proc)
{
    SignalReaction = std::move(Proc);
    if (SignalReadEnd < 0) {
        int ends[2];
        // Without a pipe the signals keep their default action: the program still runs.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        SignalReadEnd = ends[0];
        SignalWriteEnd = ends[1];
        struct sigaction action = {};
        action.sa_handler = NoteTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            // Started under nohup, or in the background by a shell without job control: whoever
            // started the program asked that this signal not end it.
            struct sigaction before = {};
            if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
                continue;
            sigaction(signal, &action, nullptr);
        }
    }
    WatchTerminationSignals();
}

bool PostToMainThread(std::function<void()> Proc)
{
    std::lock_guard<std::mutex> lock(QueueLock);
    return Queue && Queue->Post(std::move(Proc));
}

void InstallMainThreadWake()
{
    WakePending = false;
    SetWakeMainThread(WakeUiThread);
}

void RemoveMainThreadWake()
{
    SetWakeMainThread(nullptr);
}

// ---------------------------------------------------------------------------------------------
void TApplication::Initialize()
{
    // The program logs nothing; Qt's own notes (a missing runtime directory, a font it has to
    // stand in for) would otherwise land on the user's terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (!QApplication::instance()) {
        static int argc = 1;
        static char name[] = "lumora";
        static char* argv[] = {name, nullptr};
        OwnQApplication() = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    {
        std::lock_guard<std::mutex> lock(QueueLock);
        if (!Queue)
            Queue = std::make_unique<TMainThreadQueue>();
    }
    WatchTerminationSignals();
    // The designs ask for Microsoft YaHei; on this system a CJK font of the same kind stands in.
    QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei"),
                               {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                                QStringLiteral("WenQuanYi Zen Hei")});
    SetDialogService(MessageBoxDialogService());
}

void TApplication::Run()
{
    QGuiApplication::setApplicationDisplayName(ToQString(Title));
    InstallMainThreadWake();
    try {
        for (TRegistration& r : FRegistrations) {
            r.Instance = r.Create(this);
            if (r.IsForm && !FMainForm)
                FMainForm = dynamic_cast<TCommonCustomForm*>(r.Instance);
        }
    } catch (...) {
        FreeCreated();
        RemoveMainThreadWake();
        throw;
    }
    if (FMainForm) {
        FMainForm->Show();
        if (FMainForm->Visible())
            QApplication::exec();
    }
    Terminate();
    FreeCreated();
    RemoveMainThreadWake();
}

void TApplication::FreeCreated()
{
    FMainForm = nullptr;
    for (auto it = FRegistrations.rbegin(); it != FRegistrations.rend(); ++it) {
        if (!it->Instance)
            continue;
        TComponent* instance = it->Instance;
        it->Instance = nullptr;
        it->Forget();
        Free(instance);
    }
}

void TApplication::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    CheckSynchronize();
}

void DoneApplication()
{
    SetDialogService(nullptr);
    {
        std::lock_guard<std::mutex> lock(QueueLock);
        Queue.reset();
    }
    SignalNotifier.reset();
    OwnQApplication().reset();
}

// ---------------------------------------------------------------------------------------------
TCommonCustomForm::TCommonCustomForm(TComponent* AOwner) : TControl(AOwner, TTopLevel{})
{
    FWidget = new TControlWidget(this, nullptr, Qt::Window);
    FWidget->setFocusPolicy(Qt::StrongFocus);
    FWidget->setAttribute(Qt::WA_DeleteOnClose, false);
    SetHitTest(true);
    LiveForms().insert(this);
    RegisterFmxClasses();
}

TCommonCustomForm::~TCommonCustomForm()
{
    LiveForms().erase(this);
    // The controls go before the window that their widgets live in.
    while (ComponentCount() > 0) {
        TComponent* c = Components(ComponentCount() - 1);
        Free(c);
    }
}

TCommonCustomForm* TCommonCustomForm::FromHandleId(const void* Id)
{
    if (LiveForms().count(Id) == 0)
        return nullptr;
    return static_cast<TCommonCustomForm*>(const_cast<void*>(Id));
}

bool TCommonCustomForm::HasPlatformWindow() const
{
    return FWidget && FWidget->windowHandle() != nullptr;
}

void TCommonCustomForm::ApplyWindowStyle()
{
    if (!FWidget)
        return;
    Qt::WindowFlags flags = Qt::Window;
    if (BorderStyle == TFormBorderStyle::None)
        flags |= Qt::FramelessWindowHint;
    FWidget->setWindowFlags(flags);
    FWidget->setAttribute(Qt::WA_TranslucentBackground, FTransparency);
}

void TCommonCustomForm::Show()
{
    if (!FWidget)
        return;
    FClosing = false;
    SetVisible(true);
    FWidget->raise();
    FWidget->activateWindow();
}

void TCommonCustomForm::Hide()
{
    SetVisible(false);
}

void TCommonCustomForm::Close()
{
    if (FClosing)
        return;
    FClosing = true;
    if (OnClose)
        OnClose(this);
    Hide();
    if (Application->MainForm() == this)
        QCoreApplication::exit(0);
}

void TCommonCustomForm::WidgetClosed()
{
    // The window system closed the window (a close command or the window manager).
    Close();
}

void TCommonCustomForm::Minimize()
{
    if (FWidget)
        FWidget->showMinimized();
}

int TCommonCustomForm::Width() const
{
    return FWidget ? FWidget->width() : 0;
}

int TCommonCustomForm::Height() const
{
    return FWidget ? FWidget->height() : 0;
}

void TCommonCustomForm::SetWidth(int Value)
{
    if (FWidget)
        FWidget->resize(Value, FWidget->height());
}

void TCommonCustomForm::SetHeight(int Value)
{
    if (FWidget)
        FWidget->resize(FWidget->width(), Value);
}

int TCommonCustomForm::Left() const
{
    return FWidget ? FWidget->x() : 0;
}

int TCommonCustomForm::Top() const
{
    return FWidget ? FWidget->y() : 0;
}

void TCommonCustomForm::SetLeft(int Value)
{
    if (FWidget)
        FWidget->move(Value, FWidget->y());
}

void TCommonCustomForm::SetTop(int Value)
{
    if (FWidget)
        FWidget->move(FWidget->x(), Value);
}

void TCommonCustomForm::SetCaption(const UnicodeString& Value)
{
    FCaption = Value;
    if (FWidget)
        FWidget->setWindowTitle(ToQString(Value));
}

void TCommonCustomForm::StartWindowDrag()
{
    // The window moves itself rather than asking the window manager: a move that the manager
    // runs ends on a release of the left button only, whichever button started it.
    if (FWidget)
        FWidget->StartDrag();
}

void TCommonCustomForm::KeyDown(WORD& Key, System::WideChar& KeyChar, TShiftState Shift)
{
    if (OnKeyDown)
        OnKeyDown(this, Key, KeyChar, Shift);
}

void TCommonCustomForm::Shown()
{
    if (Position == TFormPosition::ScreenCenter && Screen) {
        SetLeft((Screen->Width() - Width()) / 2);
        SetTop((Screen->Height() - Height()) / 2);
    }
    if (OnShow)
        OnShow(this);
}

bool TCommonCustomForm::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "ClientWidth") {
        SetWidth(Value.get<int>());
    } else if (Name == "ClientHeight") {
        SetHeight(Value.get<int>());
    } else if (Name == "Caption") {
        SetCaption(UTF8ToString(Value.get<std::string>()));
    } else if (Name == "BorderStyle") {
        const std::string s = Value.get<std::string>();
        BorderStyle = s == "None" ? TFormBorderStyle::None : s == "Single" ? TFormBorderStyle::Single
                                                                            : TFormBorderStyle::Sizeable;
        ApplyWindowStyle();
    } else if (Name == "Transparency") {
        FTransparency = Value.get<bool>();
        ApplyWindowStyle();
    } else if (Name == "Position") {
        Position = Value.get<std::string>() == "ScreenCenter" ? TFormPosition::ScreenCenter : TFormPosition::Designed;
    } else if (Name == "StyleBook" || Name == "Fill.Kind" || Name == "Fill.Bitmap.WrapMode") {
        // The controls draw their own look and the form's fill has no picture: nothing to keep.
    } else {
        return TControl::SetDesignProperty(Name, Value);
    }
    return true;
}

bool TCommonCustomForm::FindEvent(const std::string& Name, TEventSlot& Slot)
{
    if (Name == "OnKeyDown")
        Slot = TEventSlot::Of(OnKeyDown);
    else if (Name == "OnShow")
        Slot = TEventSlot::Of(OnShow);
    else if (Name == "OnClose")
        Slot = TEventSlot::Of(OnClose);
    else
        return TControl::FindEvent(Name, Slot);
    return true;
}

// ---------------------------------------------------------------------------------------------
int TScreen::Width() const
{
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().width() : 0;
}

int TScreen::Height() const
{
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().height() : 0;
}

namespace {
TScreen TheScreen;
}

TScreen* Screen = &TheScreen;
