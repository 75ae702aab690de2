// Figures of the real program under Xvfb: CPU used while it idles on the code-entry panel, the
// UI thread's CPU while the connecting panel's picture turns, and the time from a click on the
// close button to the end of the process. With a directory as argument it also saves
// screenshots of the four panels there.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Spawn.h"
#include "TestDisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of a process, or of one of its threads, in clock ticks.
long long CpuTicks(pid_t Pid, pid_t Thread = 0)
{
    const std::string proc = "/proc/" + std::to_string(Pid);
    std::ifstream stat(Thread ? proc + "/task/" + std::to_string(Thread) + "/stat" : proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoll(f);
        if (i == 15)
            stime = std::stoll(f);
    }
    return utime + stime;
}

constexpr int SampleSeconds = 20;

struct Sample {
    double Percent;
    long long Ticks;
};

// CPU of a process (or of one of its threads) over SampleSeconds, in per cent of one core.
Sample Measure(pid_t Pid, pid_t Thread = 0)
{
    const long long before = CpuTicks(Pid, Thread);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(SampleSeconds));
    const long long ticks = CpuTicks(Pid, Thread) - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds, ticks};
}

int Wait(pid_t Pid, int TimeoutMs, int& Status)
{
    const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Clock::now() < end) {
        if (waitpid(Pid, &Status, WNOHANG) == Pid)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    TestDisplay x;
    std::string error;
    if (!x.Start("1024x768x24", "", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string display = x.Display();
    const auto runtime = std::filesystem::temp_directory_path() / ("lumora-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    // Its received-files folder too stays in the bench's own place.
    const std::vector<std::string> env = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime.string(),
                                          "TMPDIR=" + runtime.string()};

    if (argc > 1) {
        const pid_t screens = Spawn({LUMORA_SCREENS, argv[1]}, env);
        int status = 0;
        Wait(screens, 30000, status);
        std::printf("screenshots of the four panels in %s\n", argv[1]);
    }

    // The connecting panel in a window of its own process: the real program reaches it only
    // with a receiver that neither answers nor refuses for 20 s. Its main thread is the UI thread.
    {
        const pid_t window = Spawn({LUMORA_SCREENS, "--connecting", std::to_string(SampleSeconds + 5)}, env);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Sample s = Measure(window, window);
        std::printf("connecting panel, UI thread: %.2f %% of one core over %d s (%lld ticks)\n", s.Percent,
                    SampleSeconds, s.Ticks);
        int status = 0;
        if (!Wait(window, 15000, status)) {
            kill(window, SIGKILL);
            waitpid(window, nullptr, 0);
        }
    }

    const pid_t program = Spawn({LUMORA_PROGRAM}, env);
    // Let it start and settle on the code-entry panel.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Sample idle = Measure(program);
    std::printf("idle on the code-entry panel: %.2f %% of one core over %d s (%lld ticks)\n", idle.Percent,
                SampleSeconds, idle.Ticks);

    const auto clicked = Clock::now();
    const pid_t xdotool = Spawn({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Lumora", "mousemove",
                                 "--window", "%1", "342", "30", "click", "1"},
                                env);
    int status = 0;
    Wait(xdotool, 20000, status);
    const bool ended = Wait(program, 10000, status) != 0;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - clicked).count();
    if (ended)
        std::printf("close button to process end: %.0f ms (including xdotool start-up), exit code %d\n", ms,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else {
        std::printf("close button: the process did not end within 10 s\n");
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
    }
    x.Stop();
    std::filesystem::remove_all(runtime);
    return 0;
}
