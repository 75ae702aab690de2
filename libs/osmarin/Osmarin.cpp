/*
 * Exports the two C entry points, binding the library's fill functions to the live /sys/class/net
 * tree and to the kernel SSID query.
 */
#include "Osmarin.h"

#include "NetInterfaces.h"
#include "WirelessQuery.h"

static_assert(OSMARIN_BUFFER_SIZE == osmarin::kBufferSize, "one buffer size for the API and the library");

extern "C" int RZ_GetSsidName(char* buffer)
{
    return osmarin::FillSsidName(buffer, osmarin::kSysClassNet, osmarin::QueryKernelSsid);
}

extern "C" int RZ_GetLocalConnName(char* buffer)
{
    return osmarin::FillLocalConnName(buffer, osmarin::kSysClassNet);
}
