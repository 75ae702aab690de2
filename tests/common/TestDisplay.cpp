#include "TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "Spawn.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// One directory for the whole machine, not one per checkout: suites of several checkouts run side
// by side and must see each other's numbers.
const char* const kLockDir = "/tmp/lumora-test-displays";
// Well above the numbers a desktop, ssh forwarding or xvfb-run take (they count up from 0 to 99).
constexpr int kFirstNumber = 100;
constexpr int kLastNumber = 1099;
// A number can still be lost to a server that does not use these locks; so many losses in a row
// mean something else is wrong.
constexpr int kMostStarts = 10;
// A healthy start takes well under a second; this only bounds a server that hangs. It is generous
// because sixteen servers compiling their keymaps at once on a loaded two-core machine take turns.
constexpr Millis kReadyWithin(30000);
constexpr Millis kStep(20);

std::string XLockPath(int Number) { return "/tmp/.X" + std::to_string(Number) + "-lock"; }
std::string XSocketPath(int Number) { return "/tmp/.X11-unix/X" + std::to_string(Number); }

bool Exists(const std::string& Path)
{
    struct stat info;
    return lstat(Path.c_str(), &info) == 0;
}

// The server that holds the X lock of a number, as the lock file says; -1 when there is none.
pid_t XLockHolder(int Number)
{
    std::ifstream in(XLockPath(Number));
    long pid = -1;
    if (!(in >> pid))
        return -1;
    return static_cast<pid_t>(pid);
}

// The end of a server's log, for a failure message.
std::string LogTail(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    constexpr size_t kMost = 2000;
    if (all.size() > kMost)
        all = "..." + all.substr(all.size() - kMost);
    return all;
}

std::string Describe(int Status)
{
    if (WIFEXITED(Status))
        return "exit status " + std::to_string(WEXITSTATUS(Status));
    if (WIFSIGNALED(Status))
        return std::string("signal ") + strsignal(WTERMSIG(Status));
    return "status " + std::to_string(Status);
}

// True when the child has ended (and is reaped) within Timeout.
bool Reap(pid_t Pid, Millis Timeout, int* Status)
{
    const auto deadline = Clock::now() + Timeout;
    for (;;) {
        const pid_t got = waitpid(Pid, Status, WNOHANG);
        if (got == Pid || (got < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kStep);
    }
}

bool ClientConnects(const std::string& Display)
{
    xcb_connection_t* connection = xcb_connect(Display.c_str(), nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return connected;
}

} // namespace

TestDisplay::~TestDisplay() { Stop(); }

bool TestDisplay::Start(const std::string& Screen, const std::string& LogPath, std::string* Error,
                        const std::vector<std::string>& ExtraArgs)
{
    Stop();
    if (mkdir(kLockDir, 0777) == 0)
        chmod(kLockDir, 01777); // every user's suites share it
    int starts = 0;
    for (int number = kFirstNumber; number <= kLastNumber && starts < kMostStarts; ++number) {
        const std::string lockPath = std::string(kLockDir) + "/" + std::to_string(number) + ".lock";
        // Read-only is enough for flock, and opens a file another user made.
        const int lock = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
            continue;
        // Held until the server has ended and its files are gone; a test that dies lets go of it
        // with its last descriptor, and its server's X lock file then keeps the number taken.
        if (flock(lock, LOCK_EX | LOCK_NB) != 0 || Exists(XLockPath(number)) || Exists(XSocketPath(number))) {
            close(lock);
            continue;
        }
        FLock = lock;
        FNumber = number;
        ++starts;
        const std::string log =
            LogPath.empty()
                ? std::string(kLockDir) + "/" + std::to_string(number) + "-" + std::to_string(getuid()) + ".log"
                : LogPath;
        switch (TryNumber(number, Screen, log, ExtraArgs, Error)) {
        case Outcome::Ready:
            return true;
        case Outcome::NumberTaken:
            Release();
            continue;
        case Outcome::Failed:
            Release();
            return false;
        }
    }
    const std::string range = ":" + std::to_string(kFirstNumber) + " to :" + std::to_string(kLastNumber);
    *Error = starts == 0 ? "no free test display number from " + range + " (locks in " + kLockDir + ")"
                         : "no test display started from " + range + ": " + std::to_string(starts) +
                               " tries each lost the number to another X server";
    return false;
}

TestDisplay::Outcome TestDisplay::TryNumber(int Number, const std::string& Screen, const std::string& LogPath,
                                            const std::vector<std::string>& ExtraArgs, std::string* Error)
{
    const std::string display = ":" + std::to_string(Number);
    const auto fail = [&](const std::string& What) {
        *Error = "Xvfb on display " + display + " " + What + "; its log, " + LogPath + ":\n" + LogTail(LogPath);
        return Outcome::Failed;
    };
    // No -displayfd: with it the server makes no X lock file, and the lock file is what keeps a
    // server that does not use our locks off the number. Without -noreset the server would start
    // itself over whenever its last client leaves, and a client connecting just then could wait
    // for its greeting for ever.
    std::vector<std::string> argv{"Xvfb", display, "-screen", "0", Screen, "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), ExtraArgs.begin(), ExtraArgs.end());
    const int log = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        return fail(std::string("could not be started: ") + std::strerror(errno));
    FPid = Spawn(argv, {}, log, log);
    close(log);
    if (FPid < 0)
        return fail("could not be started: fork failed");

    // Ready once the X lock of the number is this server's and a client is greeted: then the
    // client has met this server and no other.
    const auto deadline = Clock::now() + kReadyWithin;
    for (;;) {
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            const pid_t ours = FPid;
            FPid = -1;
            const pid_t holder = XLockHolder(Number);
            // Another server got there first: it holds the X lock, or (started with -displayfd,
            // which makes none) only the socket, which ours leaves alone when it gives up.
            if ((holder > 0 && holder != ours) || (holder < 0 && Exists(XSocketPath(Number))))
                return Outcome::NumberTaken;
            RemoveLeftovers(ours);
            return fail("ended before it took clients (" + Describe(status) + ")");
        }
        if (XLockHolder(Number) == FPid && ClientConnects(display))
            break;
        if (Clock::now() >= deadline) {
            End(false);
            return fail("took no client within " + std::to_string(kReadyWithin.count() / 1000) + " s");
        }
        std::this_thread::sleep_for(kStep);
    }
    FDisplay = display;
    return Outcome::Ready;
}

void TestDisplay::Signal(int Signal)
{
    if (FPid > 0)
        kill(FPid, Signal);
}

void TestDisplay::Kill()
{
    End(false);
    Release();
}

void TestDisplay::Stop()
{
    End(true);
    Release();
}

void TestDisplay::End(bool Politely)
{
    if (FPid <= 0)
        return;
    int status = 0;
    if (Politely) {
        kill(FPid, SIGTERM);
        kill(FPid, SIGCONT); // a stopped server acts on the SIGTERM only once it runs again
    }
    if (!Politely || !Reap(FPid, Millis(3000), &status)) {
        kill(FPid, SIGKILL);
        Reap(FPid, Millis(10000), &status);
    }
    RemoveLeftovers(FPid);
    FPid = -1;
}

void TestDisplay::RemoveLeftovers(pid_t Server)
{
    // A server that could not clean up (killed, or crashed) leaves its X lock file and socket;
    // with the number still locked here they can only be its own, and left behind they would keep
    // the number from use.
    if (FNumber >= 0 && XLockHolder(FNumber) == Server) {
        unlink(XSocketPath(FNumber).c_str());
        unlink(XLockPath(FNumber).c_str());
    }
}

void TestDisplay::Release()
{
    if (FLock >= 0)
        close(FLock);
    FLock = -1;
    FNumber = -1;
    FDisplay.clear();
}
