// The Wi-Fi status line.
#include <cstring>

#include "Osmarin.h"
#include "ProMainForm.h"

namespace {

const UnicodeString NotOnWifiText = u"未连接WiFi,请确保与接收端连接同一网络";
const UnicodeString NoNetworkText = u"网络未连接";

}  // namespace

void WlanTimerProc(HWND, UINT, UINT_PTR, DWORD)
{
    char ssid[OSMARIN_BUFFER_SIZE];
    std::memset(ssid, 0, sizeof ssid);
    RZ_GetSsidName(ssid);
    // The library promises a terminating zero; the line must not run past the buffer if it fails to.
    ssid[sizeof ssid - 1] = 0;
    const UnicodeString ssidText = UTF8ToString(ssid);

    char localConn[OSMARIN_BUFFER_SIZE];
    std::memset(localConn, 0, sizeof localConn);
    RZ_GetLocalConnName(localConn);

    UnicodeString text;
    if (localConn[0] != 0)
        text = NotOnWifiText;
    else if (ssid[0] != 0)
        text = ssidText;
    else
        text = NoNetworkText;

    // The timer outlives the window at the very end of the program.
    if (ProMainForm)
        ProMainForm->WlanLabel->SetText(text);
}
