// A desktop a user would sit at, for driving a real program from outside: Xvfb with the openbox
// window manager, windows read through xwininfo/xprop, input through xdotool (XTEST, as real keys
// and clicks), screenshots through ffmpeg's x11grab. Knows nothing of GoogleTest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Peers.h"

namespace e2e {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using vistrel_peers::ChildProcess;

// Polls Pred every few milliseconds for at most Timeout.
bool Eventually(const std::function<bool()>& Pred, Millis Timeout, Millis Step = Millis(20));

struct Rgb {
    int R = 0, G = 0, B = 0;
};

// An RGB picture of a part of the screen.
struct Image {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;  // rgb24, rows top to bottom

    Rgb At(int X, int Y) const;
    Image Crop(int X, int Y, int W, int H) const;
    // Share of the pixels within Tolerance (per channel) of Colour.
    double ShareNear(Rgb Colour, int Tolerance) const;
    // Share of the pixels whose channels all lie between Low and High.
    double ShareBetween(int Low, int High) const;
    // Mean absolute difference per channel, 0..255; -1 when the sizes differ.
    double Difference(const Image& Other) const;
    bool SavePpm(const std::string& Path) const;
};

struct WindowState {
    int X = 0, Y = 0, Width = 0, Height = 0;  // absolute, of the client window
    bool Viewable = false;                    // mapped and all its ancestors mapped
    bool Iconic = false;                      // ICCCM WM_STATE Iconic
    bool Hidden = false;                      // _NET_WM_STATE_HIDDEN
};

class Desktop {
public:
    ~Desktop();
    // Starts Xvfb at Width x Height and openbox on it, and points DISPLAY of this process (and so of
    // every child started afterwards) at it.
    bool Start(int Width, int Height, std::string* Error);
    void Stop();

    const std::string& Display() const { return FX.Display(); }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    const std::string& Scratch() const { return FScratch.Path(); }
    bool WindowManagerRunning() { return FWm.Running(); }
    pid_t ServerPid() const { return FX.Pid(); }
    pid_t WindowManagerPid() const { return FWm.Pid(); }

    // The top-level client windows that a process has made (by _NET_WM_PID).
    std::vector<unsigned long> WindowsOf(pid_t Pid);
    // Windows whose title matches a regular expression (for programs that do not set _NET_WM_PID).
    std::vector<unsigned long> WindowsNamed(const std::string& Pattern);
    std::optional<WindowState> State(unsigned long Window);
    std::optional<std::string> Title(unsigned long Window);

    bool Activate(unsigned long Window);
    bool Minimise(unsigned long Window);
    bool Click(int X, int Y, int Button = 1);
    bool MoveTo(int X, int Y);
    // Types text as real key presses into the focused window.
    bool Type(const std::string& Text, int DelayMs = 60);
    bool Key(const std::string& KeySym);

    std::optional<Image> Grab(int X, int Y, int W, int H);

    // Runs a command (with this desktop's DISPLAY) and returns its stdout when it succeeded.
    std::optional<std::string> Run(const std::vector<std::string>& Argv, Millis Timeout = Millis(15000));

private:
    vistrel_peers::TempDir FScratch;
    vistrel_peers::XServer FX;
    ChildProcess FWm;
    int FWidth = 0;
    int FHeight = 0;
    bool FStarted = false;
};

// The program under test as a child process. Unlike ChildProcess it gives out its pid, which the
// window lookup and the /proc readings need.
class Program {
public:
    ~Program();
    // Environment entries ("NAME=value") are added to this process's own, replacing the same names.
    bool Start(const std::vector<std::string>& Argv, const std::string& OutputPath,
               const std::vector<std::string>& Environment = {});
    pid_t Pid() const { return FPid; }
    bool Running();
    // The wait status once it has ended within Timeout.
    std::optional<int> WaitExit(Millis Timeout);
    // SIGTERM, then SIGKILL after Grace.
    void Kill(Millis Grace = Millis(2000));

private:
    bool Reap(bool Block);
    pid_t FPid = -1;
    bool FReaped = false;
    int FStatus = 0;
};

// The processes whose parent is Pid, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t Pid);
// Number of threads of a running process, -1 when it is gone.
int ThreadCount(pid_t Pid);
// Resident set size in KiB, -1 when the process is gone.
long ResidentKiB(pid_t Pid);
// User + system CPU time consumed so far, in seconds; -1 when the process is gone.
double CpuSeconds(pid_t Pid);

}  // namespace e2e
