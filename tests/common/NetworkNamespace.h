// The one way a test gets a network of its own, whoever runs it. Root makes network namespaces
// outright; any other user needs a user namespace first, and only a process with one thread may
// make that, so every process linked with this makes it before main runs. The user keeps their
// own uid and gid in it: files a test makes stay the user's, and the program sees the owner it
// would see outside, so a check of who owns a folder behaves as it does for a real user.
#pragma once

#include <string>

struct TNamespaceOutcome {
    std::string Error;
    // The kernel does not let this user have namespaces at all: the tests that need one are
    // skipped, saying so, rather than failed or run on the machine's own network.
    bool Forbidden = false;

    bool Ok() const { return Error.empty(); }
};

// Whether this process may make namespaces, with the user namespace made on first call when it
// needs one. The answer never changes afterwards.
const TNamespaceOutcome& OwnUserNamespace();

// Moves the calling thread into a new network namespace whose loopback is up. Threads and
// children it starts afterwards live there too.
TNamespaceOutcome EnterNewNetwork();

// For a child about to exec, as Spawn's BeforeExec: keeps CAP_NET_ADMIN in the calling thread's
// namespaces, as nft needs. A user other than root loses every capability at exec, so the child
// keeps this one as ambient. Should that fail, nft says so itself: "Operation not permitted".
void KeepNetAdminAcrossExec();
