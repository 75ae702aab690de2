// Text helpers of the runtime layer: the UTF-8 crossing, 1-based SubString, StrToInt and Format.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "UString.h"

namespace {

// One string in both encodings; the tests convert each way and require the other side exactly.
struct TTextPair {
    const char* Name;
    std::u16string Utf16;
    std::string Utf8;
};

// Every length class of UTF-8 at both of its edges, plus the program's own Chinese text.
const std::vector<TTextPair> ValidText = {
    {"empty", u"", ""},
    {"ascii", u"rtsp://127.0.0.1:5000/live/test", "rtsp://127.0.0.1:5000/live/test"},
    {"chinese", u"构建临时文件目录失败",
     "\xE6\x9E\x84\xE5\xBB\xBA\xE4\xB8\xB4\xE6\x97\xB6\xE6\x96\x87\xE4\xBB\xB6\xE7\x9B\xAE\xE5\xBD\x95"
     "\xE5\xA4\xB1\xE8\xB4\xA5"},
    {"emoji pair", u"a\U0001F600b", "a\xF0\x9F\x98\x80" "b"},
    {"U+007F", u"\u007F", "\x7F"},
    {"U+0080", u"\u0080", "\xC2\x80"},
    {"U+07FF", u"\u07FF", "\xDF\xBF"},
    {"U+0800", u"\u0800", "\xE0\xA0\x80"},
    {"U+FFFF", u"\uFFFF", "\xEF\xBF\xBF"},
    {"U+10000", u"\U00010000", "\xF0\x90\x80\x80"},
    {"U+10FFFF", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
};

TEST(Utf8, RoundTripsEveryLengthClass)
{
    // Each pair goes through both conversion interfaces, the free functions and TEncoding::UTF8,
    // which must agree byte for byte.
    for (const auto& t : ValidText) {
        SCOPED_TRACE(t.Name);
        EXPECT_EQ(UTF8Encode(t.Utf16), t.Utf8);
        EXPECT_EQ(std::u16string(UTF8ToString(t.Utf8)), t.Utf16);
        const TBytes bytes = TEncoding::UTF8->GetBytes(t.Utf16);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), t.Utf8);
        EXPECT_EQ(std::u16string(TEncoding::UTF8->GetString(bytes)), t.Utf16);
    }
    // The emoji takes two UTF-16 units, so with "a" and "b" the string has four, confirming that
    // the pair case really exercises surrogates.
    EXPECT_EQ(std::u16string(u"a\U0001F600b").size(), 4u) << "the emoji must be a surrogate pair";
    // A null char pointer converts to an empty string rather than failing.
    EXPECT_EQ(std::u16string(UTF8ToString(static_cast<const char*>(nullptr))), u"");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters)
{
    const struct {
        const char* Name;
        std::string Utf8;
        std::u16string Utf16;
    } cases[] = {
        {"0xFF between ascii", "a\xFF" "b", u"a\uFFFDb"},
        {"lone continuation", "\x80", u"\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead byte then ascii", "\xC3(", u"\uFFFD("},
    };
    // Each byte that cannot start or continue a valid sequence becomes one U+FFFD: the overlong
    // two-byte form gives two, the encoded surrogate three, the value above U+10FFFF four, and a
    // lead byte followed by ASCII loses only the lead byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(std::u16string(UTF8ToString(c.Utf8)), c.Utf16);
    }

    // A character cut short in the middle of text: its remains turn into replacement
    // characters only, and what surrounds it survives.
    const std::u16string cut = UTF8ToString(std::string("x\xE6\x9E" "y"));
    // How many replacement characters the truncated sequence yields is left open; only that x and
    // y survive at the ends and that everything between them is U+FFFD.
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut.front(), u'x');
    EXPECT_EQ(cut.back(), u'y');
    for (size_t i = 1; i + 1 < cut.size(); ++i)
        EXPECT_EQ(cut[i], u'\uFFFD');
}

TEST(Utf8, LoneSurrogatesEncodeAsReplacementCharacter)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // An unpaired surrogate, high or low, in the middle or at the end, is written as the three
    // UTF-8 bytes of U+FFFD, while the characters around it are kept.
    EXPECT_EQ(UTF8Encode(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a" + fffd + "b");
    EXPECT_EQ(UTF8Encode(std::u16string(u"a") + char16_t(0xDC00)), "a" + fffd);
    EXPECT_EQ(UTF8Encode(std::u16string(1, char16_t(0xD83D))), fffd);
    // Low before high is not a pair.
    EXPECT_EQ(UTF8Encode(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}), fffd + fffd);
}

TEST(UnicodeStringTest, SubStringCountsFromOneAndCutsOffOutOfRangeParts)
{
    // Ten characters, so positions run from 1 to 10.
    const UnicodeString s = u"构建临时文件目录失败";
    const struct {
        int Index, Count;
        std::u16string Expected;
    } cases[] = {
        {1, 2, u"构建"},   {3, 4, u"临时文件"}, {10, 1, u"败"}, {9, 5, u"失败"},
        {11, 1, u""},      {1, 0, u""},         {2, -1, u""},   {0, 3, u"构建"},
        {1, 100, u"构建临时文件目录失败"},
    };
    // SubString(Index, Count) keeps those of the positions Index to Index + Count - 1 that lie
    // within 1..Length: (9, 5) keeps 9 and 10, and (0, 3) covers 0 to 2, of which only 1 and 2
    // exist, giving two characters; a Count of 0 or less gives an empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "SubString(" << c.Index << ", " << c.Count << ")");
        EXPECT_EQ(std::u16string(s.SubString(c.Index, c.Count)), c.Expected);
    }
    // Any SubString of an empty string is empty.
    EXPECT_EQ(std::u16string(UnicodeString().SubString(1, 1)), u"");
    EXPECT_EQ(s.Length(), 10);
}

TEST(StrToIntTest, AcceptsSignedDecimalWithinInt32)
{
    const struct {
        std::u16string Text;
        int Value;
    } ok[] = {
        {u"0", 0},
        {u"-12", -12},
        {u"+7", 7},
        {u"2147483647", 2147483647},
        {u"-2147483648", INT32_MIN},
        {u"007", 7},
    };
    // Accepted: one optional sign, then decimal digits, leading zeros allowed, with the value
    // inside the int32 range, including -2147483648.
    for (const auto& c : ok) {
        SCOPED_TRACE(UTF8Encode(c.Text));
        EXPECT_EQ(StrToInt(c.Text), c.Value);
    }
}

TEST(StrToIntTest, RejectsEverythingElseWithEConvertError)
{
    const std::u16string bad[] = {u"",   u"12a", u" 1", u"1 ",         u"2147483648", u"-2147483649",
                                  u"1.0", u"0x10", u"-",  u"+", u"99999999999999999999", u"１",
                                  u"+-5", u"-+5", u"--5", u"++5"};
    // Rejected: empty text, surrounding spaces, any non-digit, a lone or doubled sign, values one
    // past either int32 end, and full-width digits; each raises EConvertError.
    for (const auto& text : bad) {
        SCOPED_TRACE(UTF8Encode(text));
        EXPECT_THROW(StrToInt(text), EConvertError);
    }
    try {
        StrToInt(u"12a");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // Caught as the base Exception; the message must contain the rejected text.
        EXPECT_NE(e.Message.find(u"12a"), std::u16string::npos) << "the message names the text";
    }
}

TEST(IntToStrTest, PrintsTheFullRange)
{
    // -2147483647 - 1 is written so that the literal stays an int; the int64 overload handles
    // 5000000000 and INT64_MIN.
    EXPECT_EQ(std::u16string(IntToStr(-2147483647 - 1)), u"-2147483648");
    EXPECT_EQ(std::u16string(IntToStr(std::int64_t{5000000000})), u"5000000000");
    EXPECT_EQ(std::u16string(IntToStr(INT64_MIN)), u"-9223372036854775808");
}

TEST(FormatTest, Directives)
{
    const UnicodeString tempPath = u"/tmp/";
    const struct {
        const char* Name;
        std::u16string Result;
        std::u16string Expected;
    } cases[] = {
        {"%s", Format(u"[%s]", {u"构建"}), u"[构建]"},
        {"two %s and a literal", Format(u"%s%s/", {tempPath, UnicodeString(u"KivWin")}), u"/tmp/KivWin/"},
        {"%d", Format(u"%d|%d", {-12, 801001}), u"-12|801001"},
        {"%d int64", Format(u"%d", {5000000000LL}), u"5000000000"},
        {"%u of a negative int", Format(u"%u", {-1}), u"4294967295"},
        {"%u of INT_MIN", Format(u"%u", {INT32_MIN}), u"2147483648"},
        {"%u unsigned", Format(u"%u", {4000000000u}), u"4000000000"},
        {"%x", Format(u"%x", {255}), u"ff"},
        {"%X", Format(u"%X", {0xBEEF}), u"BEEF"},
        {"%x of a negative int", Format(u"%x", {-1}), u"ffffffff"},
        {"%%", Format(u"100%% %d%%", {5}), u"100% 5%"},
        {"width", Format(u"[%5d]", {42}), u"[   42]"},
        {"left", Format(u"[%-5d]", {42}), u"[42   ]"},
        {"zero pad", Format(u"[%05d]", {42}), u"[00042]"},
        {"zero pad keeps the sign first", Format(u"[%05d]", {-42}), u"[-0042]"},
        {"zero pad hex", Format(u"%08X", {0xBEEF}), u"0000BEEF"},
        {"width of a string", Format(u"[%4s]", {u"ab"}), u"[  ab]"},
        {"narrower than the text", Format(u"[%1d]", {12345}), u"[12345]"},
        {"extra arguments are ignored", Format(u"%d", {1, 2}), u"1"},
        {"no directive", Format(u"指令", {}), u"指令"},
    };
    // Each Format call runs when the table is built, and the loop only compares. %u and %x show a
    // negative int as its 32-bit unsigned pattern, so -1 gives 4294967295 and ffffffff; zero
    // padding puts the sign before the zeros, a width narrower than the text never cuts it, and
    // arguments beyond the directives are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Result, c.Expected);
    }
}

TEST(FormatTest, DirectiveThatDoesNotFitItsArgumentRaisesEConvertError)
{
    const UnicodeString path = u"/tmp/";
    const struct {
        const char* Name;
        UnicodeString Fmt;
        std::vector<TVarRec> Args;
    } cases[] = {
        {"%s%s/ with one string", u"%s%s/", {TVarRec(path)}},
        {"%s%s/ with a string and an int", u"%s%s/", {TVarRec(path), TVarRec(3)}},
        {"%d of a string", u"%d", {TVarRec(u"12")}},
        {"%s of an int", u"%s", {TVarRec(12)}},
        {"%x of a float", u"%x", {TVarRec(1.5)}},
        {"no arguments", u"%d", {}},
        {"percent at the end", u"50%", {TVarRec(1)}},
        {"width then the end", u"%5", {TVarRec(1)}},
        {"unknown directive", u"%q", {TVarRec(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // This overload takes the index of the last argument, not the count, hence size - 1: one
        // argument passes 0 and none passes -1. Every case has a directive with no fitting
        // argument: too few arguments, a wrong type, a trailing percent or width, or an unknown
        // letter.
        EXPECT_THROW(Format(c.Fmt, c.Args.data(), static_cast<int>(c.Args.size()) - 1), EConvertError);
    }
}

}  // namespace
