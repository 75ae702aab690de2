// A network of the test's own in which a receiver can vanish the way a switched-off one or a lost
// Wi-Fi link does: its packets are dropped (an nft rule), so nothing answers, nothing resets.
//
// The namespace belongs to the thread that makes it: build it first thing in the test body, on
// the main thread, so that every peer, worker thread and child process started afterwards lives
// in it. The destructor lifts the rule and puts the thread back where it was.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "NetworkNamespace.h"
#include "Spawn.h"

class TIsolatedNetwork {
public:
    TIsolatedNetwork()
    {
        FPrevious = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (FPrevious < 0)
            FOutcome.Error = std::string("cannot open the current network namespace: ") + std::strerror(errno);
        else
            FOutcome = EnterNewNetwork();
    }

    // A user other than root made its namespaces under a user namespace of its own, which may
    // not enter the machine's network again: the thread then stays here, with the rule lifted.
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

    bool Ok() const { return FOutcome.Ok(); }
    // The kernel lets this user have no namespace: the test is to be skipped with Error().
    bool Forbidden() const { return FOutcome.Forbidden; }
    const std::string& Error() const { return FOutcome.Error; }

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

    // nft is a child of this thread, so it works on this thread's namespace. An ordinary user's
    // PATH has no sbin, where it lives.
    static bool Nft(const std::string& Rules)
    {
        const std::string nft = ::access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "nft";
        SpawnOptions options;
        options.StderrFd = STDERR_FILENO;
        options.BeforeExec = KeepNetAdminAcrossExec;
        const pid_t pid = Spawn({nft, Rules}, {}, options);
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    int FPrevious = -1;
    TNamespaceOutcome FOutcome;
    bool FDropping = false;
};
