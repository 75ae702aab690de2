#include "WinApi.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// How many names "lumora-<uid>[-k]" are tried before the program gives up meeting its other runs.
constexpr int UserDirectoryNames = 16;

// The program's folder in the user's state home, and where that home is when nobody chose it.
constexpr char StateFolderName[] = "lumora";
constexpr char DefaultStateHome[] = "/.local/state";

std::string WithSlash(std::string Path)
{
    if (Path.empty() || Path.back() != '/')
        Path += '/';
    return Path;
}

std::string WithoutSlashes(std::string Path)
{
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    return Path;
}

std::string EnvironmentPath(const char* Name)
{
    const char* value = std::getenv(Name);
    return value && *value ? value : "";
}

// A path from the environment counts only when it is absolute, as the XDG base directories say.
std::string EnvironmentAbsolutePath(const char* Name)
{
    const std::string path = EnvironmentPath(Name);
    return !path.empty() && path[0] == '/' ? WithoutSlashes(path) : "";
}

// The temporary place that every user shares unless the user chose one.
std::string SharedTempPath()
{
    const std::string chosen = EnvironmentPath("TMPDIR");
    return WithSlash(chosen.empty() ? "/tmp" : chosen);
}

std::string UserDirectoryName(int Index)
{
    const std::string name = SharedTempPath() + "lumora-" + std::to_string(::geteuid());
    return Index == 0 ? name : name + "-" + std::to_string(Index);
}

// True when the directory is this user's to use: made here, or already the user's own and private.
// Another user's, or one that others may write to, is left as it is.
bool ClaimDirectory(const std::string& Path)
{
    return (::mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateDirectory(Path);
}

// The owner that a user namespace without root in it (a sandbox, a test's network of its own)
// shows for every file of a user it cannot name, root's among them. Outside such a namespace every
// owner has its name, and only root is the system.
uid_t UnnamedOwner()
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count)
        if (inside == 0)
            return 0;
    std::ifstream overflow("/proc/sys/kernel/overflowuid");
    unsigned long uid = 0;
    return overflow >> uid ? static_cast<uid_t>(uid) : 0;
}

bool IsSystemOwner(uid_t Uid)
{
    static const uid_t unnamed = UnnamedOwner();
    return Uid == 0 || Uid == unnamed;
}

// True when no other user can move Path away or put another folder in its place: each folder above
// it, along the path as written and along the real one, is this user's or the system's, and
// either nobody else may write to it or it is sticky, so that nobody else may rename what is not
// theirs in it.
bool IsSafeChain(const std::string& Path)
{
    std::vector<std::string> paths = {Path};
    if (char* real = ::realpath(Path.c_str(), nullptr)) {
        paths.emplace_back(real);
        std::free(real);
    }
    for (const std::string& path : paths) {
        std::filesystem::path above = std::filesystem::path(path).parent_path();
        for (;;) {
            struct stat st;
            if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
            if (st.st_uid != ::geteuid() && !IsSystemOwner(st.st_uid))
                return false;
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
                return false;
            if (above == above.root_path() || !above.has_parent_path())
                break;
            above = above.parent_path();
        }
    }
    return true;
}

// Makes the folders of Path below Top that are missing, each private to the user as the XDG base
// directories ask, and none where another user could move it. True when Path is then a private
// folder that no other user can move.
bool MakePrivateFolder(const std::string& Top, const std::string& Path)
{
    for (std::size_t slash = Path.find('/', Top.size() + 1);; slash = Path.find('/', slash + 1)) {
        const std::string folder = Path.substr(0, slash);
        struct stat st;
        // An existing folder is left as it is and judged below with the rest.
        if (::lstat(folder.c_str(), &st) != 0 &&
            (!IsSafeChain(folder) || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)))
            return false;
        if (slash == std::string::npos)
            break;
    }
    return IsPrivateDirectory(Path) && IsSafeChain(Path);
}

std::string HomeDirectory()
{
    const std::string home = EnvironmentAbsolutePath("HOME");
    if (!home.empty())
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir && entry->pw_dir[0] == '/' ? WithoutSlashes(entry->pw_dir) : "";
}

// The program's folder in the user's state home. The home itself is never made: a user without one
// has no state home.
std::string StateFolder()
{
    const std::string chosen = EnvironmentAbsolutePath("XDG_STATE_HOME");
    if (!chosen.empty()) {
        const std::string folder = WithSlash(chosen) + StateFolderName;
        if (MakePrivateFolder("", folder))
            return folder;
    }
    const std::string home = HomeDirectory();
    struct stat st;
    if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "";
    const std::string folder = (home == "/" ? "" : home) + DefaultStateHome + "/" + StateFolderName;
    return MakePrivateFolder(home, folder) ? folder : "";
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
    const std::string runtime = EnvironmentAbsolutePath("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsPrivateDirectory(runtime) && IsSafeChain(runtime))
        return WithSlash(runtime);
    const std::string state = StateFolder();
    return state.empty() ? state : state + "/";
}

std::string UserTempDirectory()
{
    std::error_code ignored;
    std::filesystem::create_directories(SharedTempPath(), ignored);
    for (int i = 0; i < UserDirectoryNames; ++i) {
        const std::string dir = UserDirectoryName(i);
        if (ClaimDirectory(dir))
            return dir + "/";
    }
    // Someone has taken every name: rather than refuse to start, this run goes alone.
    static const std::string own = MakeRunDirectory(UserDirectoryName(0) + "-run-");
    return own.empty() ? own : own + "/";
}

std::vector<std::string> UserTempDirectories()
{
    std::vector<std::string> dirs;
    for (int i = 0; i < UserDirectoryNames; ++i) {
        const std::string dir = UserDirectoryName(i);
        if (IsPrivateDirectory(dir))
            dirs.push_back(dir + "/");
    }
    return dirs;
}

DWORD GetTempPathW(DWORD nBufferLength, WCHAR* lpBuffer)
{
    const std::string chosen = EnvironmentPath("TMPDIR");
    const std::string path = chosen.empty() ? UserTempDirectory() : WithSlash(chosen);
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
