// The real program under Xvfb: one instance per login, start-up failure, the close button.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LoopbackOnly.h"
#include "Spawn.h"
#include "TestDisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process whose stdout is read line by line.
class TProcess {
public:
    TProcess(const std::vector<std::string>& Argv, const std::vector<std::string>& Env)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        FPid = Spawn(Argv, Env, out[1]);
        close(out[1]);
        FOut = out[0];
    }
    ~TProcess()
    {
        if (FPid > 0 && !FExited) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        close(FOut);
    }

    // The next line, or "" when none came within TimeoutMs or the output ended.
    std::string ReadLine(int TimeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            const auto nl = FBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return "";
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[512];
            const ssize_t n = read(FOut, buf, sizeof buf);
            if (n <= 0)
                return "";
            FBuffer.append(buf, static_cast<size_t>(n));
        }
    }

    // Everything the process writes until it ends (at most TimeoutMs).
    std::vector<std::string> ReadAll(int TimeoutMs)
    {
        std::vector<std::string> lines;
        const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Clock::now() < end) {
            std::string line = ReadLine(100);
            if (!line.empty())
                lines.push_back(line);
            else if (Exited(0))
                break;
        }
        return lines;
    }

    // Waits up to TimeoutMs; true once the process has ended.
    bool Exited(int TimeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!FExited) {
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid) {
                FExited = true;
                FStatus = status;
                break;
            }
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool ExitedWithZero() const { return FExited && WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0; }
    int Status() const { return FStatus; }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FBuffer;
    bool FExited = false;
    int FStatus = 0;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FRuntime = std::filesystem::temp_directory_path() /
                   ("lumora-app-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FRuntime);
        chmod(FRuntime.c_str(), 0700);
        std::string error;
        ASSERT_TRUE(FX.Start("1024x768x24", "", &error)) << error;
        FDisplay = FX.Display();
    }

    void TearDown() override
    {
        FX.Stop();
        std::filesystem::remove_all(FRuntime);
    }

    std::vector<std::string> Env() const
    {
        // The system's D-Bus library, which Qt loads, keeps a buffer to the end of the process;
        // the X keyboard library hands strndup a buffer without a terminating NUL, which only
        // strict string checks object to.
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {"DISPLAY=" + FDisplay, "XDG_RUNTIME_DIR=" + FRuntime.string(), "TMPDIR=" + FRuntime.string(),
                std::string("LSAN_OPTIONS=suppressions=") + LUMORA_LSAN_SUPP,
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":strict_string_checks=0"};
    }

    std::unique_ptr<TProcess> Start(const char* Program)
    {
        return std::make_unique<TProcess>(std::vector<std::string>{Program}, Env());
    }

    // Clicks at (X, Y) in the program's window, as a person with a mouse would.
    bool ClickInWindow(int X, int Y)
    {
        TProcess xdotool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Lumora", "mousemove", "--window", "%1",
                          std::to_string(X), std::to_string(Y), "click", "1"},
                         Env());
        return xdotool.Exited(20000) && xdotool.ExitedWithZero();
    }

    std::filesystem::path FRuntime;
    std::string FDisplay;
    TestDisplay FX;
};

constexpr int StartTimeoutMs = 30000;
const std::string WindowShown = "SHOWN 370x610";

TEST_F(AppTest, SecondStartEndsAtOnceAndLeavesTheFirstAlone)
{
    auto first = Start(LUMORA_OBSERVED);
    ASSERT_EQ(first->ReadLine(StartTimeoutMs), WindowShown);
    auto second = Start(LUMORA_OBSERVED);
    const std::vector<std::string> shown = second->ReadAll(StartTimeoutMs);
    ASSERT_TRUE(second->Exited(0));
    EXPECT_TRUE(second->ExitedWithZero());
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(first->Exited(200)) << "the first instance must go on";
    EXPECT_EQ(first->ReadLine(100), "") << "and show nothing new";
}

TEST_F(AppTest, CloseButtonEndsTheProgramWithZero)
{
    auto program = Start(LUMORA_OBSERVED);
    ASSERT_EQ(program->ReadLine(StartTimeoutMs), WindowShown);
    // The close button: 5 pixels of margin, then 320 + 17 across and 8 + 17 down. Timed from
    // xdotool's return: the click came before it, and finding the window first is xdotool's own
    // time, which a busy machine stretches.
    ASSERT_TRUE(ClickInWindow(5 + 320 + 17, 5 + 8 + 17));
    const auto clicked = Clock::now();
    ASSERT_TRUE(program->Exited(10000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count();
    EXPECT_TRUE(program->ExitedWithZero());
    RecordProperty("CloseToExitMs", static_cast<int>(ms));
    // Within a second on an idle machine (bench/gui times it); a sanitizer build on a loaded one
    // takes several.
    EXPECT_LT(ms, 8000);
    // Once it has ended, the program can be started again.
    auto again = Start(LUMORA_OBSERVED);
    EXPECT_EQ(again->ReadLine(StartTimeoutMs), WindowShown);
}

TEST_F(AppTest, ConstructorFailureIsShownOnceAndTheWindowNever)
{
    auto program = Start(LUMORA_MISSING_BUTTON);
    const std::vector<std::string> lines = program->ReadAll(StartTimeoutMs);
    ASSERT_TRUE(program->Exited(0));
    EXPECT_TRUE(program->ExitedWithZero());
    EXPECT_EQ(lines, (std::vector<std::string>{"DIALOG Resource MIN_OVER not found"}));
}

// The names in Dir that begin with Prefix.
std::vector<std::string> NamesIn(const std::filesystem::path& Dir, const std::string& Prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
        if (entry.path().filename().string().rfind(Prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Another user of the machine ran the program first: their directories stand in the shared
// temporary place under the names this user's run would take, and they remove them while this
// user's first run goes on. It starts all the same, takes away what it made for the run alone when
// it ends, and a second start still finds the first: the lock is in the user's state home, where
// the other user can neither take nor free a name.
TEST_F(AppTest, StaysOneInstanceWhileAnotherUserTakesAndFreesItsNamesInTheSharedPlace)
{
    // Shared as /tmp is: open to all, sticky.
    const std::filesystem::path shared = FRuntime / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::filesystem::path state = FRuntime / "state";
    const std::string userDir = "lumora-" + std::to_string(geteuid());
    for (const std::string& name : {std::string("KivWin"), userDir}) {
        const std::filesystem::path planted = shared / name;
        ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
        // Root hands them to another user. An ordinary user cannot, and leaves them open for
        // everyone to write to, which makes them just as unfit for the program.
        if (geteuid() == 0)
            ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        else
            ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
    }
    // No runtime directory: the user logged in without one.
    std::vector<std::string> env;
    for (const std::string& entry : Env())
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0)
            env.push_back(entry);
    env.insert(env.end(), {"XDG_RUNTIME_DIR", "XDG_STATE_HOME=" + state.string(), "TMPDIR=" + shared.string()});

    TProcess first({LUMORA_OBSERVED}, env);
    ASSERT_EQ(first.ReadLine(StartTimeoutMs), WindowShown);
    EXPECT_EQ(NamesIn(shared, "KivWin-").size(), 1u) << "a directory of the run's own for received files";
    std::filesystem::remove_all(shared / userDir);
    TProcess second({LUMORA_OBSERVED}, env);
    EXPECT_TRUE(second.ReadAll(StartTimeoutMs).empty());
    ASSERT_TRUE(second.Exited(0));
    EXPECT_TRUE(second.ExitedWithZero()) << "the second start of the same user ends at once";
    EXPECT_TRUE(std::filesystem::exists(state / "lumora" / "WM_NIMBRA_TESSARY")) << "the lock is in the state home";

    ASSERT_TRUE(ClickInWindow(5 + 320 + 17, 5 + 8 + 17));
    ASSERT_TRUE(first.Exited(10000));
    EXPECT_TRUE(first.ExitedWithZero());
    EXPECT_TRUE(NamesIn(shared, "KivWin-").empty()) << "the run's own directory is gone with it";
    EXPECT_TRUE(NamesIn(shared, userDir).empty()) << "nothing of the user's in the shared place";
    EXPECT_TRUE(std::filesystem::is_empty(shared / "KivWin")) << "KivWin was used";
}

// A display number that nothing serves here.
std::string AbsentDisplay()
{
    for (int n = 4000;; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (!std::filesystem::exists(socket) && !std::filesystem::exists(lock))
            return ":" + std::to_string(n);
    }
}

TEST(NoDisplay, TheProgramSaysSoInOneLineAndEndsWithOne)
{
    const std::string absent = AbsentDisplay();
    const struct {
        const char* Display;
        std::string Line;
    } cases[] = {
        {nullptr, "lumora: no display could be opened (DISPLAY is unset)"},
        {absent.c_str(), "lumora: no display could be opened (DISPLAY=" + absent + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Display ? c.Display : "unset");
        // No Qt platform chosen, and the program's stderr read as its stdout.
        std::vector<std::string> argv = {"env", "-u", "QT_QPA_PLATFORM"};
        if (!c.Display)
            argv.insert(argv.end(), {"-u", "DISPLAY"});
        argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" 2>&1", LUMORA_OBSERVED});
        std::vector<std::string> env = {std::string("LSAN_OPTIONS=suppressions=") + LUMORA_LSAN_SUPP};
        if (c.Display)
            env.push_back(std::string("DISPLAY=") + c.Display);
        TProcess program(argv, env);
        EXPECT_EQ(program.ReadAll(30000), std::vector<std::string>{c.Line});
        ASSERT_TRUE(program.Exited(0));
        ASSERT_TRUE(WIFEXITED(program.Status())) << "ended by signal " << WTERMSIG(program.Status());
        EXPECT_EQ(WEXITSTATUS(program.Status()), 1);
    }
}

}  // namespace

// The program under test is this process's child: whatever it is made to connect to, only
// loopback is there.
TEST(LoopbackOnly, TheProgramsStartedHereSeeOnlyLoopback)
{
    EXPECT_EQ(NetworkInterfaces(), std::set<std::string>{"lo"});
}
