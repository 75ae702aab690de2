// The single-instance mutex as a lock file. The lock, unlike a file that merely exists, goes
// away with the process however it ends, so a crash never blocks the next start.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WinUser.h"

namespace {

thread_local DWORD LastError = 0;

// A directory that only this user can write to, or empty.
std::string PrivateDirectory(const std::string& Path)
{
    struct stat st {};
    if (lstat(Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return Path;
}

std::string RuntimeDirectory()
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        if (std::string dir = PrivateDirectory(xdg); !dir.empty())
            return dir;
    WCHAR buffer[261];
    const DWORD n = GetTempPathW(261, buffer);
    if (n == 0 || n > 260)
        return {};
    const std::string dir = UTF8Encode(std::u16string(buffer, n)) + "lumora-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return PrivateDirectory(dir);
}

}  // namespace

DWORD GetLastError()
{
    return LastError;
}

void SetLastError(DWORD dwErrCode)
{
    LastError = dwErrCode;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR lpName)
{
    const std::string dir = RuntimeDirectory();
    if (dir.empty() || !lpName) {
        SetLastError(5);  // access denied
        return nullptr;
    }
    const std::string path = dir + "/" + UTF8Encode(std::u16string(lpName));
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastError(5);
        return nullptr;
    }
    // The handle is the open file: it stays open for the life of the process.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : 5);
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            close(fd);
            return nullptr;
        }
        return handle;
    }
    SetLastError(0);
    return handle;
}
