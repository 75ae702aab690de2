// The Wi-Fi status line.
#include "ProMainForm.h"

// To be filled by the status-line work: show the Wi-Fi network's name in WlanLabel.
void WlanTimerProc(HWND, UINT, UINT_PTR, DWORD) {}
