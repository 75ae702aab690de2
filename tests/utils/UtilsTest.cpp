// The free functions of utils: the millisecond clock, file sizes, GUID text, the private
// temporary directory, and the exception that carries a failure kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "KivException.h"
#include "SysUtils.h"
#include "Utils.h"

namespace {

const std::u16string TempDirError = u"构建临时文件目录失败";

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
// A private scratch directory per test, with TMPDIR put back afterwards.

class TempDirTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv("TMPDIR"))
            FOldTmpDir = old;
        std::string templ = "/tmp/utils_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
        FRoot = templ;
    }
    void TearDown() override
    {
        if (FOldTmpDir)
            ::setenv("TMPDIR", FOldTmpDir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(FRoot, ec);
    }
    static void SetTmpDir(const std::string& Dir) { ASSERT_EQ(::setenv("TMPDIR", Dir.c_str(), 1), 0); }
    std::string MakeDir(const std::string& Name, mode_t Mode = 0700) const
    {
        const std::string path = FRoot + "/" + Name;
        EXPECT_EQ(::mkdir(path.c_str(), Mode), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), Mode), 0) << path;  // whatever the umask took away
        return path;
    }
    static mode_t ModeOf(const std::string& Path)
    {
        struct stat st;
        EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
        return st.st_mode;
    }
    // Calls BuildTempDir and expects the refusal; fails the test otherwise.
    static void ExpectRefused(const UnicodeString& SubDir)
    {
        try {
            const UnicodeString got = BuildTempDir(SubDir);
            ADD_FAILURE() << "accepted: " << UTF8Encode(got);
        } catch (const Exception& e) {
            EXPECT_EQ(std::u16string(e.Message), TempDirError);
        }
    }

    std::string FRoot;
    std::optional<std::string> FOldTmpDir;
};

// ---------------------------------------------------------------------------------------------
// GetFileSize64

using GetFileSize64Test = TempDirTest;

TEST_F(GetFileSize64Test, SizesOfMissingEmptySparseLinkedAndDirectory)
{
    EXPECT_EQ(GetFileSize64(UTF8ToString(FRoot + "/missing")), -1);
    EXPECT_EQ(GetFileSize64(u""), -1);

    const std::string empty = FRoot + "/empty";
    const int fd = ::open(empty.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(GetFileSize64(UTF8ToString(empty)), 0);

    // Larger than 32 bits, without writing 5 GB: a sparse file.
    const std::string big = FRoot + "/大文件.bin";
    const int bfd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(bfd, 0);
    ASSERT_EQ(::ftruncate(bfd, 5000000000LL), 0) << std::strerror(errno);
    ::close(bfd);
    EXPECT_EQ(GetFileSize64(UTF8ToString(big)), 5000000000LL);

    const std::string link = FRoot + "/link";
    ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
    EXPECT_EQ(GetFileSize64(UTF8ToString(link)), 5000000000LL) << "links are followed";

    struct stat st;
    ASSERT_EQ(::stat(FRoot.c_str(), &st), 0);
    EXPECT_EQ(GetFileSize64(UTF8ToString(FRoot)), static_cast<std::int64_t>(st.st_size));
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
// BuildTempDir

using BuildTempDirTest = TempDirTest;

TEST_F(BuildTempDirTest, CreatesAPrivateDirectoryAndAcceptsItAgain)
{
    const struct {
        const char* TmpDirSuffix;
        std::u16string SubDir;
    } cases[] = {
        {"", u"KivWin"},
        {"/", u"KivWin"},
        {"", u"接收文件"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string base = MakeDir("t" + std::to_string(n++));
        SCOPED_TRACE(base + c.TmpDirSuffix);
        SetTmpDir(base + c.TmpDirSuffix);
        const std::string dir = base + "/" + UTF8Encode(c.SubDir);

        const UnicodeString first = BuildTempDir(c.SubDir);
        EXPECT_EQ(UTF8Encode(first), dir + "/");
        const mode_t mode = ModeOf(dir);
        EXPECT_TRUE(S_ISDIR(mode));
        EXPECT_EQ(mode & 07777, 0700u);

        const UnicodeString second = BuildTempDir(c.SubDir);
        EXPECT_EQ(std::u16string(second), std::u16string(first));
        EXPECT_EQ(ModeOf(dir) & 07777, 0700u);
    }
}

TEST_F(BuildTempDirTest, MissingTemporaryPathIsCreatedFirst)
{
    const std::string base = FRoot + "/not/yet";
    SetTmpDir(base);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"KivWin")), base + "/KivWin/");
    EXPECT_EQ(ModeOf(base + "/KivWin") & 07777, 0700u);
}

TEST_F(BuildTempDirTest, EmptyNameGivesTheTemporaryPathWithASlashAndCreatesNothing)
{
    const std::string base = MakeDir("t");
    SetTmpDir(base);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"")), base + "/" + "/");
    EXPECT_TRUE(std::filesystem::is_empty(base));
}

TEST_F(BuildTempDirTest, RefusesWhatItCannotTrust)
{
    const struct {
        const char* Name;
        std::function<void(const std::string& Path)> Plant;
    } cases[] = {
        {"symbolic link to a private directory of ours",
         [this](const std::string& p) {
             const std::string elsewhere = MakeDir("elsewhere");
             ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
         }},
        {"directory with mode 0777",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         }},
        {"group-writable directory",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0720), 0);
         }},
        {"other-writable directory",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0702), 0);
         }},
        {"regular file",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string base = MakeDir("t" + std::to_string(n++));
        SetTmpDir(base);
        c.Plant(base + "/KivWin");
        ExpectRefused(u"KivWin");
    }
}

TEST_F(BuildTempDirTest, RefusesADirectoryOfAnotherUser)
{
    const std::string base = MakeDir("t");
    const std::string dir = base + "/KivWin";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    if (::chown(dir.c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "handing a directory to another user needs root: " << std::strerror(errno);
    SetTmpDir(base);
    ExpectRefused(u"KivWin");
}

// A path of exactly Length characters under Root, in components short enough for the file system.
std::string PathOfLength(const std::string& Root, size_t Length)
{
    std::string path = Root;
    while (Length - path.size() > 102)
        path += "/" + std::string(100, 'd');
    path += "/" + std::string(Length - path.size() - 1, 'd');
    return path;
}

TEST_F(BuildTempDirTest, TemporaryPathMustFitInTheWindowsBuffer)
{
    // The temporary path with its '/' and the NUL must fit in 260 characters.
    const std::string fits = PathOfLength(FRoot + "/a", 258);
    ASSERT_EQ(fits.size(), 258u);
    SetTmpDir(fits);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"KivWin")), fits + "/KivWin/");
    EXPECT_EQ(ModeOf(fits + "/KivWin") & 07777, 0700u);

    for (size_t length : {259u, 261u, 300u}) {
        SCOPED_TRACE(length);
        const std::string tooLong = PathOfLength(FRoot + "/b", length);
        ASSERT_EQ(tooLong.size(), length);
        SetTmpDir(tooLong);
        ExpectRefused(u"KivWin");
        EXPECT_FALSE(std::filesystem::exists(tooLong)) << "nothing is created for a refused path";
    }

    // Characters are counted, not bytes: 160 Chinese characters are 480 bytes of UTF-8.
    const std::string wide = FRoot + "/" + [] {
        std::string s;
        for (int i = 0; i < 80; ++i)
            s += "目";
        return s + "/" + s;
    }();
    SetTmpDir(wide);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"KivWin")), wide + "/KivWin/");
    EXPECT_TRUE(std::filesystem::is_directory(wide + "/KivWin"));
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
