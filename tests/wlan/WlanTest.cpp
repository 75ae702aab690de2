// The Wi-Fi status line, against a system-information library whose answers the test sets. The
// two entry points below take the place of the real library's in this executable.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Osmarin.h"
#include "WindowHarness.h"

using namespace harness;

namespace {

// The answers the next SSID and local-connection queries give; each case sets them before its
// tick.
std::string SsidAnswer;
std::string LocalConnAnswer;
// Query names in call order, so a test can check that both were asked and which came first.
std::vector<std::string> Queries;
// Stays true only while every buffer handed in was zero across all OSMARIN_BUFFER_SIZE bytes; each
// case resets it.
bool BuffersCameZeroed = true;

// Records the query, then copies the answer and terminates it, and returns the copied length.
int Answer(const char* Query, const std::string& Text, char* Buffer)
{
    Queries.push_back(Query);
    for (int i = 0; i < OSMARIN_BUFFER_SIZE; ++i)
        BuffersCameZeroed = BuffersCameZeroed && Buffer[i] == 0;
    // Keeps one byte for the terminator, so a 1500-byte SSID is cut to OSMARIN_BUFFER_SIZE - 1
    // bytes, which the long case expects as 1023 characters.
    const std::size_t n = std::min<std::size_t>(Text.size(), OSMARIN_BUFFER_SIZE - 1);
    std::memcpy(Buffer, Text.data(), n);
    Buffer[n] = 0;
    return static_cast<int>(n);
}

const UnicodeString NotOnWifi = u"未连接WiFi,请确保与接收端连接同一网络";
const UnicodeString NoNetwork = u"网络未连接";

}  // namespace

// Linked in place of the library's entry point, so the window's tick reads SsidAnswer.
extern "C" int RZ_GetSsidName(char* buffer)
{
    return Answer("ssid", SsidAnswer, buffer);
}

extern "C" int RZ_GetLocalConnName(char* buffer)
{
    return Answer("local", LocalConnAnswer, buffer);
}

class WlanLine : public TWindowTest {};

TEST_F(WlanLine, EachTickShowsWhatTheTwoQueriesGive)
{
    struct TCase {
        const char* Name;
        std::string Ssid;
        std::string LocalConn;
        UnicodeString Shown;
    };
    const std::string longSsid(1500, 'w');
    const TCase cases[] = {
        {"neither", "", "", NoNetwork},
        {"an SSID only", "HomeNet", "", u"HomeNet"},
        {"an SSID with bytes above 0x7F", "\xE5\x92\x96\xE5\x95\xA1\xE9\xA6\x86-5G", "", u"咖啡馆-5G"},
        {"a local connection only", "", "eth0", NotOnWifi},
        {"a local connection beats the SSID", "HomeNet", "enp3s0", NotOnWifi},
        {"an SSID that fills the buffer", longSsid, "", UnicodeString(1023, u'w')},
        {"back to neither", "", "", NoNetwork},
    };
    // The cases share one window, so each depends on the fields being reset here rather than on
    // order.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SsidAnswer = c.Ssid;
        LocalConnAnswer = c.LocalConn;
        Queries.clear();
        BuffersCameZeroed = true;
        // A stale text makes a tick that leaves the label untouched fail the comparison.
        ProMainForm->WlanLabel->SetText(u"stale");

        // Calls the timer procedure directly instead of waiting about 3 s for a real tick.
        WlanTimerProc(nullptr, WM_TIMER, 1, GetTickCount());

        EXPECT_EQ(ProMainForm->WlanLabel->Text(), c.Shown);
        EXPECT_EQ(Queries, (std::vector<std::string>{"ssid", "local"})) << "both queries, the SSID first";
        EXPECT_TRUE(BuffersCameZeroed);
    }
}

TEST_F(WlanLine, TheWarningStandsUntilTheFirstTickAboutThreeSecondsAfterStart)
{
    // The window is rebuilt so its timer starts now, and start is taken before the build so the
    // measured delay is not too short.
    FreeWindow();
    SsidAnswer = "TickNet";
    LocalConnAnswer = "";
    const auto start = std::chrono::steady_clock::now();
    NewWindow();
    EXPECT_EQ(ProMainForm->WlanLabel->Text(), NotOnWifi);
    Pump(1500);
    EXPECT_EQ(ProMainForm->WlanLabel->Text(), NotOnWifi);

    ASSERT_TRUE(PumpUntil([] { return ProMainForm->WlanLabel->Text() == u"TickNet"; }, 10000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The bound sits below 3 s to allow for timer slack.
    EXPECT_GE(seconds, 2.5);

    // Every tick asks again and sets the text again.
    SsidAnswer = "";
    LocalConnAnswer = "eth1";
    EXPECT_TRUE(PumpUntil([] { return ProMainForm->WlanLabel->Text() == NotOnWifi; }, 10000));
}

// The timer ends with its window: one left behind would tick into the next window off its beat.
TEST_F(WlanLine, TheTimerEndsWithItsWindow)
{
    FreeWindow();
    Queries.clear();
    // Longer than one tick interval, so a timer that outlived the window would have queried by
    // now.
    Pump(3500);
    EXPECT_TRUE(Queries.empty()) << Queries.size() << " queries after the window was gone";
}

TEST_F(WlanLine, ATickAfterTheWindowHasGoneDoesNothing)
{
    FreeWindow();
    Queries.clear();
    WlanTimerProc(nullptr, WM_TIMER, 1, GetTickCount());
    EXPECT_EQ(Queries.size(), 2u);
}
