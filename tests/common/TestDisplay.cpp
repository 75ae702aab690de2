#include "TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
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
#include <random>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Well above the numbers a desktop, ssh forwarding or xvfb-run take (they count up from 0 to 99).
constexpr int kFirstNumber = 100;
constexpr int kLastNumber = 1099;
// A number can be lost to a server that took it at the same moment; so many losses in a row mean
// something else is wrong.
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

// A log file of the test's own in the temporary place, or "" (errno tells why).
std::string OwnLogPath()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/lumora-xvfb-XXXXXX.log";
    const int fd = mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return "";
    close(fd);
    return path;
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
    std::string log = LogPath;
    if (log.empty()) {
        log = OwnLogPath();
        if (log.empty()) {
            *Error = std::string("no log file for Xvfb could be made: ") + std::strerror(errno);
            return false;
        }
        FOwnLog = log;
    }
    // Suites that start displays at the same moment each begin at a number of their own, so that
    // they seldom meet on one; when two do, the server's own lock lets one of them have it.
    std::random_device seed;
    const int first = kFirstNumber + static_cast<int>(seed() % (kLastNumber - kFirstNumber + 1));
    int starts = 0;
    for (int i = 0; i <= kLastNumber - kFirstNumber && starts < kMostStarts; ++i) {
        const int number = kFirstNumber + (first - kFirstNumber + i) % (kLastNumber - kFirstNumber + 1);
        if (Exists(XLockPath(number)) || Exists(XSocketPath(number)))
            continue;
        FNumber = number;
        ++starts;
        switch (TryNumber(number, Screen, log, ExtraArgs, Error)) {
        case Outcome::Ready:
            return true;
        case Outcome::NumberTaken:
            FNumber = -1;
            continue;
        case Outcome::Failed:
            FOwnLog.clear(); // kept for whoever reads the message
            Release();
            return false;
        }
    }
    Release();
    const std::string range = ":" + std::to_string(kFirstNumber) + " to :" + std::to_string(kLastNumber);
    *Error = starts == 0 ? "no free test display number from " + range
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
    // No -displayfd: with it the server makes no X lock file, and the lock file, which the server
    // makes in one step and will not take from a running server, is what keeps two servers off
    // one number. Without -noreset the server would start
    // itself over whenever its last client leaves, and a client connecting just then could wait
    // for its greeting for ever.
    std::vector<std::string> argv{"Xvfb", display, "-screen", "0", Screen, "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), ExtraArgs.begin(), ExtraArgs.end());
    const int log = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        return fail(std::string("could not be started: ") + std::strerror(errno));
    SpawnOptions options;
    options.StdoutFd = log;
    options.StderrFd = log;
    options.DeathSignal = SIGTERM; // on which the server removes its lock and socket
    FPid = Spawn(argv, {}, options);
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
    // while the lock names it, they are its own, and left behind they would keep the number from
    // use.
    if (FNumber >= 0 && XLockHolder(FNumber) == Server) {
        unlink(XSocketPath(FNumber).c_str());
        unlink(XLockPath(FNumber).c_str());
    }
}

void TestDisplay::Release()
{
    if (!FOwnLog.empty())
        unlink(FOwnLog.c_str());
    FOwnLog.clear();
    FNumber = -1;
    FDisplay.clear();
}
