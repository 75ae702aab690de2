// Window messages, window-less timers and the single-instance mutex, mapped onto the GUI layer
// and the kernel.
#pragma once

#include <cstdint>

#include "WinApi.h"

class TCommonCustomForm;

struct HWND__;
using HWND = HWND__*;
using HANDLE = void*;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using PDWORD_PTR = DWORD_PTR*;
using LPCWSTR = const WCHAR*;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_TIMEOUT = 1460;

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// A named mutex that is per user: a lock on a file of that name in UserRuntimeDirectory(), or, for
// a user without such a place, in the user's folder in the shared temporary place, where a lock
// held in any of the user's folders there counts. When another process of this user holds it, the
// handle comes back all the same and GetLastError gives ERROR_ALREADY_EXISTS. The kernel releases
// it when the process ends.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);

// The handle of a form's own platform window; null while the form has none.
HWND FormToHWND(TCommonCustomForm* Form);

// Window messages are delivered on the UI thread. WM_SYSCOMMAND knows SC_CLOSE and SC_MINIMIZE.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// From the UI thread the message is handled at once; from another thread the call waits at
// most uTimeout ms for the UI thread to handle it and returns 0 when the time ran out.
LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);

// Without a window the timer gets an identifier of its own, which is returned. Its ticks run
// lpTimerFunc on the UI thread. UI thread only.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

BOOL ReleaseCapture();
DWORD GetTickCount();
