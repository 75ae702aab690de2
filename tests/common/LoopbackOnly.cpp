// Linked into every test and benchmark that drives the window or the program. Before main runs,
// the process moves into a network namespace of its own whose only interface is loopback: a code
// typed by mistake (a 6-digit one names 192.168.x.y) then meets "network unreachable" instead of
// a stranger's computer. The namespace belongs to the thread that makes it, so this runs while
// the process still has one thread; every thread and child started later inherits it.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What)
{
    std::fprintf(stderr, "cannot confine the test to loopback: %s: %s\n", What, std::strerror(errno));
    _exit(97);
}

void WriteProcFile(const char* Path, const std::string& Text)
{
    const int fd = ::open(Path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
        Fail(Path);
    ::close(fd);
}

void BringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        Fail("reading the flags of lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        Fail("bringing lo up");
    ::close(fd);
}

__attribute__((constructor)) void EnterLoopbackOnlyNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM)
            Fail("unshare");
        // Not root: a user namespace of our own grants the right to a network namespace. The
        // user and group stay what they are, so files made here are still ours.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            Fail("unshare with a user namespace");
        WriteProcFile("/proc/self/setgroups", "deny");
        WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    BringLoopbackUp();
}

}  // namespace
