/*
 * Stands in for the sharing library: each entry point records its name in one list, guarded by one
 * mutex, and VistrelStart also keeps its callback. Calls returns a copy of that list, and Reset
 * clears the list and the callback.
 */
#include "FakeVistrel.h"

#include <mutex>

namespace {

std::mutex Lock;
std::vector<std::string> Recorded;
VistrelStatusCallback LastCallback = nullptr;

void Record(std::string Call)
{
    std::lock_guard<std::mutex> lock(Lock);
    Recorded.push_back(std::move(Call));
}

}  // namespace

namespace fake_vistrel {

std::vector<std::string> Calls()
{
    std::lock_guard<std::mutex> lock(Lock);
    // Returns a copy taken under the lock, so a test can read it while other threads keep
    // recording.
    return Recorded;
}

void Reset()
{
    std::lock_guard<std::mutex> lock(Lock);
    Recorded.clear();
    LastCallback = nullptr;
}

VistrelStatusCallback Callback()
{
    std::lock_guard<std::mutex> lock(Lock);
    return LastCallback;
}

}  // namespace fake_vistrel

extern "C" {

int VistrelInit(void)
{
    Record("Init");
    return VISTREL_OK;
}

int VistrelStart(const char* rtspUrl, VistrelStatusCallback callback)
{
    // Takes the lock itself so that the Start entry and its callback change together; a null URL
    // is recorded as "(null)".
    std::lock_guard<std::mutex> lock(Lock);
    Recorded.push_back(std::string("Start ") + (rtspUrl ? rtspUrl : "(null)"));
    LastCallback = callback;
    return VISTREL_OK;
}

int VistrelStop(void)
{
    Record("Stop");
    return VISTREL_OK;
}

int VistrelExit(void)
{
    Record("Exit");
    return VISTREL_OK;
}

}
