#include "WinApi.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// How many names "lumora-<uid>[-k]" are tried before the program gives up meeting its other runs.
constexpr int UserDirectoryNames = 16;

std::string WithSlash(std::string Path)
{
    if (Path.empty() || Path.back() != '/')
        Path += '/';
    return Path;
}

std::string EnvironmentPath(const char* Name)
{
    const char* value = std::getenv(Name);
    return value && *value ? value : "";
}

// The temporary place that every user shares unless the user chose one.
std::string SharedTempPath()
{
    const std::string chosen = EnvironmentPath("TMPDIR");
    return WithSlash(chosen.empty() ? "/tmp" : chosen);
}

// True when the directory is this user's to use: made here, or already the user's own and private.
// Another user's, or one that others may write to, is left as it is.
bool ClaimDirectory(const std::string& Path)
{
    return (::mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateDirectory(Path);
}

// The directories made for one run, removed when it ends. Each only by the process that made it:
// a forked child that exits normally must not take its parent's with it.
class RunDirectories {
public:
    ~RunDirectories()
    {
        for (const auto& [maker, dir] : FMade) {
            std::error_code ignored;
            if (maker == ::getpid())
                std::filesystem::remove_all(dir, ignored);
        }
    }
    void Add(const std::string& Dir)
    {
        std::lock_guard<std::mutex> guard(FLock);
        FMade.emplace_back(::getpid(), Dir);
    }

private:
    std::mutex FLock;
    std::vector<std::pair<pid_t, std::string>> FMade;
};

RunDirectories& MadeForThisRun()
{
    static RunDirectories made;
    return made;
}

}  // namespace

bool IsPrivateDirectory(const std::string& Path)
{
    struct stat st;
    if (::lstat(Path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string MakeRunDirectory(const std::string& Prefix)
{
    MadeForThisRun();  // made first, so that it is still there when the process ends
    std::string path = Prefix + "XXXXXX";
    if (!::mkdtemp(path.data()))
        return {};
    MadeForThisRun().Add(path);
    return path;
}

std::string UserRuntimeDirectory()
{
    const std::string runtime = EnvironmentPath("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsPrivateDirectory(runtime))
        return WithSlash(runtime);
    const std::string shared = SharedTempPath();
    std::error_code ignored;
    std::filesystem::create_directories(shared, ignored);
    const std::string name = shared + "lumora-" + std::to_string(::geteuid());
    for (int i = 0; i < UserDirectoryNames; ++i) {
        const std::string dir = i == 0 ? name : name + "-" + std::to_string(i);
        if (ClaimDirectory(dir))
            return dir + "/";
    }
    // Someone has taken every name: rather than refuse to start, this run goes alone.
    static const std::string own = MakeRunDirectory(name + "-run-");
    return own.empty() ? own : own + "/";
}

DWORD GetTempPathW(DWORD nBufferLength, WCHAR* lpBuffer)
{
    const std::string chosen = EnvironmentPath("TMPDIR");
    const std::string path = chosen.empty() ? UserRuntimeDirectory() : WithSlash(chosen);
    if (path.empty())
        return 0;
    const UnicodeString wide = UTF8ToString(path);
    const DWORD needed = static_cast<DWORD>(wide.size()) + 1;
    if (!lpBuffer || nBufferLength < needed)
        return needed;
    wide.copy(lpBuffer, wide.size());
    lpBuffer[wide.size()] = u'\0';
    return needed - 1;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    lpFrequency->QuadPart = 1000000000;
    return 1;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    lpPerformanceCount->QuadPart = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return 1;
}

HRESULT CoCreateGuid(TGUID* pguid)
{
    uuid_t u;
    uuid_generate_random(u);
    pguid->D1 = (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
    pguid->D2 = static_cast<std::uint16_t>((u[4] << 8) | u[5]);
    pguid->D3 = static_cast<std::uint16_t>((u[6] << 8) | u[7]);
    for (int i = 0; i < 8; ++i)
        pguid->D4[i] = u[8 + i];
    return S_OK;
}
