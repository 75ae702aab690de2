/*
 * Runtime helpers on top of UnicodeString: exceptions, integer text, a printf-like Format, OS
 * error text, file-system checks, GUID text and the UTF-8 encoding object. Text is held as UTF-16,
 * but each crossing to the C library, fmt or the file system goes through UTF8Encode and back
 * through UTF8ToString. Format parses the directives itself, checks each one against its TVarRec
 * argument's kind, and leaves the padding to fmt.
 */
#include "SysUtils.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

// what() must return a pointer that outlives the call, so the UTF-8 copy of the message is made
// once here and kept in FWhat.
Exception::Exception(const UnicodeString& Msg) : Message(Msg), FWhat(UTF8Encode(Msg)) {}

Exception::~Exception() = default;

UnicodeString IntToStr(int Value)
{
    return IntToStr(static_cast<std::int64_t>(Value));
}

UnicodeString IntToStr(std::int64_t Value)
{
    return UTF8ToString(std::to_string(Value));
}

int StrToInt(const UnicodeString& S)
{
    const std::string text = UTF8Encode(S);
    // from_chars takes a '-' but no '+'; the sign it does take must not come twice.
    const char* first = text.data();
    const char* last = first + text.size();
    // Only one leading '+' is skipped, and only when no '-' follows it: "+7" gives 7, while "+-7"
    // keeps its '+' and fails, as does a lone "+".
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars reports result_out_of_range past the int limits and stops at the first non-digit,
    // so overflow, trailing text such as "5x" and the empty string all raise here.
    if (error != std::errc() || end != last || first == last)
        throw EConvertError(u"'" + S + u"' is not a valid integer value");
    return value;
}

namespace {

[[noreturn]] void FormatError(const UnicodeString& Fmt)
{
    throw EConvertError(u"Format '" + Fmt + u"' invalid or incompatible with argument");
}

}  // namespace

// The runtime's directives are read here; fmt does the formatting, in UTF-8, so that widths
// count characters.
UnicodeString Format(const UnicodeString& Fmt, const TVarRec* Args, int ArgsHigh)
{
    const std::string in = UTF8Encode(Fmt);
    std::string out;
    int next = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // A '%' at the very end has no directive.
        if (++i >= in.size())
            FormatError(Fmt);
        if (in[i] == '%') {
            out += '%';
            continue;
        }
        bool left = false, zero = false;
        // Flags may repeat in any order; when both are present '-' wins, because align tests left
        // first.
        for (; i < in.size() && (in[i] == '-' || in[i] == '0'); ++i)
            (in[i] == '-' ? left : zero) = true;
        const std::size_t widthAt = i;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9')
            ++i;
        const std::string width = in.substr(widthAt, i - widthAt);
        // A directive letter must follow and an argument must remain; arguments left over after
        // the last directive are not checked.
        if (i >= in.size() || next > ArgsHigh || !Args)
            FormatError(Fmt);
        const TVarRec& a = Args[next++];
        const char directive = in[i];
        // Numbers zero-fill after their sign; text only pads with spaces.
        const std::string align = left ? "<" : zero && directive != 's' ? "0" : ">";
        // The spec is "{:" + align + width + type + "}": "%05d" with -42 gives "{:05d}" and
        // "-0042", "%-5d" with 42 gives "{:<5d}" and "42   "; with no width, no alignment is
        // written.
        const auto put = [&](auto value, const char* type) {
            out += fmt::format(fmt::runtime("{:" + (width.empty() ? "" : align + width) + type + "}"), value);
        };
        const bool integer = a.VType == TVarRec::vtInteger || a.VType == TVarRec::vtInt64;
        switch (directive) {
        case 'd':
            if (integer)
                put(a.VInt, "d");
            else if (a.VType == TVarRec::vtUInt64)
                put(a.VUInt, "d");
            else
                FormatError(Fmt);
            break;
        case 'u':
        case 'x':
        case 'X': {
            // 'u' maps to fmt's decimal type; the unsigned reading comes from the casts below, so
            // an int -1 prints 4294967295 with %u and FFFFFFFF with %X.
            const char* type = directive == 'u' ? "d" : directive == 'x' ? "x" : "X";
            // The runtime prints a 32-bit integer's bit pattern unsigned.
            if (a.VType == TVarRec::vtInteger)
                put(static_cast<std::uint32_t>(a.VInt), type);
            else if (a.VType == TVarRec::vtInt64)
                put(static_cast<std::uint64_t>(a.VInt), type);
            else if (a.VType == TVarRec::vtUInt64)
                put(a.VUInt, type);
            else
                FormatError(Fmt);
            break;
        }
        case 'f':
            if (a.VType != TVarRec::vtFloat)
                FormatError(Fmt);
            // Precision is fixed at two decimals, but a width still pads: "%8f" with 3.14159 gives
            // "    3.14".
            put(a.VFloat, ".2f");
            break;
        case 'p':
            if (a.VType != TVarRec::vtPointer)
                FormatError(Fmt);
            // The pointer is printed as 16 upper-case hex digits; width and flags are ignored for
            // %p.
            out += fmt::format("{:016X}", reinterpret_cast<std::uintptr_t>(a.VPointer));
            break;
        case 's':
            if (a.VType != TVarRec::vtString)
                FormatError(Fmt);
            put(UTF8Encode(a.VString), "s");
            break;
        default:
            FormatError(Fmt);
        }
    }
    return UTF8ToString(out);
}

UnicodeString Format(const UnicodeString& Fmt, std::initializer_list<TVarRec> Args)
{
    // ArgsHigh is the last index, so an empty list passes -1 and any directive then raises.
    return Format(Fmt, Args.begin(), static_cast<int>(Args.size()) - 1);
}

UnicodeString SysErrorMessage(int ErrorCode)
{
    char buf[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(ErrorCode, buf, sizeof buf);
    return UTF8ToString(text);
}

bool FileExists(const UnicodeString& FileName)
{
    std::error_code ec;
    // The error_code form keeps a missing or unreadable path from throwing; status follows links,
    // so a dangling link counts as absent.
    const auto status = std::filesystem::status(UTF8Encode(FileName), ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

bool DirectoryExists(const UnicodeString& Directory)
{
    std::error_code ec;
    return std::filesystem::is_directory(UTF8Encode(Directory), ec);
}

bool ForceDirectories(const UnicodeString& Dir)
{
    if (Dir.empty())
        return false;
    std::error_code ec;
    // A failure of create_directories is not reported by itself; the result is whether a directory
    // exists afterwards, so one already there gives true.
    std::filesystem::create_directories(UTF8Encode(Dir), ec);
    return DirectoryExists(Dir);
}

bool DeleteFile(const UnicodeString& FileName)
{
    return ::unlink(UTF8Encode(FileName).c_str()) == 0;
}

UnicodeString IncludeTrailingPathDelimiter(const UnicodeString& S)
{
    // An empty S yields "/" alone.
    if (!S.empty() && S.back() == PathDelim)
        return S;
    return S + UnicodeString(1, PathDelim);
}

UnicodeString GUIDToString(const TGUID& Guid)
{
    // The braced form is 38 characters, which fits in 40 with the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.D1, Guid.D2,
                  Guid.D3, Guid.D4[0], Guid.D4[1], Guid.D4[2], Guid.D4[3], Guid.D4[4], Guid.D4[5], Guid.D4[6],
                  Guid.D4[7]);
    return UTF8ToString(buf);
}

UnicodeString TEncoding::GetString(const void* Data, std::size_t Count) const
{
    const auto* p = static_cast<const std::uint8_t*>(Data);
    // The raw bytes are copied into a TBytes, so that each encoding implements only the vector
    // overload.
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
        // Malformed bytes come out as U+FFFD rather than raising, since UTF8ToString does that.
        return UTF8ToString(std::string(Bytes.begin(), Bytes.end()));
    }
};

const TUTF8Encoding Utf8Encoding;

}  // namespace

const TEncoding* TEncoding::UTF8 = &Utf8Encoding;
