/*
 * Gives the process, once and before main, a user namespace of its own unless it already holds
 * CAP_SYS_ADMIN, and keeps that outcome in a static that never changes. EnterNewNetwork builds on
 * that outcome: it moves the calling thread into a fresh network namespace and raises its
 * loopback. KeepNetAdminAcrossExec lets a child about to exec keep CAP_NET_ADMIN. Failures come
 * back as a TNamespaceOutcome carrying errno's text and whether the kernel refused outright.
 */
#include "NetworkNamespace.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno, so it must be called before any other call that could change it.
std::string Reason(const std::string& What) { return What + ": " + std::strerror(errno); }

// The ways a kernel says no to unprivileged user namespaces: a sysctl or a security module
// (EPERM, EACCES) or a limit of zero (ENOSPC, EUSERS).
bool Refused(int Error) { return Error == EPERM || Error == EACCES || Error == ENOSPC || Error == EUSERS; }

// A version 3 header with pid 0 asks about the calling thread; the sets span two 32-bit words.
bool ReadCapabilities(__user_cap_header_struct& Header, __user_cap_data_struct (&Data)[_LINUX_CAPABILITY_U32S_3])
{
    Header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &Header, Data) == 0;
}

bool HasEffective(int Capability)
{
    __user_cap_header_struct header;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // The macros pick the word and the bit: capability 40 sits in word 1 as bit 8.
    return ReadCapabilities(header, data) && (data[CAP_TO_INDEX(Capability)].effective & CAP_TO_MASK(Capability)) != 0;
}

bool WriteProcFile(const char* Path, const std::string& Text)
{
    const int fd = ::open(Path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    // Saved across close so that the caller's Refused check sees the error from the write; a short
    // write also counts as a failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

TNamespaceOutcome MakeUserNamespace()
{
    // Such a process can make network namespaces directly, so an empty, Ok outcome is returned.
    if (HasEffective(CAP_SYS_ADMIN))
        return {};
    // Read before unshare, because inside the new namespace the ids stay unmapped until the maps
    // are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) {
        const bool refused = Refused(errno);
        return {Reason(refused ? "the kernel does not let this user make a user namespace, so the test cannot "
                                 "have a network of its own (unshare)"
                               : "cannot make a user namespace"),
                refused};
    }
    // Only our own ids are mapped, each to itself: the one mapping a user may write.
    const struct {
        const char* Path;
        std::string Text;
    } maps[] = {{"/proc/self/setgroups", "deny"},
                {"/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"},
                {"/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"}};
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    for (const auto& m : maps) {
        if (!WriteProcFile(m.Path, m.Text)) {
            const bool refused = Refused(errno);
            return {Reason(std::string(refused ? "the kernel does not let this user map its ids in a user namespace ("
                                               : "cannot write ") +
                           m.Path + (refused ? ")" : "")),
                    refused};
        }
    }
    return {};
}

// Made while the process still has one thread: later, a test may be too late.
__attribute__((constructor)) void MakeUserNamespaceAtStart() { OwnUserNamespace(); }

std::string BringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Reason("cannot open a socket to bring lo up");
    std::string error;
    ifreq ifr{};
    // The byte left over, already zeroed by ifr{}, ends the name.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        error = Reason("cannot read the flags of lo");
    } else {
        // Adds IFF_UP to the flags just read, so the other flags stay as they were; loopback
        // starts down in a new namespace.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            error = Reason("cannot bring lo up");
    }
    ::close(fd);
    return error;
}

void KeepAcrossExec(int Capability)
{
    __user_cap_header_struct header;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!ReadCapabilities(header, data))
        return;
    // The ambient raise needs the capability in the inheritable set, so that set is written first;
    // if capset fails, nothing is raised.
    data[CAP_TO_INDEX(Capability)].inheritable |= CAP_TO_MASK(Capability);
    if (::syscall(SYS_capset, &header, data) == 0)
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, Capability, 0, 0);
}

}  // namespace

const TNamespaceOutcome& OwnUserNamespace()
{
    // Made on the first call only; the start-up constructor makes sure that call happens while the
    // process has one thread.
    static const TNamespaceOutcome outcome = MakeUserNamespace();
    return outcome;
}

TNamespaceOutcome EnterNewNetwork()
{
    const TNamespaceOutcome& user = OwnUserNamespace();
    if (!user.Ok())
        return user;
    // This affects only the calling thread.
    if (::unshare(CLONE_NEWNET) != 0)
        return {Reason("cannot make a network namespace"), false};
    return {BringLoopbackUp(), false};
}

void KeepNetAdminAcrossExec()
{
    KeepAcrossExec(CAP_NET_ADMIN);
}
