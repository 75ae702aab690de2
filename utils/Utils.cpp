#include "Utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "SysUtils.h"
#include "WinApi.h"

namespace {

const char16_t TempDirError[] = u"构建临时文件目录失败";
constexpr DWORD TempPathBufferLength = 260;

}  // namespace

UnicodeString BuildTempDir(const UnicodeString& SubDir)
{
    WCHAR buffer[TempPathBufferLength];
    const DWORD n = GetTempPathW(TempPathBufferLength, buffer);
    if (n == 0 || n >= TempPathBufferLength)
        throw Exception(TempDirError);
    const UnicodeString tempPath(buffer, n);
    const UnicodeString result = Format(u"%s%s/", {tempPath, SubDir});
    if (SubDir.IsEmpty())
        return result;  // the temporary path itself: nothing of ours to create or vouch for

    std::string dir = UTF8Encode(result);
    dir.pop_back();
    int rc = ::mkdir(dir.c_str(), 0700);
    int error = errno;
    if (rc != 0 && error == ENOENT && ForceDirectories(tempPath)) {
        rc = ::mkdir(dir.c_str(), 0700);
        error = errno;
    }
    // Any other failure to create it shows later, when a large attachment cannot be stored.
    if (rc == 0 || error != EEXIST || IsPrivateDirectory(dir))
        return result;
    // Received files are stored in it, so a directory that someone else planted or can write to
    // is not used; in a shared temporary path anybody can plant one, and that must not keep the
    // program from starting either. This run takes a directory of its own beside it.
    const std::string own = MakeRunDirectory(dir + "-");
    if (own.empty())
        throw Exception(TempDirError);
    return UTF8ToString(own + "/");
}

std::int64_t GetFileSize64(const UnicodeString& Path)
{
    struct stat st;
    if (::stat(UTF8Encode(Path).c_str(), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

UnicodeString NewGuidString()
{
    TGUID guid;
    CoCreateGuid(&guid);
    return GUIDToString(guid).SubString(2, 36);
}

std::int64_t NowMsAnchorSeconds(std::int64_t Counter0, std::int64_t Frequency, std::int64_t Time)
{
    if (Frequency == 0)
        Frequency = 1;
    return Time - Counter0 / Frequency;
}

std::uint64_t NowMsReading(std::int64_t Counter, std::int64_t Frequency, std::int64_t AnchorSeconds)
{
    if (Frequency == 0)
        Frequency = 1;
    // Quotient and remainder keep every intermediate value within 64 bits.
    const std::int64_t s = Counter / Frequency + AnchorSeconds;
    const std::int64_t r = Counter % Frequency;
    const std::int64_t us = (r * 1000000) / Frequency;
    const std::int64_t ms = us / 1000;
    return static_cast<std::uint64_t>(s * 1000 + ms);
}

std::uint64_t NowMs()
{
    static std::once_flag anchored;
    static std::int64_t frequency = 1;
    static std::int64_t anchorSeconds = 0;
    std::call_once(anchored, [] {
        LARGE_INTEGER f, c0;
        QueryPerformanceFrequency(&f);
        frequency = f.QuadPart == 0 ? 1 : f.QuadPart;
        QueryPerformanceCounter(&c0);
        anchorSeconds = NowMsAnchorSeconds(c0.QuadPart, frequency, static_cast<std::int64_t>(std::time(nullptr)));
    });
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return NowMsReading(c.QuadPart, frequency, anchorSeconds);
}

void DebugLog(const UnicodeString&) {}
