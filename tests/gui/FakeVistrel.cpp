// A desktop-sharing library with the real one's four C entry points that only records calls.
#include "FakeVistrel.h"

#include <mutex>

#include "Vistrel.h"

namespace {
// One lock guards both Calls and Callback, so the entry points and the test's readers may run on
// different threads.
std::mutex Lock;
std::vector<std::string> Calls;
VistrelStatusCallback Callback = nullptr;

// Every fake entry point appends its call name and reports VISTREL_OK.
int Record(std::string Call)
{
    std::lock_guard<std::mutex> lock(Lock);
    Calls.push_back(std::move(Call));
    return VISTREL_OK;
}
}  // namespace

std::vector<std::string> VistrelCalls()
{
    std::lock_guard<std::mutex> lock(Lock);
    return Calls;
}

void ClearVistrelCalls()
{
    std::lock_guard<std::mutex> lock(Lock);
    Calls.clear();
}

VistrelStatusCallback VistrelCallback()
{
    std::lock_guard<std::mutex> lock(Lock);
    return Callback;
}

extern "C" {
int VistrelInit(void)
{
    return Record("Init");
}
// Callback is stored before the call is recorded, so once "Start ..." appears in VistrelCalls,
// VistrelCallback already returns it. A null URL is recorded as "Start " followed by nothing.
int VistrelStart(const char* rtspUrl, VistrelStatusCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(Lock);
        Callback = callback;
    }
    return Record(std::string("Start ") + (rtspUrl ? rtspUrl : ""));
}
int VistrelStop(void)
{
    return Record("Stop");
}
int VistrelExit(void)
{
    return Record("Exit");
}
}
