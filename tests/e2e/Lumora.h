// The real program on a Desktop, seen as a user sees it: its window, the controls at their design
// positions, and which panel the window shows, read from a screen grab.
#pragma once

#include <optional>
#include <string>

#include "Desktop.h"

namespace e2e {

// Where the build put the program (LUMORA_E2E_EXE, when set, names another); empty when it was not
// built.
std::string LumoraPath();

// The advanced connection code for a dotted IPv4 address with key digit Key: the key, then the
// address XOR-ed with the key in every 4-bit group, in eight hexadecimal digits.
std::string AdvancedCode(const std::string& Address, int Key = 1);

enum class Panel { CodeEntry, Connecting, Success, Failure, Unknown };
const char* PanelName(Panel P);

class Lumora {
public:
    // Window-relative centres of the controls (the window has a 5 px margin around its content).
    static constexpr int kWidth = 370;
    static constexpr int kHeight = 610;
    struct Point {
        int X, Y;
    };
    static constexpr Point kAdvancedSwitch{5 + 0 + 96 + 23, 5 + 184 + 173 + 10};
    static constexpr Point kCancel{5 + 0 + 22 + 158, 5 + 184 + 344 + 20};
    static constexpr Point kDisconnect{5 + 0 + 22 + 158, 5 + 182 + 344 + 20};
    static constexpr Point kOk = kDisconnect;
    static constexpr Point kClose{5 + 320 + 17, 5 + 8 + 17};

    explicit Lumora(Desktop& D) : FDesktop(D) {}
    ~Lumora();

    // Starts the program with a runtime and temporary directory of its own under Home, so that a
    // run elsewhere on this machine does not count as a first instance. Does not wait.
    bool Launch(const std::string& Home, std::string* Error);
    // Launches and waits until the main window is on the screen.
    bool Start(const std::string& Home, std::string* Error);
    Program& Process() { return FProgram; }
    pid_t Pid() const { return FProgram.Pid(); }

    // The program's main window (370 x 610, by its pid), 0 when it has none.
    unsigned long FindWindow();
    unsigned long Window() const { return FWindow; }
    std::optional<WindowState> State();
    bool WaitViewable(Millis Timeout);
    bool WaitMinimised(Millis Timeout);
    // Brings the minimised window back and waits until it is on the screen.
    bool Restore();

    bool Click(Point P);
    bool Focus();
    // Turns the advanced mode on (when the switch is not seen on already), focuses the window and
    // types Code; types nothing unless the switch is seen on.
    bool EnterAdvancedCode(const std::string& Code);
    // The advanced-mode switch shows on (its blue track).
    static bool AdvancedMode(const Image& Shot);

    std::optional<Image> Shot();
    Panel Showing();
    Panel Showing(const Image& Shot);
    bool WaitPanel(Panel P, Millis Timeout);
    // The code display holds no characters (only its white ground and grey separators).
    static bool CodeEmpty(const Image& Shot);

    // What the program printed on stdout and stderr.
    std::string Output() const;

private:
    Desktop& FDesktop;
    Program FProgram;
    std::string FOutput;
    unsigned long FWindow = 0;
};

}  // namespace e2e
