// Figures of the real program under Xvfb: CPU used while it idles on the code-entry panel, and
// the time from a click on the close button to the end of the process. With a directory as
// argument it also saves screenshots of the four panels there.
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

// User plus system time of a process, in clock ticks.
long long CpuTicks(pid_t Pid)
{
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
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
    const std::vector<std::string> env = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime.string()};

    if (argc > 1) {
        const pid_t screens = Spawn({LUMORA_SCREENS, argv[1]}, env);
        int status = 0;
        Wait(screens, 30000, status);
        std::printf("screenshots of the four panels in %s\n", argv[1]);
    }

    const pid_t program = Spawn({LUMORA_PROGRAM}, env);
    // Let it start and settle on the code-entry panel.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    constexpr int SampleSeconds = 20;
    const long long before = CpuTicks(program);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(SampleSeconds));
    const long long after = CpuTicks(program);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("idle on the code-entry panel: %.2f %% of one core over %d s (%lld ticks)\n", percent, SampleSeconds,
                after - before);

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
