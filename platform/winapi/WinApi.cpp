#include "WinApi.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <ctime>
#include <string>

DWORD GetTempPathW(DWORD nBufferLength, WCHAR* lpBuffer)
{
    const char* env = std::getenv("TMPDIR");
    std::string path = (env && *env) ? env : "/tmp";
    if (path.back() != '/')
        path += '/';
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
