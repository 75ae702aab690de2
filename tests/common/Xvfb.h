// An X server of its own for a test or a benchmark: Xvfb picks a free display number and says
// which, so runs side by side never meet on one display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// One try. Without -noreset the server starts itself over when its last client leaves, and a
// client that connects just then can wait for its greeting for ever: a program started right
// after another had ended hung so. Ended: the server gave up before naming its display.
inline std::string StartXvfbOnce(pid_t& Pid, bool& Ended)
{
    Ended = false;
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    Pid = fork();
    if (Pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string display;
    char buf[32];
    pollfd p{fds[0], POLLIN, 0};
    while (display.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            Ended = true;
            break;
        }
        display.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const auto end = display.find('\n');
    return end == std::string::npos ? "" : ":" + display.substr(0, end);
}

// Starts Xvfb with one 1024x768 screen; returns its display (":N"), or "" when it did not say
// which within 20 s. Pid is the server's process, for the caller to end. Servers started at the
// same moment can trip over each other's lock files while each looks for a free display, and
// the loser gives up: such a start is tried again, a few times.
inline std::string StartXvfb(pid_t& Pid)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool ended = false;
        std::string display = StartXvfbOnce(Pid, ended);
        if (!display.empty() || !ended)
            return display;
        waitpid(Pid, nullptr, 0);
        Pid = -1;
        usleep(static_cast<useconds_t>(50000 + 50000 * attempt));
    }
    return "";
}
