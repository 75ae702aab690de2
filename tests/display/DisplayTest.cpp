// The test display helper: many displays started at the same moment from separate processes all
// work at once, a server that cannot start is reported with its log, and a killed server leaves no
// files that would keep its number from use.
#include "TestDisplay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (bounded) until Fd reads end-of-file: the moment its writer closes it.
bool WaitForClose(int Fd, int TimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    char byte;
    while (Clock::now() < deadline) {
        pollfd readable{Fd, POLLIN, 0};
        if (poll(&readable, 1, 100) > 0 && read(Fd, &byte, 1) <= 0)
            return true;
    }
    return false;
}

// What a client sees of the display: "WxH" of its first screen, or "" when it cannot connect.
std::string ScreenSize(const std::string& Display)
{
    xcb_connection_t* connection = xcb_connect(Display.c_str(), nullptr);
    std::string size;
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        size = std::to_string(screen->width_in_pixels) + "x" + std::to_string(screen->height_in_pixels);
    }
    xcb_disconnect(connection);
    return size;
}

// One process's part: start a display once Go closes, report "ok :N WxH" or the error on Results,
// and keep the display until Done closes, so that all of them are up at the same time.
[[noreturn]] void RunOne(int Go, int Results, int Done)
{
    std::string line;
    if (!WaitForClose(Go, 60000)) {
        line = "never told to start";
    } else {
        TestDisplay display;
        std::string error;
        if (display.Start("320x240x24", "", &error))
            line = "ok " + display.Display() + " " + ScreenSize(display.Display());
        else
            line = error;
        for (char& c : line)
            if (c == '\n')
                c = ' ';
        line = line.substr(0, 400) + "\n";
        if (write(Results, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(2);
        WaitForClose(Done, 120000);
    }
    _exit(0);
}

TEST(TestDisplay, SixteenStartedAtOnceFromSeparateProcessesAllWork)
{
    constexpr int kProcesses = 16;
    int go[2], results[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            close(results[0]);
            close(done[1]);
            RunOne(go[0], results[1], done[0]);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    close(go[0]);
    close(results[1]);
    close(done[0]);
    close(go[1]); // all of them start now

    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        pollfd readable{results[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t got = read(results[0], buffer, sizeof buffer);
        if (got <= 0)
            break; // every child has written its line or ended
        text.append(buffer, static_cast<size_t>(got));
        if (std::count(text.begin(), text.end(), '\n') == kProcesses)
            break;
    }
    close(done[1]);
    close(results[0]);
    for (pid_t child : children) {
        int status = 0;
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (waitpid(child, &status, WNOHANG) == 0 && Clock::now() < end)
            usleep(20000);
        if (Clock::now() >= end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::istringstream lines(text);
    std::string line;
    std::set<std::string> displays;
    int working = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string ok, display, size;
        fields >> ok >> display >> size;
        EXPECT_TRUE(ok == "ok" && size == "320x240") << line;
        working += ok == "ok" && size == "320x240";
        displays.insert(display);
    }
    EXPECT_EQ(working, kProcesses) << text;
    EXPECT_EQ(displays.size(), static_cast<size_t>(kProcesses)) << text;
}

TEST(TestDisplay, AServerThatCannotStartIsNamedWithItsLog)
{
    const ScratchDir dir("display-test-");
    ASSERT_FALSE(dir.Path().empty());
    const std::string log = dir.File("xvfb.log");
    TestDisplay display;
    std::string error;
    EXPECT_FALSE(display.Start("320x240x24", log, &error, {"-no-such-option"}));
    EXPECT_EQ(display.Display(), "");
    EXPECT_NE(error.find("Xvfb on display :"), std::string::npos) << error;
    EXPECT_NE(error.find(log), std::string::npos) << error;
    // The server's own words, both in the message and in the log that is kept.
    EXPECT_NE(error.find("-no-such-option"), std::string::npos) << error;
    std::ifstream kept(log);
    std::stringstream logText;
    logText << kept.rdbuf();
    EXPECT_NE(logText.str().find("-no-such-option"), std::string::npos);
}

TEST(TestDisplay, AKilledServerLeavesNoFilesThatKeepItsNumber)
{
    TestDisplay display;
    std::string error;
    ASSERT_TRUE(display.Start("320x240x24", "", &error)) << error;
    const std::string number = display.Display().substr(1);
    const pid_t server = display.Pid();
    display.Kill();
    // Once the number is let go another suite may take it at once; only the killed server's own
    // lock must be gone.
    std::ifstream lock("/tmp/.X" + number + "-lock");
    long holder = -1;
    lock >> holder;
    EXPECT_NE(holder, static_cast<long>(server));
    EXPECT_EQ(display.Display(), "");
}

} // namespace
