// The C API. The one stream is a Session; these calls only swap sessions in and out of the
// registry under a short lock and do the waiting outside it, so a status callback that calls
// back into the library can never deadlock against a caller waiting for it.
#include "Vistrel.h"

#include "QuietLog.h"
#include "Session.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using vistrel::Session;

constexpr int64_t kLeftoverCaptureWaitUs = 300'000;

class Registry {
public:
    // Every caller waits for every stream that is still ending, so two Stops at once both return
    // only after the stream has stopped. A stream's own thread (a callback calling in) cannot wait
    // for itself, nor for another stream whose callback might be waiting for it: it only asks.
    void StopAll()
    {
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Streams stopped from their own callbacks are not waited for there; once over, they
            // are dropped here rather than kept until a caller from outside waits.
            ending_.erase(std::remove_if(ending_.begin(), ending_.end(),
                                         [](const std::shared_ptr<Session>& session) { return session->Finished(); }),
                          ending_.end());
            if (current_)
                ending_.push_back(std::move(current_));
            sessions = ending_;
        }
        for (auto& session : sessions)
            session->RequestStop();
        if (vistrel::IsLibraryThread())
            return;
        for (auto& session : sessions)
            session->WaitFinished();
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& session : sessions)
            ending_.erase(std::remove(ending_.begin(), ending_.end(), session), ending_.end());
    }

    int Start(const char* url, vistrel::StatusCallback callback)
    {
        StopAll();
        const char* display = std::getenv("DISPLAY");
        auto session = std::make_shared<Session>(url ? url : "", display ? display : "", callback);
        std::lock_guard<std::mutex> guard(lock_);
        // Another thread may have started a stream since StopAll; the later call wins.
        if (current_) {
            current_->RequestStop();
            ending_.push_back(std::move(current_));
        }
        // Started under the lock so that a callback calling VistrelStop finds the session.
        session->Start();
        current_ = std::move(session);
        return VISTREL_OK;
    }

private:
    std::mutex lock_;
    std::shared_ptr<Session> current_;
    std::vector<std::shared_ptr<Session>> ending_;
};

// Never destroyed: a callback may call exit(), and static destruction on a stream's own thread
// must not wait for that thread. Streams still running when the process ends simply end with it.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

extern "C" {

int VistrelInit(void)
{
    vistrel::InstallQuietLog();
    vistrel::RegisterDevices();
    return VISTREL_OK;
}

int VistrelStart(const char* rtspUrl, VistrelStatusCallback callback)
{
    vistrel::InstallQuietLog();
    try {
        return TheRegistry().Start(rtspUrl, callback);
    } catch (const std::exception&) {
        if (callback)
            callback(VISTREL_ERROR_INTERNAL);
        return VISTREL_ERROR_INTERNAL;
    }
}

int VistrelStop(void)
{
    TheRegistry().StopAll();
    return VISTREL_OK;
}

int VistrelExit(void)
{
    // Registering the capture devices has no counterpart; what is left to release is the stream,
    // and a capture thread left in an X server that hung gets a moment to end if it came back.
    TheRegistry().StopAll();
    if (!vistrel::IsLibraryThread())
        vistrel::Capture::WaitForLeftovers(kLeftoverCaptureWaitUs);
    return VISTREL_OK;
}

} // extern "C"
