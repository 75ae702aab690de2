#include "SysUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

Exception::Exception(const UnicodeString& Msg) : Message(Msg), FWhat(UTF8Encode(Msg)) {}

Exception::~Exception() = default;

UnicodeString SysErrorMessage(int ErrorCode)
{
    char buf[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(ErrorCode, buf, sizeof buf);
    return UTF8ToString(text);
}

bool FileExists(const UnicodeString& FileName)
{
    struct stat st;
    return !FileName.empty() && ::stat(UTF8Encode(FileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const UnicodeString& Directory)
{
    struct stat st;
    return !Directory.empty() && ::stat(UTF8Encode(Directory).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const UnicodeString& Dir)
{
    std::string path = UTF8Encode(Dir);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return DirectoryExists(Dir);
}

bool DeleteFile(const UnicodeString& FileName)
{
    return ::unlink(UTF8Encode(FileName).c_str()) == 0;
}

UnicodeString IncludeTrailingPathDelimiter(const UnicodeString& S)
{
    if (!S.empty() && S.back() == PathDelim)
        return S;
    return S + UnicodeString(1, PathDelim);
}

UnicodeString GUIDToString(const TGUID& Guid)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.D1, Guid.D2,
                  Guid.D3, Guid.D4[0], Guid.D4[1], Guid.D4[2], Guid.D4[3], Guid.D4[4], Guid.D4[5], Guid.D4[6],
                  Guid.D4[7]);
    return UTF8ToString(buf);
}

UnicodeString TEncoding::GetString(const void* Data, std::size_t Count) const
{
    const auto* p = static_cast<const std::uint8_t*>(Data);
    return GetString(TBytes(p, p + Count));
}

namespace {

class TUTF8Encoding final : public TEncoding {
public:
    TBytes GetBytes(const UnicodeString& S) const override
    {
        std::string u = UTF8Encode(S);
        return TBytes(u.begin(), u.end());
    }
    UnicodeString GetString(const TBytes& Bytes) const override
    {
        return UTF8ToString(std::string(Bytes.begin(), Bytes.end()));
    }
};

const TUTF8Encoding Utf8Encoding;

}  // namespace

const TEncoding* TEncoding::UTF8 = &Utf8Encoding;
