/*
 * Converts between the UTF-16 UnicodeString and UTF-8 byte strings, and gives UnicodeString its
 * 1-based SubString. Both conversions replace anything malformed with U+FFFD rather than failing,
 * so any input yields some text.
 */
#include "UString.h"


UnicodeString UnicodeString::SubString(int Index, int Count) const
{
    // A start before 1 eats into Count: SubString(0, 3) becomes Index 1, Count 2.
    if (Index < 1) {
        Count += Index - 1;
        Index = 1;
    }
    if (Count <= 0 || Index > Length())
        return UnicodeString();
    // substr itself cuts a Count that runs past the end.
    return UnicodeString(substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

UTF8String UTF8Encode(const std::u16string& S)
{
    std::string out;
    // The size is only a lower bound; characters above U+007F grow the string further.
    out.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        char32_t c = S[i];
        // A high surrogate followed by a low one is one code point: D83D DE00 gives 0x1F600,
        // written as F0 9F 98 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

UnicodeString UTF8ToString(const std::string& S)
{
    UnicodeString out;
    out.reserve(S.size());
    const auto* p = reinterpret_cast<const unsigned char*>(S.data());
    const size_t n = S.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        char32_t c;
        size_t len;
        char32_t min;
        // Each lead byte sets the sequence length and the smallest value that length may encode; a
        // stray continuation byte, or a byte of 0xF8 and above, falls to the else and becomes
        // U+FFFD.
        if (b < 0x80) { c = b; len = 1; min = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; min = 0x10000; }
        else { out += u'\uFFFD'; ++i; continue; }
        // A cut-off sequence replaces only its lead byte and resumes at the next byte, so each of
        // its continuation bytes then becomes a U+FFFD of its own.
        if (i + len > n) { out += u'\uFFFD'; ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // min rejects overlong forms such as C0 80, which decodes to 0 but uses two bytes; encoded
        // surrogates and values past 0x10FFFF are refused too.
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // Code points above U+FFFF become a surrogate pair, the reverse of what UTF8Encode joins.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return out;
}
