/*
 * Supports the end-to-end tests: a polling helper, pixel statistics over screen grabs, a
 * child-process wrapper, a desktop built from Xvfb and openbox, and readers of /proc.
 * Desktop::Start must succeed first, since it sets DISPLAY for this process and waits until
 * openbox has taken over. Every window query, input and grab then goes through Run, which starts
 * xwininfo, xprop, xdotool or ffmpeg in the scratch directory and parses their text. Stop, which
 * the destructor also calls, ends the window manager before the server and does nothing a second
 * time.
 */
#include "Desktop.h"

#include "Spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// A file that cannot be opened yields an empty string, which the /proc readers below take to mean
// that the process is gone.
std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after "Key:" on the line that holds Key, or nullopt.
std::optional<long> NumberAfter(const std::string& Text, const std::string& Key)
{
    // Only the first occurrence of Key counts. strtol skips the blanks after it and, with base 0,
    // also reads hex, so "Width: 640" gives 640.
    const auto at = Text.find(Key);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtol(Text.c_str() + at + Key.size(), nullptr, 0);
}

}  // namespace

// Pred is tried once more at the deadline, so a condition that comes true during the last sleep
// still counts. With a 20000 ms timeout and a 100 ms step that is about 200 tries.
bool Eventually(const std::function<bool()>& Pred, Millis Timeout, Millis Step)
{
    const auto end = Clock::now() + Timeout;
    while (!Pred()) {
        if (Clock::now() >= end)
            return Pred();
        std::this_thread::sleep_for(Step);
    }
    return true;
}

// ---- Image ----

Rgb Image::At(int X, int Y) const
{
    // There is no bounds check. In a 640-wide image the point (2,1) starts at byte (640 + 2) * 3 =
    // 1926.
    const std::size_t at = (static_cast<std::size_t>(Y) * Width + X) * 3;
    return {Pixels[at], Pixels[at + 1], Pixels[at + 2]};
}

Image Image::Crop(int X, int Y, int W, int H) const
{
    Image out;
    // A rectangle that is empty or not wholly inside the image gives an empty image of size 0x0
    // instead of a partial one.
    if (X < 0 || Y < 0 || W <= 0 || H <= 0 || X + W > Width || Y + H > Height)
        return out;
    out.Width = W;
    out.Height = H;
    out.Pixels.reserve(static_cast<std::size_t>(W) * H * 3);
    for (int y = Y; y < Y + H; ++y) {
        const auto row = Pixels.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * Width + X) * 3);
        out.Pixels.insert(out.Pixels.end(), row, row + W * 3);
    }
    return out;
}

double Image::ShareNear(Rgb Colour, int Tolerance) const
{
    if (Pixels.empty())
        return 0;
    std::size_t near = 0;
    // The i + 2 guard skips a trailing partial pixel. For white with Tolerance 10, 245 in every
    // channel counts and 244 does not.
    for (std::size_t i = 0; i + 2 < Pixels.size(); i += 3)
        if (std::abs(Pixels[i] - Colour.R) <= Tolerance && std::abs(Pixels[i + 1] - Colour.G) <= Tolerance &&
            std::abs(Pixels[i + 2] - Colour.B) <= Tolerance)
            ++near;
    return static_cast<double>(near) / (Pixels.size() / 3);
}

double Image::ShareBetween(int Low, int High) const
{
    if (Pixels.empty())
        return 0;
    std::size_t in = 0;
    for (std::size_t i = 0; i + 2 < Pixels.size(); i += 3) {
        bool all = true;
        for (int c = 0; c < 3; ++c)
            all = all && Pixels[i + c] >= Low && Pixels[i + c] <= High;
        in += all;
    }
    return static_cast<double>(in) / (Pixels.size() / 3);
}

double Image::Difference(const Image& Other) const
{
    // A size mismatch or an empty image gives -1. Otherwise, if every byte differs by 10, the
    // result is 10.
    if (Width != Other.Width || Height != Other.Height || Pixels.empty())
        return -1;
    double sum = 0;
    for (std::size_t i = 0; i < Pixels.size(); ++i)
        sum += std::abs(Pixels[i] - Other.Pixels[i]);
    return sum / Pixels.size();
}

bool Image::SavePpm(const std::string& Path) const
{
    std::ofstream out(Path, std::ios::binary);
    out << "P6\n" << Width << " " << Height << "\n255\n";
    out.write(reinterpret_cast<const char*>(Pixels.data()), static_cast<std::streamsize>(Pixels.size()));
    // Reports whether the header and the whole pixel block were written without a stream error.
    return static_cast<bool>(out);
}

// ---- Program ----

Program::~Program() { Kill(Millis(0)); }

bool Program::Start(const std::vector<std::string>& Argv, const std::string& OutputPath,
                    const std::vector<std::string>& Environment)
{
    // O_CLOEXEC keeps this descriptor out of other children. The program's stdout and stderr both
    // go to the same truncated file.
    const int output = ::open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
        return false;
    FPid = Spawn(Argv, Environment, output, output);
    ::close(output);
    if (FPid < 0)
        return false;
    FReaped = false;
    return true;
}

bool Program::Reap(bool Block)
{
    // Once reaped, later calls do not call waitpid again, so the stored status stays the one first
    // collected.
    if (FPid < 0 || FReaped)
        return true;
    const pid_t r = waitpid(FPid, &FStatus, Block ? 0 : WNOHANG);
    // ECHILD means there is no such child to wait for; it is taken as ended so that Kill and
    // Running do not loop on it.
    if (r == FPid || (r < 0 && errno == ECHILD))
        FReaped = true;
    return FReaped;
}

bool Program::Running() { return FPid >= 0 && !Reap(false); }

std::optional<int> Program::WaitExit(Millis Timeout)
{
    if (FPid < 0)
        return std::nullopt;
    // Polls every 5 ms. On a timeout the process is left running.
    if (!Eventually([this] { return Reap(false); }, Timeout, Millis(5)))
        return std::nullopt;
    return FStatus;
}

void Program::Kill(Millis Grace)
{
    // An already ended process gets no signal. The destructor's zero grace skips SIGTERM and goes
    // straight to SIGKILL.
    if (FPid < 0 || Reap(false))
        return;
    if (Grace.count() > 0) {
        ::kill(FPid, SIGTERM);
        if (WaitExit(Grace))
            return;
    }
    ::kill(FPid, SIGKILL);
    // Blocks after SIGKILL so that no zombie remains.
    Reap(true);
}

// ---- Desktop ----

Desktop::~Desktop() { Stop(); }

bool Desktop::Start(int Width, int Height, std::string* Error)
{
    if (FScratch.Path().empty()) {
        *Error = "no scratch directory";
        return false;
    }
    FWidth = Width;
    FHeight = Height;
    const std::string screen = std::to_string(Width) + "x" + std::to_string(Height) + "x24";
    // The server's log goes into the scratch directory, so a failure message can point at a file
    // that outlives the server.
    if (!FX.Start(screen, FScratch.File("xvfb.log"), Error))
        return false;
    ::setenv("DISPLAY", FX.Display().c_str(), 1);
    // Set right after the server is up, so that a later failure in Start still lets Stop end the
    // server.
    FStarted = true;
    // The stock configuration, without the iconify animation: a window restored from the task
    // list would otherwise slide in from off the screen while the tests look at it.
    std::string config = ReadFile("/etc/xdg/openbox/rc.xml");
    // Only the first occurrence is replaced. If the stock file is missing, openbox is given an
    // empty configuration file.
    const std::string animate = "<animateIconify>yes</animateIconify>";
    if (config.find(animate) != std::string::npos)
        config.replace(config.find(animate), animate.size(), "<animateIconify>no</animateIconify>");
    std::ofstream(FScratch.File("openbox.xml")) << config;
    // In a session of its own: openbox quits on SIGHUP, which a terminal that goes away sends to
    // the whole foreground group, while the display and the program carry on.
    if (!FWm.Spawn({"setsid", "openbox", "--sm-disable", "--config-file", FScratch.File("openbox.xml")},
                   FScratch.File("openbox.log"))) {
        *Error = "cannot run openbox";
        return false;
    }
    // The manager has taken over once it names itself on the root window.
    const bool managed = Eventually(
        [this] {
            // Each try may take 5 s. xprop prints "window id" only once the property exists on the
            // root window.
            const auto out = Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, Millis(5000));
            return out && out->find("window id") != std::string::npos;
        },
        Millis(20000), Millis(100));
    if (!managed) {
        *Error = "openbox did not take over the display: " + ReadFile(FScratch.File("openbox.log"));
        return false;
    }
    return true;
}

void Desktop::Stop()
{
    if (!FStarted)
        return;
    FStarted = false;
    // The window manager gets 2 s to end before the server under it goes away.
    FWm.Terminate(Millis(2000));
    FX.Stop();
}

std::optional<std::string> Desktop::Run(const std::vector<std::string>& Argv, Millis Timeout)
{
    // Commands run with the scratch directory as their working directory, so files they leave land
    // there.
    return vistrel_peers::RunCommand(Argv, FScratch.Path(), Timeout);
}

namespace {

std::vector<unsigned long> WindowIds(const std::optional<std::string>& Out)
{
    std::vector<unsigned long> windows;
    if (!Out)
        return windows;
    std::istringstream lines(*Out);
    unsigned long id;
    // Reads whitespace-separated decimal ids until the first token that is not a number. A failed
    // command gives an empty list.
    while (lines >> id)
        windows.push_back(id);
    return windows;
}

}  // namespace

std::vector<unsigned long> Desktop::WindowsOf(pid_t Pid)
{
    return WindowIds(Run({"xdotool", "search", "--pid", std::to_string(Pid)}, Millis(5000)));
}

std::vector<unsigned long> Desktop::WindowsNamed(const std::string& Pattern)
{
    return WindowIds(Run({"xdotool", "search", "--name", Pattern}, Millis(5000)));
}

std::optional<WindowState> Desktop::State(unsigned long Window)
{
    const auto info = Run({"xwininfo", "-id", std::to_string(Window)}, Millis(5000));
    const auto props = Run({"xprop", "-id", std::to_string(Window), "WM_STATE", "_NET_WM_STATE"}, Millis(5000));
    // Both commands must succeed. A field missing from xwininfo's output becomes 0 rather than
    // failing the whole state.
    if (!info || !props)
        return std::nullopt;
    WindowState s;
    s.X = static_cast<int>(NumberAfter(*info, "Absolute upper-left X:").value_or(0));
    s.Y = static_cast<int>(NumberAfter(*info, "Absolute upper-left Y:").value_or(0));
    s.Width = static_cast<int>(NumberAfter(*info, "Width:").value_or(0));
    s.Height = static_cast<int>(NumberAfter(*info, "Height:").value_or(0));
    s.Viewable = info->find("Map State: IsViewable") != std::string::npos;
    s.Iconic = props->find("window state: Iconic") != std::string::npos;
    s.Hidden = props->find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    return s;
}

std::optional<std::string> Desktop::Title(unsigned long Window)
{
    const auto out = Run({"xdotool", "getwindowname", std::to_string(Window)}, Millis(5000));
    if (!out)
        return std::nullopt;
    std::string title = *out;
    // Drops the line end that xdotool prints after the name.
    while (!title.empty() && (title.back() == '\n' || title.back() == '\r'))
        title.pop_back();
    return title;
}

bool Desktop::Activate(unsigned long Window)
{
    // --sync makes xdotool wait until the window has actually become active, which can take a
    // while; hence the 10 s limit.
    return Run({"xdotool", "windowactivate", "--sync", std::to_string(Window)}, Millis(10000)).has_value();
}

bool Desktop::Minimise(unsigned long Window)
{
    return Run({"xdotool", "windowminimize", "--sync", std::to_string(Window)}, Millis(10000)).has_value();
}

bool Desktop::MoveTo(int X, int Y)
{
    // Without --sync: it never returns when the pointer is already there.
    return Run({"xdotool", "mousemove", std::to_string(X), std::to_string(Y), "sleep", "0.15"}).has_value();
}

bool Desktop::Click(int X, int Y, int Button)
{
    // The pointer arrives first and rests a moment, as a hand would: controls see it enter
    // before the press.
    return Run({"xdotool", "mousemove", std::to_string(X), std::to_string(Y), "sleep", "0.15", "click",
                std::to_string(Button)})
        .has_value();
}

bool Desktop::Type(const std::string& Text, int DelayMs)
{
    return Run({"xdotool", "type", "--delay", std::to_string(DelayMs), Text}, Millis(30000)).has_value();
}

// Uses the default 15 s timeout of Run.
bool Desktop::Key(const std::string& KeySym) { return Run({"xdotool", "key", KeySym}).has_value(); }

std::optional<Image> Desktop::Grab(int X, int Y, int W, int H)
{
    // The rectangle must lie within the screen size given to Start, since x11grab cannot capture
    // outside the display.
    if (X < 0 || Y < 0 || X + W > FWidth || Y + H > FHeight)
        return std::nullopt;
    // The counter is shared by every Desktop in the process, so grabs never reuse a file name.
    static int counter = 0;
    const std::string file = FScratch.File("grab-" + std::to_string(++counter) + ".rgb");
    const auto out = Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                          std::to_string(W) + "x" + std::to_string(H), "-i",
                          FX.Display() + "+" + std::to_string(X) + "," + std::to_string(Y), "-frames:v", "1", "-f",
                          "rawvideo", "-pix_fmt", "rgb24", "-y", file},
                         Millis(20000));
    if (!out)
        return std::nullopt;
    Image image;
    image.Width = W;
    image.Height = H;
    const std::string bytes = ReadFile(file);
    std::remove(file.c_str());
    // A short capture is rejected; 100x50 needs exactly 15000 bytes. The file is removed before
    // this check, so it does not pile up.
    if (bytes.size() != static_cast<std::size_t>(W) * H * 3)
        return std::nullopt;
    image.Pixels.assign(bytes.begin(), bytes.end());
    return image;
}

// ---- /proc ----

namespace {

// Fields of /proc/<pid>/stat after the command name, counted from 1 = state.
std::vector<std::string> StatFields(pid_t Pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
    // The last ')' is used because the command name may itself hold ')' or spaces. The field after
    // ") " is the state.
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 2));
    std::string f;
    while (rest >> f)
        fields.push_back(f);
    return fields;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t Pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc)) {
        // Entries such as "self" parse as 0 and are skipped. Zombies are left out, so a dead child
        // is not listed.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const auto fields = StatFields(pid);
        // fields[0] is the state, fields[1] the parent.
        if (fields.size() > 1 && fields[0] != "Z" && std::atoi(fields[1].c_str()) == Pid)
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

int ThreadCount(pid_t Pid)
{
    const auto fields = StatFields(Pid);
    // num_threads is field 20 of stat, the 18th after the name.
    return fields.size() > 17 ? std::atoi(fields[17].c_str()) : -1;
}

long ResidentKiB(pid_t Pid)
{
    // VmRSS is given in kB in /proc/<pid>/status, so the number is returned as it stands.
    const auto rss = NumberAfter(ReadFile("/proc/" + std::to_string(Pid) + "/status"), "VmRSS:");
    return rss ? *rss : -1;
}

double CpuSeconds(pid_t Pid)
{
    const auto fields = StatFields(Pid);
    // utime and stime are fields 14 and 15 of stat, the 12th and 13th after the name.
    if (fields.size() < 13)
        return -1;
    // Example: 150 user and 100 system ticks at 100 ticks per second give 2.5 s.
    const double ticks = static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str()));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace e2e
