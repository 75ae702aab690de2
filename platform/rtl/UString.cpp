#include "UString.h"

#include <cinttypes>
#include <cstdio>

#include "SysUtils.h"

UnicodeString UnicodeString::SubString(int Index, int Count) const
{
    if (Index < 1) {
        Count += Index - 1;
        Index = 1;
    }
    if (Count <= 0 || Index > Length())
        return UnicodeString();
    return UnicodeString(substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

UTF8String UTF8Encode(const std::u16string& S)
{
    std::string out;
    out.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        char32_t c = S[i];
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
        if (b < 0x80) { c = b; len = 1; min = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; min = 0x10000; }
        else { out += u'\uFFFD'; ++i; continue; }
        if (i + len > n) { out += u'\uFFFD'; ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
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

UnicodeString IntToStr(int Value) { return IntToStr(static_cast<std::int64_t>(Value)); }

UnicodeString IntToStr(std::int64_t Value)
{
    return UTF8ToString(std::to_string(Value));
}

int StrToInt(const UnicodeString& S)
{
    auto fail = [&]() -> int {
        throw EConvertError(u"'" + S + u"' is not a valid integer value");
    };
    size_t i = 0;
    bool negative = false;
    if (i < S.size() && (S[i] == u'+' || S[i] == u'-')) {
        negative = S[i] == u'-';
        ++i;
    }
    if (i == S.size())
        return fail();
    std::int64_t v = 0;
    for (; i < S.size(); ++i) {
        if (S[i] < u'0' || S[i] > u'9')
            return fail();
        v = v * 10 + (S[i] - u'0');
        if (v > 2147483648LL)
            return fail();
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL)
        return fail();
    return static_cast<int>(v);
}

namespace {

[[noreturn]] void FormatError(const UnicodeString& Fmt)
{
    throw EConvertError(u"Format '" + Fmt + u"' invalid or incompatible with argument");
}

UnicodeString Pad(const UnicodeString& s, bool left, bool zero, int width)
{
    if (width <= s.Length())
        return s;
    const size_t fill = static_cast<size_t>(width - s.Length());
    if (left)
        return s + UnicodeString(fill, u' ');
    if (zero) {
        size_t sign = (!s.empty() && s[0] == u'-') ? 1 : 0;
        return s.substr(0, sign) + UnicodeString(fill, u'0') + s.substr(sign);
    }
    return UnicodeString(fill, u' ') + s;
}

}  // namespace

UnicodeString Format(const UnicodeString& Fmt, const TVarRec* Args, int ArgsHigh)
{
    UnicodeString out;
    int next = 0;
    const int count = ArgsHigh + 1;
    for (size_t i = 0; i < Fmt.size(); ++i) {
        char16_t ch = Fmt[i];
        if (ch != u'%') {
            out += ch;
            continue;
        }
        if (++i >= Fmt.size())
            FormatError(Fmt);
        if (Fmt[i] == u'%') {
            out += u'%';
            continue;
        }
        bool left = false, zero = false;
        int width = 0;
        for (; i < Fmt.size() && (Fmt[i] == u'-' || Fmt[i] == u'0'); ++i)
            (Fmt[i] == u'-' ? left : zero) = true;
        for (; i < Fmt.size() && Fmt[i] >= u'0' && Fmt[i] <= u'9'; ++i)
            width = width * 10 + (Fmt[i] - u'0');
        if (i >= Fmt.size() || next >= count || !Args)
            FormatError(Fmt);
        const TVarRec& a = Args[next++];
        char buf[64];
        UnicodeString piece;
        switch (Fmt[i]) {
        case u'd':
            if (a.VType == TVarRec::vtInteger || a.VType == TVarRec::vtInt64)
                std::snprintf(buf, sizeof buf, "%" PRId64, a.VInt);
            else if (a.VType == TVarRec::vtUInt64)
                std::snprintf(buf, sizeof buf, "%" PRIu64, a.VUInt);
            else
                FormatError(Fmt);
            piece = UTF8ToString(buf);
            break;
        case u'u':
            if (a.VType == TVarRec::vtInteger)  // the runtime prints the 32-bit pattern unsigned
                std::snprintf(buf, sizeof buf, "%" PRIu32, static_cast<std::uint32_t>(a.VInt));
            else if (a.VType == TVarRec::vtInt64)
                std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<std::uint64_t>(a.VInt));
            else if (a.VType == TVarRec::vtUInt64)
                std::snprintf(buf, sizeof buf, "%" PRIu64, a.VUInt);
            else
                FormatError(Fmt);
            piece = UTF8ToString(buf);
            break;
        case u'x':
        case u'X': {
            std::uint64_t v;
            if (a.VType == TVarRec::vtInteger) v = static_cast<std::uint32_t>(a.VInt);
            else if (a.VType == TVarRec::vtInt64) v = static_cast<std::uint64_t>(a.VInt);
            else if (a.VType == TVarRec::vtUInt64) v = a.VUInt;
            else FormatError(Fmt);
            std::snprintf(buf, sizeof buf, Fmt[i] == u'x' ? "%" PRIx64 : "%" PRIX64, v);
            piece = UTF8ToString(buf);
            break;
        }
        case u'f':
            if (a.VType != TVarRec::vtFloat)
                FormatError(Fmt);
            std::snprintf(buf, sizeof buf, "%.2f", a.VFloat);
            piece = UTF8ToString(buf);
            break;
        case u'p':
            if (a.VType != TVarRec::vtPointer)
                FormatError(Fmt);
            std::snprintf(buf, sizeof buf, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(a.VPointer));
            piece = UTF8ToString(buf);
            break;
        case u's':
            if (a.VType != TVarRec::vtString)
                FormatError(Fmt);
            piece = a.VString;
            break;
        default:
            FormatError(Fmt);
        }
        out += Pad(piece, left, zero, width);
    }
    return out;
}

UnicodeString Format(const UnicodeString& Fmt, std::initializer_list<TVarRec> Args)
{
    return Format(Fmt, Args.begin(), static_cast<int>(Args.size()) - 1);
}
