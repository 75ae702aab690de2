#include "Lumora.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {

std::string LumoraPath()
{
    // A benchmark may be pointed at another build of the program.
    const char* other = std::getenv("LUMORA_E2E_EXE");
    return other && *other ? other : LUMORA_EXE;
}

std::string AdvancedCode(const std::string& Address, int Key)
{
    in_addr a{};
    inet_pton(AF_INET, Address.c_str(), &a);
    const std::uint32_t hidden = ntohl(a.s_addr) ^ (static_cast<std::uint32_t>(Key) * 0x11111111u);
    char code[16];
    std::snprintf(code, sizeof code, "%d%08X", Key, hidden);
    return code;
}

const char* PanelName(Panel P)
{
    switch (P) {
    case Panel::CodeEntry: return "code entry";
    case Panel::Connecting: return "connecting";
    case Panel::Success: return "success";
    case Panel::Failure: return "failure";
    default: return "unknown";
    }
}

Lumora::~Lumora() { FProgram.Kill(); }

bool Lumora::Launch(const std::string& Home, std::string* Error)
{
    const std::string runtime = Home + "/runtime";
    const std::string temp = Home + "/tmp";
    ::mkdir(Home.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(temp.c_str(), 0700);
    FOutput = Home + "/lumora.out";
    if (LumoraPath().empty()) {
        *Error = "the program was not built";
        return false;
    }
    if (!FProgram.Start({LumoraPath()}, FOutput, {"XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + temp})) {
        *Error = "cannot start " + LumoraPath();
        return false;
    }
    return true;
}

bool Lumora::Start(const std::string& Home, std::string* Error)
{
    if (!Launch(Home, Error))
        return false;
    if (!Eventually([this] { return FindWindow() != 0; }, Millis(20000), Millis(100))) {
        *Error = "no 370x610 window of the program appeared; it printed: " + Output();
        return false;
    }
    if (!WaitViewable(Millis(10000))) {
        *Error = "the window never became viewable";
        return false;
    }
    return true;
}

unsigned long Lumora::FindWindow()
{
    FWindow = 0;
    for (const unsigned long w : FDesktop.WindowsOf(FProgram.Pid())) {
        const auto s = FDesktop.State(w);
        if (s && s->Width == kWidth && s->Height == kHeight)
            FWindow = w;
    }
    return FWindow;
}

std::optional<WindowState> Lumora::State() { return FWindow ? FDesktop.State(FWindow) : std::nullopt; }

bool Lumora::WaitViewable(Millis Timeout)
{
    // Viewable and in the same place twice running: the manager has finished placing it.
    std::optional<WindowState> last;
    return Eventually(
        [&] {
            const auto s = State();
            const bool settled = s && s->Viewable && !s->Iconic && last && last->X == s->X && last->Y == s->Y;
            last = s;
            return settled;
        },
        Timeout, Millis(50));
}

bool Lumora::WaitMinimised(Millis Timeout)
{
    return Eventually([this] { const auto s = State(); return s && s->Iconic; }, Timeout, Millis(50));
}

bool Lumora::Restore() { return FDesktop.Activate(FWindow) && WaitViewable(Millis(10000)); }

bool Lumora::Click(Point P)
{
    const auto s = State();
    return s && FDesktop.Click(s->X + P.X, s->Y + P.Y);
}

bool Lumora::Focus() { return FDesktop.Activate(FWindow); }

bool Lumora::AdvancedMode(const Image& Shot)
{
    return Shot.Crop(101, 362, 46, 20).ShareNear({32, 136, 255}, 30) > 0.3;
}

bool Lumora::EnterAdvancedCode(const std::string& Code)
{
    // The switch toggles. Typed in the normal mode, the digits of an advanced code would make a
    // 6-digit code, which is always a 192.168.x.y address: nothing is typed unless the switch is
    // seen on.
    auto shot = Shot();
    if (!shot)
        return false;
    if (!AdvancedMode(*shot)) {
        if (!Click(kAdvancedSwitch))
            return false;
        if (!Eventually([&] { shot = Shot(); return shot && AdvancedMode(*shot); }, Millis(3000), Millis(50)))
            return false;
    }
    return Focus() && FDesktop.Type(Code);
}

std::optional<Image> Lumora::Shot()
{
    const auto s = State();
    if (!s || !s->Viewable)
        return std::nullopt;
    return FDesktop.Grab(s->X, s->Y, kWidth, kHeight);
}

namespace {

constexpr Rgb kWhite{255, 255, 255};

// The white ground of the success and failure panels, left of the failure text.
bool WhitePanel(const Image& Shot) { return Shot.Crop(8, 390, 16, 140).ShareNear(kWhite, 12) > 0.9; }

// The failure text's block; the success panel is blank there.
bool FailureText(const Image& Shot) { return Shot.Crop(27, 397, 316, 123).ShareBetween(0, 235) > 0.005; }

// The white box behind the code display.
bool CodeBox(const Image& Shot) { return Shot.Crop(16, 246, 338, 85).ShareNear(kWhite, 12) > 0.5; }

// The top edge of the Cancel button: a white line across the band.
bool CancelEdge(const Image& Shot) { return Shot.Crop(60, 530, 240, 7).ShareNear(kWhite, 40) > 0.12; }

}  // namespace

Panel Lumora::Showing(const Image& Shot)
{
    if (WhitePanel(Shot))
        return FailureText(Shot) ? Panel::Failure : Panel::Success;
    // The code box belongs to the background picture too, so only the Cancel button tells the
    // connecting panel from code entry.
    if (CancelEdge(Shot))
        return Panel::Connecting;
    return CodeBox(Shot) ? Panel::CodeEntry : Panel::Unknown;
}

Panel Lumora::Showing()
{
    const auto shot = Shot();
    return shot ? Showing(*shot) : Panel::Unknown;
}

bool Lumora::WaitPanel(Panel P, Millis Timeout)
{
    return Eventually([&] { return Showing() == P; }, Timeout, Millis(50));
}

bool Lumora::CodeEmpty(const Image& Shot) { return Shot.Crop(18, 251, 334, 73).ShareBetween(0, 120) < 0.001; }

std::string Lumora::Output() const
{
    std::ifstream in(FOutput, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace e2e
