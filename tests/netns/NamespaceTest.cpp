// A test that needs a namespace is skipped, saying why, where the kernel refuses user namespaces;
// it fails on any other error, and it is never run outside its namespace. Where namespaces are
// allowed, both ways in work: confined to loopback, and a network of its own where nft drops.
//
// The refusal is a seccomp filter on the probe that answers unshare(CLONE_NEWUSER) with the errno
// of the case, as a sysctl, a security module or a limit of zero does. Root's probe also loses
// CAP_SYS_ADMIN, so that it takes the path of an ordinary user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

void RefuseUserNamespaces(int Errno)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(Errno) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(125);
}

struct ProbeRun {
    int Status = -1;
    std::string Output;
};

// Errno 0: no refusal. Output is stdout and stderr together; bounded at 60 s.
ProbeRun RunProbe(const char* Probe, int Errno)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (Errno != 0)
            RefuseUserNamespaces(Errno);
        ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
        ::execl(Probe, Probe, static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    ProbeRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{out[0], POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.Output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.Status, 0);
    }
    return run;
}

bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

}  // namespace

TEST(Namespaces, RefusedUserNamespacesSkipTheTestWithTheReasonAndOtherErrorsFailIt)
{
    const struct Case {
        const char* Name;
        const char* Probe;
        int Errno;
        bool Skipped;
    } cases[] = {
        {"confined, refused by a sysctl", CONFINED_PROBE, EPERM, true},
        {"confined, a limit of zero", CONFINED_PROBE, ENOSPC, true},
        {"confined, another error", CONFINED_PROBE, EINVAL, false},
        {"own network, refused by a sysctl", ISOLATED_PROBE, EPERM, true},
        {"own network, another error", ISOLATED_PROBE, EINVAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ProbeRun run = RunProbe(c.Probe, c.Errno);
        ASSERT_TRUE(WIFEXITED(run.Status)) << run.Output;
        EXPECT_FALSE(Has(run.Output, "probe ran")) << run.Output;
        EXPECT_TRUE(Has(run.Output, std::strerror(c.Errno))) << run.Output;
        if (c.Skipped) {
            EXPECT_EQ(WEXITSTATUS(run.Status), 0) << run.Output;
            EXPECT_TRUE(Has(run.Output, "[  SKIPPED ] Probe.")) << run.Output;
            EXPECT_TRUE(Has(run.Output, "does not let this user")) << run.Output;
        } else {
            EXPECT_NE(WEXITSTATUS(run.Status), 0) << run.Output;
            EXPECT_TRUE(Has(run.Output, "[  FAILED  ] Probe.")) << run.Output;
        }
    }
}

TEST(Namespaces, WhereTheyAreAllowedAnOrdinaryUsersTestRunsInThem)
{
    for (const char* probe : {CONFINED_PROBE, ISOLATED_PROBE}) {
        SCOPED_TRACE(probe);
        const ProbeRun run = RunProbe(probe, 0);
        ASSERT_TRUE(WIFEXITED(run.Status)) << run.Output;
        EXPECT_EQ(WEXITSTATUS(run.Status), 0) << run.Output;
        EXPECT_TRUE(Has(run.Output, "probe ran")) << run.Output;
        EXPECT_TRUE(Has(run.Output, "[  PASSED  ] 1 test.")) << run.Output;
    }
}
