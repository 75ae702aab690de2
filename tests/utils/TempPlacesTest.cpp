// The places the program keeps: the temporary path, the link's directory for received files
// (BuildTempDir) and the single-instance mutex. Each is the user's own; what another user left at
// one of their names is never used and never stops the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Scratch.h"
#include "SysUtils.h"
#include "Utils.h"
#include "WinUser.h"

namespace {

const std::u16string TempDirError = u"构建临时文件目录失败";
const std::string Uid = std::to_string(::geteuid());

bool Exists(const std::string& Path)
{
    struct stat st;
    return ::lstat(Path.c_str(), &st) == 0;
}

std::string WithoutSlash(std::string Path)
{
    if (!Path.empty() && Path.back() == '/')
        Path.pop_back();
    return Path;
}

std::string TempPath()
{
    WCHAR buffer[261];
    const DWORD n = GetTempPathW(261, buffer);
    return n == 0 || n > 260 ? "" : UTF8Encode(std::u16string(buffer, n));
}

// What someone else could have left at one of the program's names. None of it may be used.
struct TForeign {
    const char* Name;
    std::function<bool(const std::string& Path)> Plant;
};

std::vector<TForeign> ForeignKinds()
{
    std::vector<TForeign> kinds = {
        {"a directory everyone may write to",
         [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0777) == 0; }},
        {"a directory its group may write to",
         [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0770) == 0; }},
        {"a link to a private directory",
         [](const std::string& p) {
             const std::string target = p + ".target";
             return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), p.c_str()) == 0;
         }},
        {"a regular file",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             return fd >= 0 && ::close(fd) == 0;
         }},
    };
    // Only root can hand a directory to another user; the kinds above stand for it otherwise.
    if (::geteuid() == 0)
        kinds.push_back({"another user's private directory", [](const std::string& p) {
                             return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
                         }});
    return kinds;
}

// The type, mode and owner of what stands at a path, to see that it was left alone.
std::string Look(const std::string& Path)
{
    struct stat st;
    if (::lstat(Path.c_str(), &st) != 0)
        return "nothing";
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
}

class TempPlaces : public testing::Test {
protected:
    // A home of the test's own, so that the user's real one is never written to.
    void SetUp() override
    {
        ASSERT_FALSE(FScratch.Path().empty());
        FHome.Set(MakeDir("home"));
        FStateHome.Unset();
    }

    std::string MakeDir(const std::string& Name, mode_t Mode = 0700) const
    {
        const std::string path = FScratch.File(Name);
        EXPECT_EQ(::mkdir(path.c_str(), Mode), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), Mode), 0) << path;  // whatever the umask took away
        return path;
    }
    // A temporary place that every user shares, as /tmp is: open to all, with the sticky bit.
    std::string MakeShared(const std::string& Name) const { return MakeDir(Name, 01777); }
    static mode_t ModeOf(const std::string& Path)
    {
        struct stat st;
        EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
        return st.st_mode;
    }

    ScratchDir FScratch{"utils-test-"};
    ScopedEnv FTmpDir{"TMPDIR"};
    ScopedEnv FRuntimeDir{"XDG_RUNTIME_DIR"};
    ScopedEnv FStateHome{"XDG_STATE_HOME"};
    ScopedEnv FHome{"HOME"};
};

// ---------------------------------------------------------------------------------------------
// The temporary path

TEST_F(TempPlaces, TheTemporaryPathIsTmpdirElseTheUsersOwnInTmpAndNeverTheRuntimeDirectory)
{
    const std::string chosen = MakeDir("chosen");
    const std::string runtime = MakeDir("runtime");
    const std::string open = MakeDir("open", 0777);
    FTmpDir.Set(chosen);
    FRuntimeDir.Set(runtime);
    EXPECT_EQ(TempPath(), chosen + "/");
    FTmpDir.Set(chosen + "/");
    EXPECT_EQ(TempPath(), chosen + "/");

    // Without it, a directory of the user's own in /tmp, made here when it was missing (and then
    // taken away again). The runtime directory is small and held in memory: received files of
    // gigabytes have no place there, private or not.
    FTmpDir.Unset();
    const struct {
        const char* Name;
        std::string Runtime;
    } cases[] = {{"private runtime directory", runtime}, {"runtime directory open to all", open}, {"no runtime directory", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FRuntimeDir.SetOrUnset(c.Runtime);
        std::vector<std::string> before;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
            before.push_back(entry.path().string());
        const std::string path = TempPath();
        const std::string dir = WithoutSlash(path);
        const bool made = std::find(before.begin(), before.end(), dir) == before.end();
        EXPECT_EQ(path.rfind("/tmp/lumora-" + Uid, 0), 0u) << path;
        EXPECT_EQ(path.back(), '/');
        EXPECT_TRUE(IsPrivateDirectory(dir)) << path;
        EXPECT_NE(path.rfind(runtime, 0), 0u) << path;
        if (made && dir.rfind("/tmp/lumora-", 0) == 0)
            ::rmdir(dir.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// BuildTempDir

TEST_F(TempPlaces, BuildTempDirCreatesAPrivateDirectoryAndAcceptsItAgain)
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
        FTmpDir.Set(base + c.TmpDirSuffix);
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

TEST_F(TempPlaces, BuildTempDirCreatesAMissingTemporaryPathFirst)
{
    const std::string base = FScratch.File("not/yet");
    FTmpDir.Set(base);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"KivWin")), base + "/KivWin/");
    EXPECT_EQ(ModeOf(base + "/KivWin") & 07777, 0700u);
}

TEST_F(TempPlaces, BuildTempDirWithAnEmptyNameGivesTheTemporaryPathWithASlashAndCreatesNothing)
{
    const std::string base = MakeDir("t");
    FTmpDir.Set(base);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"")), base + "/" + "/");
    EXPECT_TRUE(std::filesystem::is_empty(base));
}

// In a shared temporary path anyone may plant a KivWin of their own first. It is not used, left
// as it is, and the program goes on with a directory of its own beside it.
TEST_F(TempPlaces, BuildTempDirLeavesWhatItCannotTrustAloneAndTakesADirectoryOfItsOwn)
{
    int n = 0;
    for (const TForeign& kind : ForeignKinds()) {
        SCOPED_TRACE(kind.Name);
        const std::string shared = MakeShared("shared" + std::to_string(n++));
        FTmpDir.Set(shared);
        const std::string planted = shared + "/KivWin";
        ASSERT_TRUE(kind.Plant(planted)) << std::strerror(errno);
        const std::string look = Look(planted);

        const std::string got = UTF8Encode(BuildTempDir(u"KivWin"));
        ASSERT_EQ(got.rfind(planted + "-", 0), 0u) << got;
        EXPECT_EQ(got.size(), planted.size() + 8) << got;  // "-", six unique characters, "/"
        EXPECT_EQ(got.back(), '/');
        EXPECT_TRUE(IsPrivateDirectory(WithoutSlash(got))) << got;
        EXPECT_EQ(ModeOf(WithoutSlash(got)) & 07777, 0700u);
        EXPECT_EQ(Look(planted), look) << "what was planted is left as it was";
    }
}

TEST_F(TempPlaces, BuildTempDirNeedsATemporaryPathThatFitsTheWindowsBuffer)
{
    // A path of exactly Length characters under Root, in components short enough for the file system.
    const auto pathOfLength = [](const std::string& Root, size_t Length) {
        std::string path = Root;
        while (Length - path.size() > 102)
            path += "/" + std::string(100, 'd');
        path += "/" + std::string(Length - path.size() - 1, 'd');
        return path;
    };
    // The temporary path with its '/' and the NUL must fit in 260 characters.
    const std::string fits = pathOfLength(FScratch.File("a"), 258);
    ASSERT_EQ(fits.size(), 258u);
    FTmpDir.Set(fits);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"KivWin")), fits + "/KivWin/");
    EXPECT_EQ(ModeOf(fits + "/KivWin") & 07777, 0700u);

    for (size_t length : {259u, 261u, 300u}) {
        SCOPED_TRACE(length);
        const std::string tooLong = pathOfLength(FScratch.File("b"), length);
        ASSERT_EQ(tooLong.size(), length);
        FTmpDir.Set(tooLong);
        try {
            const UnicodeString got = BuildTempDir(u"KivWin");
            ADD_FAILURE() << "accepted: " << UTF8Encode(got);
        } catch (const Exception& e) {
            EXPECT_EQ(std::u16string(e.Message), TempDirError);
        }
        EXPECT_FALSE(std::filesystem::exists(tooLong)) << "nothing is created for a refused path";
    }

    // Characters are counted, not bytes: 160 Chinese characters are 480 bytes of UTF-8.
    const std::string wide = FScratch.File([] {
        std::string s;
        for (int i = 0; i < 80; ++i)
            s += "目";
        return s + "/" + s;
    }());
    FTmpDir.Set(wide);
    EXPECT_EQ(UTF8Encode(BuildTempDir(u"KivWin")), wide + "/KivWin/");
    EXPECT_TRUE(std::filesystem::is_directory(wide + "/KivWin"));
}

// ---------------------------------------------------------------------------------------------
// The single-instance mutex

// Takes the named mutex twice: the first holder gets it, the second is told that the name exists.
// The lock file is in Dir.
void TakeTwice(const char16_t* Name, const std::string& Dir)
{
    const HANDLE first = CreateMutexW(nullptr, FALSE, Name);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    const HANDLE second = CreateMutexW(nullptr, FALSE, Name);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(Exists(Dir + "/" + UTF8Encode(std::u16string(Name)))) << Dir;
}

TEST_F(TempPlaces, TheMutexIsOnePerUserInThePrivateRuntimeDirectory)
{
    const std::string runtime = MakeDir("runtime");
    FRuntimeDir.Set(runtime);
    TakeTwice(u"WM_NIMBRA_TESSARY", runtime);
    EXPECT_EQ(UserRuntimeDirectory(), runtime + "/");
    // Another name is free.
    EXPECT_NE(CreateMutexW(nullptr, FALSE, u"OTHER_NAME"), nullptr);
    EXPECT_EQ(GetLastError(), 0u);
}

// Without a private runtime directory the lock goes to the program's folder in the user's state
// home, which only the user can reach: what others do in the shared temporary place cannot touch
// it. A state home that is not the user's alone is passed over for the usual one in the home.
TEST_F(TempPlaces, WithoutAPrivateRuntimeDirectoryTheMutexIsInTheUsersStateHome)
{
    const std::string home = getenv("HOME");
    const std::string homeFolder = home + "/.local/state/lumora";
    const std::string shared = MakeShared("shared");
    const std::string open = MakeDir("open", 0777);
    // The user's own and private, but another user could move it away and put one of theirs in its
    // place, between two starts.
    const std::string movable = MakeDir("movable", 0777) + "/runtime";
    ASSERT_EQ(::mkdir(movable.c_str(), 0700), 0);
    FTmpDir.Set(shared);
    const struct {
        const char* Name;
        std::string Runtime;     // "" unsets it
        std::string StateHome;   // "" unsets it
        std::string Folder;      // where the lock goes
    } cases[] = {
        {"runtime directory open to all, state home chosen and missing", open, FScratch.File("state/deeper"),
         FScratch.File("state/deeper/lumora")},
        {"no runtime directory, no state home chosen", "", "", homeFolder},
        {"private runtime directory in a folder that others may write to", movable, "", homeFolder},
        {"state home not an absolute path", "", "relative/state", homeFolder},
        {"state home in a folder that others may write to", "", open + "/state", homeFolder},
        {"state home that others may write to", "", open, homeFolder},
        {"state home in a sticky shared folder", "", shared + "/state", shared + "/state/lumora"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FRuntimeDir.SetOrUnset(c.Runtime);
        FStateHome.SetOrUnset(c.StateHome);
        const std::u16string name = u"WM_NIMBRA_TESSARY_" + UTF8ToString(std::to_string(n++));
        TakeTwice(name.c_str(), c.Folder);
        EXPECT_EQ(UserRuntimeDirectory(), c.Folder + "/");
        // Every folder made on the way is the user's alone.
        for (std::filesystem::path made = c.Folder; made != FScratch.Path() && made != shared && made != open;
             made = made.parent_path())
            EXPECT_EQ(ModeOf(made) & 07777, 0700u) << made;
    }
    EXPECT_TRUE(std::filesystem::is_empty(open)) << "nothing of the user's in a folder others can change";
    EXPECT_FALSE(Exists(shared + "/lumora-" + Uid)) << "nor in the shared temporary place";

    // The program's folder in a chosen state home that is not the user's own is left alone.
    for (const TForeign& kind : ForeignKinds()) {
        SCOPED_TRACE(kind.Name);
        const std::string state = MakeDir("state" + std::to_string(n));
        FStateHome.Set(state);
        ASSERT_TRUE(kind.Plant(state + "/lumora")) << std::strerror(errno);
        const std::string look = Look(state + "/lumora");
        const std::u16string name = u"WM_NIMBRA_TESSARY_" + UTF8ToString(std::to_string(n++));
        TakeTwice(name.c_str(), homeFolder);
        EXPECT_EQ(Look(state + "/lumora"), look) << "what was planted is left as it was";
    }
}

// A user whose home others may change has no place of their own: the user's folder in the shared
// temporary place serves. Another user takes its usual name before the first run and frees it
// after: the second run, which finds the name free, still meets the first.
TEST_F(TempPlaces, WithoutAnyPlaceOfItsOwnTheMutexStaysOnePerUserWhileOthersTakeAndFreeItsNames)
{
    FHome.Set(MakeDir("open", 0777));
    FRuntimeDir.Unset();
    EXPECT_EQ(UserRuntimeDirectory(), "") << "no place of its own";
    int n = 0;
    for (const TForeign& kind : ForeignKinds()) {
        SCOPED_TRACE(kind.Name);
        const std::string place = MakeShared("place" + std::to_string(n));
        FTmpDir.Set(place);
        const std::string planted = place + "/lumora-" + Uid;
        ASSERT_TRUE(kind.Plant(planted)) << std::strerror(errno);
        const std::string look = Look(planted);
        const std::u16string name = u"WM_NIMBRA_TESSARY_" + UTF8ToString(std::to_string(n++));

        const HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_TRUE(Exists(planted + "-1/" + UTF8Encode(name)));
        EXPECT_EQ(Look(planted), look) << "what was planted is left as it was";

        std::error_code error;
        std::filesystem::remove_all(planted, error);
        ASSERT_FALSE(error) << error.message();
        std::filesystem::remove_all(planted + ".target", error);
        const HANDLE second = CreateMutexW(nullptr, FALSE, name.c_str());
        EXPECT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    }
}

// Reads one line from Fd within TimeoutMs.
std::string ReadLine(int Fd, int TimeoutMs)
{
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, TimeoutMs) <= 0 || read(Fd, &c, 1) != 1)
            break;
        line += c;
    }
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Every name the program could use is taken: it still starts, with directories of this run's own
// for the lock and the received files, and they go when the run ends. A process of its own, as the
// program is.
TEST_F(TempPlaces, WhenEveryNameIsTakenTheRunGoesAloneAndLeavesNothing)
{
    const std::string shared = MakeShared("shared");
    FTmpDir.Set(shared);
    FRuntimeDir.Unset();
    FHome.Set(MakeDir("open", 0777));
    const TForeign kind = ForeignKinds().back();
    ASSERT_TRUE(kind.Plant(shared + "/KivWin")) << std::strerror(errno);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(kind.Plant(shared + "/lumora-" + Uid + (i ? "-" + std::to_string(i) : ""))) << std::strerror(errno);
    std::vector<std::string> planted;
    for (const auto& entry : std::filesystem::directory_iterator(shared))
        planted.push_back(entry.path().string());

    int report[2], end[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(end), 0);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        close(report[0]);
        close(end[1]);
        std::string text;
        try {
            const std::string received = UTF8Encode(BuildTempDir(u"KivWin"));
            const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"WM_NIMBRA_TESSARY");
            text = (mutex && GetLastError() == 0 ? "started " : "refused ") + received + " " + UserTempDirectory();
        } catch (const Exception& e) {
            text = "raised " + UTF8Encode(e.Message);
        }
        text += "\n";
        if (write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::_Exit(2);
        ReadLine(end[0], 30000);  // until told to end
        std::exit(0);             // ends as the program does, with its exit handlers
    }
    close(report[1]);
    close(end[0]);
    const std::string line = ReadLine(report[0], 30000);
    char verb[16] = "", received[512] = "", runtime[512] = "";
    std::sscanf(line.c_str(), "%15s %511s %511s", verb, received, runtime);
    EXPECT_STREQ(verb, "started") << line;
    EXPECT_EQ(std::string(received).rfind(shared + "/KivWin-", 0), 0u) << line;
    EXPECT_EQ(std::string(runtime).rfind(shared + "/lumora-" + Uid + "-run-", 0), 0u) << line;
    EXPECT_TRUE(IsPrivateDirectory(WithoutSlash(received))) << line;
    EXPECT_TRUE(IsPrivateDirectory(WithoutSlash(runtime))) << line;
    EXPECT_TRUE(Exists(runtime + std::string("WM_NIMBRA_TESSARY"))) << line;
    close(end[1]);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(report[0]);

    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(shared))
        after.push_back(entry.path().string());
    std::sort(planted.begin(), planted.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, planted) << "the run's own directories are gone, what others left is not";
}

}  // namespace
