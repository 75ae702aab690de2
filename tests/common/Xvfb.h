// An X server of its own for a test or a benchmark: Xvfb picks a free display number and says
// which, so runs side by side never meet on one display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

// Starts Xvfb with one 1024x768 screen; returns its display (":N"), or "" when it did not say
// which within 20 s. Pid is the server's process, for the caller to end.
inline std::string StartXvfb(pid_t& Pid)
{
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
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string display;
    char buf[32];
    pollfd p{fds[0], POLLIN, 0};
    while (display.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        display.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const auto end = display.find('\n');
    return end == std::string::npos ? "" : ":" + display.substr(0, end);
}
