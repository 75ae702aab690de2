// The X display of a test or a benchmark: Xvfb on a number of its own, chosen here rather than by
// the server, so that many suites starting displays at the same moment (also of other checkouts
// and other users of the machine) never trip over each other's lock files and sockets. The
// server's own lock file decides who has a number; the server ends with the test that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TestDisplay {
public:
    TestDisplay() = default;
    // Ends the server and gives its number back.
    ~TestDisplay();
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    // Starts Xvfb with one screen ("1024x768x24") and ExtraArgs (such as "-wr"); its output goes to
    // LogPath, or, when that is empty, to a file in the temporary place that goes with the display.
    // True once a client has connected; otherwise *Error names the display and the server's log,
    // which is kept.
    bool Start(const std::string& Screen, const std::string& LogPath, std::string* Error,
               const std::vector<std::string>& ExtraArgs = {});
    // ":N", or "" before a successful Start.
    const std::string& Display() const { return FDisplay; }
    pid_t Pid() const { return FPid; }
    void Signal(int Signal);
    // Ends the server at once (SIGKILL), as a crash would.
    void Kill();
    // Ends it politely, and at once if it has not gone within 3 s.
    void Stop();

private:
    enum class Outcome { Ready, NumberTaken, Failed };
    Outcome TryNumber(int Number, const std::string& Screen, const std::string& LogPath,
                      const std::vector<std::string>& ExtraArgs, std::string* Error);
    void End(bool Politely);
    void RemoveLeftovers(pid_t Server);
    void Release();

    pid_t FPid = -1;
    int FNumber = -1;
    std::string FOwnLog; // the log made here, removed with the display
    std::string FDisplay;
};
