/*
 * Drops FFmpeg log output from threads holding a QuietThread through a once-installed callback
 * that checks a thread-local flag, forwarding everything else.
 */
#include "QuietLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

namespace vistrel {
namespace {

thread_local bool tlsQuiet = false;

void FilterLog(void* context, int level, const char* format, va_list arguments)
{
    if (tlsQuiet)
        return;
    av_log_default_callback(context, level, format, arguments);
}

} // namespace

void InstallQuietLog()
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&FilterLog); });
}

// Saving the previous flag lets nested scopes restore it correctly.
QuietThread::QuietThread() : previous_(tlsQuiet) { tlsQuiet = true; }

QuietThread::~QuietThread() { tlsQuiet = previous_; }

} // namespace vistrel
