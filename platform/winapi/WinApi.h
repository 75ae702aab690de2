// The few Windows calls that the program makes, mapped onto Linux.
#pragma once

#include <cstdint>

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

// The per-user temporary directory ($TMPDIR, else /tmp), always ending in '/'.
// Returns the characters copied without the terminating NUL; when the buffer is too small,
// the size it would need including the NUL; 0 on failure.
DWORD GetTempPathW(DWORD nBufferLength, WCHAR* lpBuffer);

// A monotonic counter in nanoseconds: the system time may move, this does not.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);

// A new random (version 4) GUID.
HRESULT CoCreateGuid(TGUID* pguid);
