// Starts a program as a child of a test or a benchmark. Every child they start comes through here,
// so that none outlives the test that started it: the kernel sends each one a signal when the
// thread that started it ends, also when the test is killed. A child must therefore be started
// from a thread that lives at least as long as the child should (the test's own thread, say).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

struct SpawnOptions {
    int StdoutFd = -1;  // where its stdout goes; -1: nowhere
    int StderrFd = -1;  // where its stderr goes; -1: nowhere
    int PassFd = -1;    // when not -1, becomes its descriptor 3
    // What it gets when its starter ends. A display server wants SIGTERM, on which it removes its
    // lock and socket.
    int DeathSignal = SIGKILL;
    // Runs in the child right before exec; plain system calls only.
    void (*BeforeExec)() = nullptr;
};

// Env holds entries "NAME=value", which replace the same names in this process's environment, and
// bare names, which leave them out. The program is looked up on PATH. Its stdin is /dev/null.
// The child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                   const SpawnOptions& Options)
{
    // Everything is made ready before the fork: the child of a process with threads may only make
    // plain system calls.
    const auto nameOf = [](const std::string& Entry) { return Entry.substr(0, Entry.find('=')); };
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& mine : Env)
            replaced = replaced || nameOf(mine) == nameOf(*e);
        if (!replaced)
            entries.push_back(*e);
    }
    for (const std::string& mine : Env)
        if (mine.find('=') != std::string::npos)
            entries.push_back(mine);
    std::vector<char*> envp;
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& a : Argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (argv.size() < 2)
        return -1;

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Asked for before anything else, then checked: a parent that died before the request was
    // made sends nothing, and the child has been handed to another process by then.
    if (prctl(PR_SET_PDEATHSIG, Options.DeathSignal) != 0 || getppid() != parent)
        _exit(127);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 onto the same number keeps close-on-exec; the flag is cleared by hand there.
    const auto place = [](int From, int To) {
        if (From == To)
            fcntl(To, F_SETFD, 0);
        else
            dup2(From, To);
    };
    if (Options.PassFd >= 0)
        place(Options.PassFd, 3);
    place(null, 0);
    place(Options.StdoutFd >= 0 ? Options.StdoutFd : null, 1);
    place(Options.StderrFd >= 0 ? Options.StderrFd : null, 2);
    if (Options.BeforeExec)
        Options.BeforeExec();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Its stdout goes to StdoutFd and its stderr to StderrFd (or nowhere).
inline pid_t Spawn(const std::vector<std::string>& Argv, const std::vector<std::string>& Env, int StdoutFd = -1,
                   int StderrFd = -1)
{
    SpawnOptions options;
    options.StdoutFd = StdoutFd;
    options.StderrFd = StderrFd;
    return Spawn(Argv, Env, options);
}
