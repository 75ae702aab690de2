// Starts a program as a child of a test or a benchmark, with a few more environment entries.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

// Its stdout goes to StdoutFd and its stderr to StderrFd (or nowhere). The child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& Argv, const std::vector<std::string>& Env, int StdoutFd = -1,
                   int StderrFd = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(StdoutFd >= 0 ? StdoutFd : null, 1);
        dup2(StderrFd >= 0 ? StderrFd : null, 2);
        for (const std::string& e : Env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : Argv)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}
