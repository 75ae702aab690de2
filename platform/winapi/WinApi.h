// The few Windows calls that the program makes, mapped onto Linux.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

using DWORD = std::uint32_t;
using WCHAR = char16_t;
using HRESULT = std::int32_t;
using BOOL = int;

union LARGE_INTEGER {
    std::int64_t QuadPart;
};

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// The user's temporary directory, always ending in '/': $TMPDIR when it is set, else the user's own
// folder in /tmp (UserTempDirectory). Never the runtime directory: received files of up to 4 GiB
// are written here, and the runtime directory is a small memory-backed file system. Returns the
// characters copied without the terminating NUL; when the buffer is too small, the size it would
// need including the NUL; 0 on failure.
DWORD GetTempPathW(DWORD nBufferLength, WCHAR* lpBuffer);

// On Windows the temporary path and the mutex names belong to the user; here the shared /tmp is
// open to every user, who could claim a fixed name in it first. What follows keeps the program
// to places that are its user's own.

// A real directory (not a link) of this user that nobody else can write to.
bool IsPrivateDirectory(const std::string& Path);

// Where this user's runs of the program meet, ending in '/': $XDG_RUNTIME_DIR when it is private;
// else "lumora" in the user's state home ($XDG_STATE_HOME when it is an absolute path, else
// ~/.local/state), made private (0700) with the folders missing above it. Only a place that no
// other user can take, move away or replace is used: the folder is private, and every folder above
// it belongs to this user or the system and lets nobody else rename what is in it (not writable
// by others, or sticky as /tmp is). Empty when the user has no such place.
std::string UserRuntimeDirectory();

// The user's own folder in the shared temporary place ($TMPDIR, else /tmp), ending in '/':
// "lumora-<uid>", or, when another user holds that name, the first of "lumora-<uid>-1" to
// "lumora-<uid>-15" that is this user's own or can be made; when every one of them is taken, a
// directory of this run's own (so runs no longer meet, but the program starts). Empty when not
// even that can be made.
std::string UserTempDirectory();

// Those of the names above that are this user's private folders now, ending in '/'. Another user
// may take and free the first names at will, so a run of this user can be meeting others in any
// of them.
std::vector<std::string> UserTempDirectories();

// A new directory of this user's own named Prefix and six unique characters, removed with all it
// holds when the process that made it exits normally. Empty when it cannot be made.
std::string MakeRunDirectory(const std::string& Prefix);

// A monotonic counter in nanoseconds: the system time may move, this does not.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);

// A new random (version 4) GUID.
HRESULT CoCreateGuid(TGUID* pguid);
