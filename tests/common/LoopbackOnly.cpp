// Linked into every test and benchmark that drives the window or the program. Before main runs,
// the process moves into a network namespace of its own whose only interface is loopback: a code
// typed by mistake (a 6-digit one names 192.168.x.y) then meets "network unreachable" instead of
// a stranger's computer. The namespace belongs to the thread that makes it, so this runs while
// the process still has one thread; every thread and child started later inherits it.
#include "LoopbackOnly.h"

#include <unistd.h>

#include <cstdio>

#include "NetworkNamespace.h"

// Defined by the part that test programs get (LoopbackOnlyGate.cpp), which turns a process that
// could not be confined into skipped or failed tests. Without it, nothing may run at all.
extern "C" void LumoraLoopbackOnlyGate() __attribute__((weak));

namespace {

TNamespaceOutcome& Outcome()
{
    static TNamespaceOutcome outcome;
    return outcome;
}

__attribute__((constructor)) void EnterLoopbackOnlyNetwork()
{
    Outcome() = EnterNewNetwork();
    if (Outcome().Ok() || LumoraLoopbackOnlyGate)
        return;
    std::fprintf(stderr, "cannot confine the program to loopback: %s\n", Outcome().Error.c_str());
    _exit(Outcome().Forbidden ? 77 : 97);
}

}  // namespace

const TNamespaceOutcome& LoopbackOnlyOutcome() { return Outcome(); }
