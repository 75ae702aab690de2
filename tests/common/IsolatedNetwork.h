// A network of the test's own in which a receiver can vanish the way a switched-off one or a lost
// Wi-Fi link does: its packets are dropped (an nft rule), so nothing answers, nothing resets.
//
// The namespace belongs to the thread that makes it: build it first thing in the test body, on
// the main thread, so that every peer, worker thread and child process started afterwards lives
// in it. The destructor lifts the rule and puts the thread back where it was.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Spawn.h"

class TIsolatedNetwork {
public:
    TIsolatedNetwork()
    {
        FPrevious = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (FPrevious < 0)
            FError = std::string("cannot open the current network namespace: ") + std::strerror(errno);
        else if (::unshare(CLONE_NEWNET) != 0)
            FError = std::string("cannot make a network namespace: ") + std::strerror(errno);
        else
            BringLoopbackUp();
    }

    ~TIsolatedNetwork()
    {
        Lift();
        if (FPrevious >= 0) {
            ::setns(FPrevious, CLONE_NEWNET);
            ::close(FPrevious);
        }
    }

    TIsolatedNetwork(const TIsolatedNetwork&) = delete;
    TIsolatedNetwork& operator=(const TIsolatedNetwork&) = delete;

    bool Ok() const { return FError.empty(); }
    const std::string& Error() const { return FError; }

    // Every TCP packet to or from these ports is lost from now on, in both directions.
    bool Drop(const std::vector<int>& Ports)
    {
        std::string rules = "add table inet " + Table + "; add chain inet " + Table +
                            " in { type filter hook input priority 0; policy accept; }";
        for (const int port : Ports) {
            const std::string p = std::to_string(port);
            rules += "; add rule inet " + Table + " in tcp dport " + p + " drop";
            rules += "; add rule inet " + Table + " in tcp sport " + p + " drop";
        }
        FDropping = Nft(rules);
        return FDropping;
    }

    // The ports answer again.
    bool Lift()
    {
        if (!FDropping)
            return true;
        FDropping = !Nft("delete table inet " + Table);
        return !FDropping;
    }

private:
    static inline const std::string Table = "lumora_test";

    // nft is a child of this thread, so it works on this thread's namespace.
    static bool Nft(const std::string& Rules)
    {
        const pid_t pid = Spawn({"nft", Rules}, {});
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void BringLoopbackUp()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
            FError = std::string("cannot read the flags of lo: ") + std::strerror(errno);
        } else {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
                FError = std::string("cannot bring lo up: ") + std::strerror(errno);
        }
        if (fd >= 0)
            ::close(fd);
    }

    int FPrevious = -1;
    std::string FError;
    bool FDropping = false;
};
