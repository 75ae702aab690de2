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
