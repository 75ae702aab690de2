// Window messages and timers on the UI thread of the GUI layer.
#include <chrono>
#include <future>
#include <map>
#include <memory>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Forms.h"
#include "WinUser.h"

namespace {

// Only WM_SYSCOMMAND does anything, and every message returns 0. A handle that no longer resolves
// to a form is dropped silently. The low four bits of wParam are masked off, so 0xF063 & 0xFFF0 =
// 0xF060 still closes the form.
LRESULT Deliver(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM)
{
    TCommonCustomForm* form = TCommonCustomForm::FromHandleId(hWnd);
    if (!form)
        return 0;
    if (Msg == WM_SYSCOMMAND) {
        switch (wParam & 0xFFF0) {
        case SC_CLOSE: form->Close(); break;
        case SC_MINIMIZE: form->Minimize(); break;
        default: break;
        }
    }
    return 0;
}

// QPointer entries turn null when their timer is deleted elsewhere, for instance together with the
// application that parents it.
std::map<UINT_PTR, QPointer<QTimer>>& Timers()
{
    static std::map<UINT_PTR, QPointer<QTimer>> timers;
    return timers;
}

}  // namespace

HWND FormToHWND(TCommonCustomForm* Form)
{
    if (!Form || !Form->HasPlatformWindow())
        return nullptr;
    return reinterpret_cast<HWND>(Form);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (!hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The lambda holds copies of the arguments. A failed post returns FALSE and leaves the last
    // error untouched.
    if (!PostToMainThread([=] { Deliver(hWnd, Msg, wParam, lParam); }))
        return FALSE;
    return TRUE;
}

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                            PDWORD_PTR lpdwResult)
{
    if (!hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Posting and then waiting on the UI thread would block the very thread that must run the
    // message, so it is delivered directly.
    if (TThread::IsMainThread()) {
        const LRESULT r = Deliver(hWnd, Msg, wParam, lParam);
        if (lpdwResult)
            *lpdwResult = static_cast<DWORD_PTR>(r);
        return 1;
    }
    // The UI thread may take the message after the wait has given up: the promise outlives both.
    auto done = std::make_shared<std::promise<LRESULT>>();
    std::future<LRESULT> result = done->get_future();
    if (!PostToMainThread([=] {
            LRESULT r = 0;
            // If Deliver throws, the promise still gets 0. Otherwise destroying it unset would
            // make get() throw broken_promise.
            try {
                r = Deliver(hWnd, Msg, wParam, lParam);
            } catch (...) {
                done->set_value(0);
                throw;
            }
            done->set_value(r);
        }))
        return 0;
    // After a timeout the task may still run later. It then sets a value that nobody reads.
    if (result.wait_for(std::chrono::milliseconds(uTimeout)) != std::future_status::ready) {
        SetLastError(ERROR_TIMEOUT);
        return 0;
    }
    const LRESULT r = result.get();
    if (lpdwResult)
        *lpdwResult = static_cast<DWORD_PTR>(r);
    return 1;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    static UINT_PTR nextId = 0x7FF0;  // identifiers the system hands out, apart from the caller's
    // Window-less ids count up from 0x7FF1. KillTimer ignores the window, so ids alone tell timers
    // apart.
    const UINT_PTR id = hWnd ? nIDEvent : ++nextId;
    // An existing timer with this id is replaced, never doubled.
    KillTimer(hWnd, id);
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(static_cast<int>(uElapse));
    QObject::connect(timer, &QTimer::timeout, [hWnd, id, lpTimerFunc] {
        if (lpTimerFunc)
            CallGuarded([&] { lpTimerFunc(hWnd, WM_TIMER, id, GetTickCount()); });
    });
    timer->start();
    Timers()[id] = timer;
    return id;
}

BOOL KillTimer(HWND, UINT_PTR uIDEvent)
{
    const auto it = Timers().find(uIDEvent);
    if (it == Timers().end())
        return FALSE;
    // Deleting a null QPointer's target does nothing, so an entry whose timer already went is
    // still erased.
    delete it->second.data();
    Timers().erase(it);
    return TRUE;
}

BOOL ReleaseCapture()
{
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    return TRUE;
}

DWORD GetTickCount()
{
    using namespace std::chrono;
    // The value is truncated to 32 bits and wraps every 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
