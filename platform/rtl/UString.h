// UnicodeString: the program's UTF-16 text, with the few runtime helpers around it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class UnicodeString : public std::u16string {
public:
    using std::u16string::u16string;
    UnicodeString() = default;
    UnicodeString(const std::u16string& s) : std::u16string(s) {}
    UnicodeString(std::u16string&& s) noexcept : std::u16string(std::move(s)) {}

    bool IsEmpty() const { return empty(); }
    int Length() const { return static_cast<int>(size()); }
    // 1-based, as the runtime counts characters; out-of-range parts are cut off.
    UnicodeString SubString(int Index, int Count) const;
};

// The platform's "ANSI code page" is UTF-8: these are the crossings to 8-bit text.
using AnsiString = std::string;
using UTF8String = std::string;
using TBytes = std::vector<std::uint8_t>;

UTF8String UTF8Encode(const std::u16string& S);      // lone surrogates become U+FFFD
UnicodeString UTF8ToString(const std::string& S);    // invalid sequences become U+FFFD
inline UnicodeString UTF8ToString(const char* S) { return UTF8ToString(std::string(S ? S : "")); }

UnicodeString IntToStr(int Value);
UnicodeString IntToStr(std::int64_t Value);
// Decimal only, optional sign, nothing around it; anything else raises EConvertError.
int StrToInt(const UnicodeString& S);

// One argument of Format and of the debug-log sinks, like the runtime's open array element.
struct TVarRec {
    enum Kind { vtInteger, vtInt64, vtUInt64, vtString, vtFloat, vtPointer };
    Kind VType;
    std::int64_t VInt = 0;
    std::uint64_t VUInt = 0;
    double VFloat = 0;
    const void* VPointer = nullptr;
    UnicodeString VString;

    TVarRec(int v) : VType(vtInteger), VInt(v) {}
    TVarRec(unsigned v) : VType(vtUInt64), VUInt(v) {}
    TVarRec(long v) : VType(vtInt64), VInt(v) {}
    TVarRec(long long v) : VType(vtInt64), VInt(v) {}
    TVarRec(unsigned long v) : VType(vtUInt64), VUInt(v) {}
    TVarRec(unsigned long long v) : VType(vtUInt64), VUInt(v) {}
    TVarRec(double v) : VType(vtFloat), VFloat(v) {}
    TVarRec(const char16_t* v) : VType(vtString), VString(v ? v : u"") {}
    TVarRec(const UnicodeString& v) : VType(vtString), VString(v) {}
    TVarRec(const std::u16string& v) : VType(vtString), VString(v) {}
    TVarRec(const void* v) : VType(vtPointer), VPointer(v) {}
};

// %d %u %x %X %s %p %f %%, with optional '-', '0' and width. A directive that does not fit its
// argument, or a missing argument, raises EConvertError as the runtime's Format does.
UnicodeString Format(const UnicodeString& Fmt, const TVarRec* Args, int ArgsHigh);
UnicodeString Format(const UnicodeString& Fmt, std::initializer_list<TVarRec> Args);
