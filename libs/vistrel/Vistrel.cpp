// The C API. The one stream is a Session; these calls only swap sessions in and out of the
// registry under a short lock and do the waiting for threads outside it, so a status callback
// that calls back into the library can never deadlock against a caller waiting for it.
#include "Vistrel.h"

#include "Session.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using vistrel::Session;

class Registry {
public:
    ~Registry() { StopAll(); }

    void StopAll()
    {
        std::vector<std::unique_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (current_)
                sessions.push_back(std::move(current_));
            for (auto& parked : parked_)
                sessions.push_back(std::move(parked));
            parked_.clear();
        }
        for (auto& session : sessions)
            session->RequestStop();
        for (auto& session : sessions) {
            if (session->IsOwnThread()) {
                // Stopped from its own callback: the thread cannot wait for itself. It ends as
                // soon as the callback returns; the next call from another thread joins it.
                std::lock_guard<std::mutex> guard(lock_);
                parked_.push_back(std::move(session));
            } else {
                session->Join();
                session.reset();
            }
        }
    }

    int Start(const char* url, vistrel::StatusCallback callback)
    {
        StopAll();
        const char* display = std::getenv("DISPLAY");
        auto session = std::make_unique<Session>(url ? url : "", display ? display : "", callback);
        std::lock_guard<std::mutex> guard(lock_);
        // Another thread may have started a stream since StopAll; the later call wins.
        if (current_) {
            current_->RequestStop();
            parked_.push_back(std::move(current_));
        }
        // Started under the lock so that a callback calling VistrelStop finds the session.
        session->Start();
        current_ = std::move(session);
        return VISTREL_OK;
    }

private:
    std::mutex lock_;
    std::unique_ptr<Session> current_;
    std::vector<std::unique_ptr<Session>> parked_;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace

extern "C" {

int VistrelInit(void)
{
    vistrel::SilenceLog();
    vistrel::RegisterDevices();
    return VISTREL_OK;
}

int VistrelStart(const char* rtspUrl, VistrelStatusCallback callback)
{
    vistrel::SilenceLog();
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
    // Registering the capture devices has no counterpart; what is left to release is the stream.
    TheRegistry().StopAll();
    return VISTREL_OK;
}

} // extern "C"
