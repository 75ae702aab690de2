// Dragging the real program's window with real X pointer events, under a window manager.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Peers.h"
#include "Spawn.h"
#include "TestDisplay.h"

namespace {

using vistrel_peers::Millis;

struct TPoint {
    int X = 0;
    int Y = 0;
    bool operator==(const TPoint& O) const { return X == O.X && Y == O.Y; }
};

std::ostream& operator<<(std::ostream& S, const TPoint& P)
{
    return S << "(" << P.X << ", " << P.Y << ")";
}

// One drag: a press of Button on the window's background, three moves, and, when Other is
// not 0, a press and a release of that button between the moves.
struct TDragCase {
    const char* Name;
    int Button;
    int Other;
};

void PrintTo(const TDragCase& C, std::ostream* Os)
{
    *Os << C.Name;
}

class WindowDrag : public ::testing::TestWithParam<TDragCase> {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(FX.Start("1024x768x24", "", &error)) << error;
        const std::string display = FX.Display();
        // The commands below (xprop, xdotool) find the display here.
        setenv("DISPLAY", display.c_str(), 1);
        const char* asan = std::getenv("ASAN_OPTIONS");
        FEnv = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + FScratch.Path(), "TMPDIR=" + FScratch.Path(),
                std::string("LSAN_OPTIONS=suppressions=") + LUMORA_LSAN_SUPP,
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":strict_string_checks=0"};
        FWm = Spawn({"openbox", "--sm-disable"}, FEnv);
        // The window manager announces itself on the root window once it manages windows.
        bool managing = false;
        for (int i = 0; i < 100 && !managing; ++i) {
            const auto root = Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            managing = root && root->find("window id") != std::string::npos;
            if (!managing)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(managing) << "openbox did not start";
        FProgram = Spawn({LUMORA_OBSERVED}, FEnv);
        const auto id = Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Lumora"});
        ASSERT_TRUE(id && !id->empty()) << "the window was not shown";
        FWindow = id->substr(0, id->find('\n'));
    }

    void TearDown() override
    {
        for (pid_t pid : {FProgram, FWm}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        FX.Stop();
    }

    std::optional<std::string> Run(const std::vector<std::string>& Argv)
    {
        return vistrel_peers::RunCommand(Argv, FScratch.Path(), Millis(30000));
    }

    // Where the window's top-left corner is on the screen.
    TPoint WindowAt()
    {
        const auto shell = Run({"xdotool", "getwindowgeometry", "--shell", FWindow});
        TPoint p{-1, -1};
        if (!shell)
            return p;
        std::istringstream lines(*shell);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("X=", 0) == 0)
                p.X = std::stoi(line.substr(2));
            else if (line.rfind("Y=", 0) == 0)
                p.Y = std::stoi(line.substr(2));
        }
        return p;
    }

    // Where the window is once it has reached Expected, or where it is after 10 s: on a loaded
    // machine the window manager may place it a moment after the last pointer event.
    TPoint WindowReaches(TPoint Expected)
    {
        TPoint p = WindowAt();
        for (int i = 0; i < 100 && !(p == Expected); ++i) {
            std::this_thread::sleep_for(Millis(100));
            p = WindowAt();
        }
        return p;
    }

    // Runs one xdotool command line; a short pause follows every step so that the window and
    // the window manager see each event on its own.
    bool Pointer(const std::vector<std::string>& Steps)
    {
        std::vector<std::string> argv{"xdotool"};
        for (const std::string& step : Steps) {
            std::istringstream words(step);
            for (std::string w; words >> w;)
                argv.push_back(w);
            argv.insert(argv.end(), {"sleep", "0.15"});
        }
        return Run(argv).has_value();
    }

    static std::string MoveTo(TPoint P) { return "mousemove " + std::to_string(P.X) + " " + std::to_string(P.Y); }

    // Also the program's runtime directory (mkdtemp makes it 0700, as the single-instance lock asks).
    vistrel_peers::TempDir FScratch;
    std::vector<std::string> FEnv;
    std::string FWindow;
    TestDisplay FX;
    pid_t FWm = -1;
    pid_t FProgram = -1;
};

TEST_P(WindowDrag, TheWindowFollowsUntilItsButtonIsReleasedAndThenStays)
{
    const TDragCase& c = GetParam();
    const TPoint start = WindowAt();
    ASSERT_GE(start.X, 0);
    // On the background picture below the code-entry panel: 5 pixels of margin, then (180, 480).
    const TPoint grip{start.X + 185, start.Y + 485};
    const std::string button = std::to_string(c.Button);
    std::vector<std::string> drag{MoveTo(grip), "mousedown " + button, MoveTo({grip.X + 20, grip.Y + 10})};
    if (c.Other)
        drag.push_back("mousedown " + std::to_string(c.Other));
    drag.push_back(MoveTo({grip.X + 40, grip.Y + 20}));
    if (c.Other)
        drag.push_back("mouseup " + std::to_string(c.Other));
    drag.push_back(MoveTo({grip.X + 60, grip.Y + 30}));
    drag.push_back("mouseup " + button);
    ASSERT_TRUE(Pointer(drag));
    const TPoint released = WindowReaches({start.X + 60, start.Y + 30});
    EXPECT_EQ(released, (TPoint{start.X + 60, start.Y + 30})) << "the window did not follow the pointer";

    // With no button held, moving the pointer leaves the window where it is.
    ASSERT_TRUE(Pointer({MoveTo({grip.X + 160, grip.Y - 100}), MoveTo({grip.X - 120, grip.Y + 60}), "sleep 0.5"}));
    EXPECT_EQ(WindowAt(), released) << "the window still follows the pointer after the release";

    // The next left click on the window is the window's again: a left drag moves it once more.
    ASSERT_TRUE(Pointer({MoveTo({released.X + 185, released.Y + 485}), "mousedown 1",
                         MoveTo({released.X + 185 - 30, released.Y + 485 - 20}), "mouseup 1"}));
    EXPECT_EQ(WindowReaches({released.X - 30, released.Y - 20}), (TPoint{released.X - 30, released.Y - 20}));
}

INSTANTIATE_TEST_SUITE_P(Buttons, WindowDrag,
                         ::testing::Values(TDragCase{"Right", 3, 0}, TDragCase{"Middle", 2, 0},
                                           TDragCase{"Left", 1, 0}, TDragCase{"RightWithALeftPressInBetween", 3, 1},
                                           TDragCase{"LeftWithARightPressInBetween", 1, 3}),
                         [](const ::testing::TestParamInfo<TDragCase>& Info) { return Info.param.Name; });

}  // namespace
