// The single-instance mutex as a lock file. The lock, unlike a file that merely exists, goes
// away with the process however it ends, so a crash never blocks the next start.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "WinUser.h"

namespace {

thread_local DWORD LastError = 0;

HANDLE AsHandle(int Fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(Fd) + 1);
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
    if (!lpName) {
        SetLastError(5);  // access denied
        return nullptr;
    }
    const std::string name = UTF8Encode(std::u16string(lpName));
    std::string dir = UserRuntimeDirectory();
    if (dir.empty()) {
        // No place of the user's own that others cannot touch: the user's folder in the shared
        // temporary place serves. Another user can take its usual name before a run and free it
        // after, so a run of this user holding the lock in any of the user's other folders there
        // counts too. Those are only looked at, never taken: two starts at the same moment then
        // meet in the folder they both choose.
        dir = UserTempDirectory();
        for (const std::string& other : UserTempDirectories()) {
            if (other == dir)
                continue;
            const int fd = open((other + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return AsHandle(fd);
            }
            close(fd);
        }
    }
    if (dir.empty()) {
        SetLastError(5);
        return nullptr;
    }
    const int fd = open((dir + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastError(5);
        return nullptr;
    }
    // The handle is the open file: it stays open for the life of the process.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : 5);
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            close(fd);
            return nullptr;
        }
        return AsHandle(fd);
    }
    SetLastError(0);
    return AsHandle(fd);
}
