// The status line with the real system-information library: what the running window shows
// matches what the library says about this computer.
#include <cstring>

#include "Osmarin.h"
#include "WindowHarness.h"

using namespace harness;

class WlanSystem : public TWindowTest {};

TEST_F(WlanSystem, TheLineShowsThisComputersState)
{
    // The first tick comes about 3 s after the window was built.
    Pump(4500);

    char ssid[OSMARIN_BUFFER_SIZE] = {};
    char localConn[OSMARIN_BUFFER_SIZE] = {};
    RZ_GetSsidName(ssid);
    RZ_GetLocalConnName(localConn);
    UnicodeString expected;
    if (localConn[0])
        expected = u"未连接WiFi,请确保与接收端连接同一网络";
    else if (ssid[0])
        expected = UTF8ToString(ssid);
    else
        expected = u"网络未连接";
    RecordProperty("ssid", ssid);
    RecordProperty("local_connection", localConn);
    EXPECT_EQ(ProMainForm->WlanLabel->Text(), expected);
}
