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
    const std::string dir = UserRuntimeDirectory();
    if (dir.empty() || !lpName) {
        SetLastError(5);  // access denied
        return nullptr;
    }
    const std::string path = dir + UTF8Encode(std::u16string(lpName));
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
