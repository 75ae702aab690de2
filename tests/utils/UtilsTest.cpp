// The free functions of utils: the millisecond clock, file sizes, GUID text, and the exception
// that carries a failure kind. The temporary directory has TempPlacesTest.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "KivException.h"
#include "Scratch.h"
#include "SysUtils.h"
#include "Utils.h"

namespace {

// ---------------------------------------------------------------------------------------------
// NowMs

TEST(NowMsTest, ReadingArithmetic)
{
    const struct {
        std::int64_t Counter, Frequency, Anchor;
        std::uint64_t Expected;
    } cases[] = {
        {12345678901, 10000000, 1699998766, 1700000000567ULL},
        // Nanosecond counter after 400 days: Counter * 1000 alone would not fit in 64 bits.
        {34560000999999999, 1000000000, 1700000000, 1734560000999ULL},
        {0, 1000000000, 1700000000, 1700000000000ULL},
        {999, 1000, 0, 999ULL},
        // A frequency of 0 counts as 1: the counter is then in whole seconds.
        {5, 0, 10, 15000ULL},
        {0, 0, 0, 0ULL},
        {1700000000, 0, 0, 1700000000000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Counter << " / " << c.Frequency << " + " << c.Anchor);
        EXPECT_EQ(NowMsReading(c.Counter, c.Frequency, c.Anchor), c.Expected);
    }
}

TEST(NowMsTest, AnchorSeconds)
{
    EXPECT_EQ(NowMsAnchorSeconds(12345678901, 10000000, 1700000000), 1699998766);
    EXPECT_EQ(NowMsAnchorSeconds(0, 1000000000, 1700000000), 1700000000);
    EXPECT_EQ(NowMsAnchorSeconds(5, 0, 100), 95);
    // The anchor and a reading at the same counter give the wall clock back in whole seconds.
    const std::int64_t anchor = NowMsAnchorSeconds(987654321012, 1000000000, 1700000123);
    EXPECT_EQ(NowMsReading(987654321012, 1000000000, anchor) / 1000, 1700000123u);
}

TEST(NowMsTest, NeverDecreasesAndFollowsTheWallClock)
{
    std::uint64_t previous = NowMs();
    const auto start = std::time(nullptr);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t now = NowMs();
        ASSERT_GE(now, previous) << "at reading " << i;
        previous = now;
    }
    const auto wallMs = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    const auto diff = static_cast<std::int64_t>(NowMs()) - wallMs;
    // The anchor is taken in whole seconds, so up to a second either way is by design.
    EXPECT_LT(std::llabs(diff), 5000) << "NowMs " << NowMs() << " wall " << wallMs;
    EXPECT_GE(static_cast<std::int64_t>(previous), static_cast<std::int64_t>(start) * 1000 - 5000);
}

// ---------------------------------------------------------------------------------------------
// GetFileSize64

TEST(GetFileSize64Test, SizesOfMissingEmptySparseLinkedAndDirectory)
{
    const ScratchDir scratch("utils-test-");
    ASSERT_FALSE(scratch.Path().empty());
    const std::string& root = scratch.Path();
    EXPECT_EQ(GetFileSize64(UTF8ToString(root + "/missing")), -1);
    EXPECT_EQ(GetFileSize64(u""), -1);

    const std::string empty = root + "/empty";
    const int fd = ::open(empty.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(GetFileSize64(UTF8ToString(empty)), 0);

    // Larger than 32 bits, without writing 5 GB: a sparse file.
    const std::string big = root + "/大文件.bin";
    const int bfd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(bfd, 0);
    ASSERT_EQ(::ftruncate(bfd, 5000000000LL), 0) << std::strerror(errno);
    ::close(bfd);
    EXPECT_EQ(GetFileSize64(UTF8ToString(big)), 5000000000LL);

    const std::string link = root + "/link";
    ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
    EXPECT_EQ(GetFileSize64(UTF8ToString(link)), 5000000000LL) << "links are followed";

    struct stat st;
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(GetFileSize64(UTF8ToString(root)), static_cast<std::int64_t>(st.st_size));
}

// ---------------------------------------------------------------------------------------------
// NewGuidString

TEST(NewGuidStringTest, UpperCaseHexWithHyphensAndUnique)
{
    std::set<std::u16string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::u16string g = NewGuidString();
        ASSERT_EQ(g.size(), 36u) << UTF8Encode(g);
        for (size_t k = 0; k < g.size(); ++k) {
            const size_t pos = k + 1;  // counted from 1, as the text is described
            const char16_t c = g[k];
            if (pos == 9 || pos == 14 || pos == 19 || pos == 24)
                ASSERT_EQ(c, u'-') << UTF8Encode(g) << " at " << pos;
            else
                ASSERT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << UTF8Encode(g) << " at " << pos;
        }
        // A random GUID: version 4 and the RFC 4122 variant, in the places the text form has them.
        ASSERT_EQ(g[14], u'4') << UTF8Encode(g);
        ASSERT_NE(std::u16string(u"89AB").find(g[19]), std::u16string::npos) << UTF8Encode(g);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// ---------------------------------------------------------------------------------------------
// TKivException

TEST(KivExceptionTest, CarriesKindAndMessageAndIsAnException)
{
    try {
        throw TKivException(90003, u"参数错误");
    } catch (const Exception& e) {
        const auto* kiv = dynamic_cast<const TKivException*>(&e);
        ASSERT_NE(kiv, nullptr);
        EXPECT_EQ(kiv->ErrorType, 90003);
        EXPECT_EQ(std::u16string(e.Message), u"参数错误");
        EXPECT_STREQ(e.what(), "参数错误");
    }
}

}  // namespace
