// What the test process can reach: the names of its network interfaces. Linked with
// loopback_only, a test process sees nothing but "lo".
#pragma once

#include <ifaddrs.h>

#include <set>
#include <string>

#include "NetworkNamespace.h"

inline std::set<std::string> NetworkInterfaces()
{
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return names;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        names.insert(i->ifa_name);
    ::freeifaddrs(list);
    return names;
}

// Whether the process got its loopback-only network, and why not.
const TNamespaceOutcome& LoopbackOnlyOutcome();
