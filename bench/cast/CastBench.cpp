// How fast a cast starts: from the last key of the code to the LOGIN frame at the receiver and to
// the first video packet at the RTSP listener, through the real window, link and sharing library
// on a 1920x1080 Xvfb display. At the moment of the last key the plain ffmpeg command line starts
// streaming the same display to a listener of its own, for comparison.
//
// Then how fast a new code moves a cast: a first cast alone, and while it runs the last key of
// another receiver's code, each timed from its last key to the first video packet at its
// receiver. Moving should take no more than twice a first cast.
//
// Between each sender and its ffmpeg listener sits a relay that notes when the first interleaved
// RTP packet ('$' in place of an RTSP request) passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>

#include "Dialogs.h"
#include "FakeReceiver.h"
#include "Forms.h"
#include "Peers.h"
#include "WindowHarness.h"

using Clock = std::chrono::steady_clock;
using vistrel_peers::ChildProcess;
using vistrel_peers::Millis;
using vistrel_peers::RtspListener;
using vistrel_peers::XServer;
using TScratchDir = vistrel_peers::TempDir;

namespace {

constexpr const char* kScreen = "1920x1080x24";
// The receiver the code names (16E111018 -> 127.0.1.9), the relay for the command line, and the
// two ffmpeg listeners behind the relays.
constexpr const char* kReceiver = "127.0.1.9";
constexpr const char16_t* kCode = u"16E111018";
constexpr const char* kCliFront = "127.0.1.10";
constexpr const char* kProgramBack = "127.0.1.11";
constexpr const char* kCliBack = "127.0.1.12";
// The other receiver (16E11101C -> 127.0.1.13: the same code but its last key) and the listeners
// behind the first cast alone and behind the move.
constexpr const char* kOther = "127.0.1.13";
constexpr const char16_t* kOtherLastKey = u"C";
constexpr const char* kOtherBack = "127.0.1.14";
constexpr const char* kAloneBack = "127.0.1.15";
constexpr int kRtspPort = 5000;

int ListenOn(const std::string& Address, int Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(Port));
    ::inet_pton(AF_INET, Address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectTo(const std::string& Address, int Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(Port));
    ::inet_pton(AF_INET, Address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays one RTSP client to a listener and notes when the client's first interleaved packet
// passes. Only one stream (video) is set up by either sender, so that packet is video.
class TRtspRelay {
public:
    bool Start(const std::string& Front, const std::string& Back)
    {
        FBack = Back;
        FListen = ListenOn(Front, kRtspPort);
        if (FListen < 0)
            return false;
        FThread = std::thread([this] { Run(); });
        return true;
    }
    ~TRtspRelay()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        if (FListen >= 0)
            ::close(FListen);
    }
    std::optional<Clock::time_point> FirstPacket()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FFirst;
    }

private:
    void Run()
    {
        int client = -1;
        while (!FStop && client < 0) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        const int back = ConnectTo(FBack, kRtspPort);
        if (back < 0) {
            ::close(client);
            return;
        }
        std::vector<char> buf(1 << 16);
        while (!FStop) {
            pollfd p[2] = {{client, POLLIN, 0}, {back, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0)
                continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (i == 0)
                    Scan(buf.data(), static_cast<std::size_t>(n));
                ::send(i == 0 ? back : client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (closed)
                break;
        }
        ::close(client);
        ::close(back);
    }

    // Walks the client's requests (headers, then a body of Content-Length) until a message
    // begins with '$'.
    void Scan(const char* Data, std::size_t Size)
    {
        if (FFirstSeen)
            return;
        const auto now = Clock::now();
        FPending.append(Data, Size);
        for (;;) {
            if (FPending.empty())
                return;
            if (FPending[0] == '$') {
                FFirstSeen = true;
                std::lock_guard<std::mutex> lock(FLock);
                FFirst = now;
                return;
            }
            const std::size_t end = FPending.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            std::size_t body = 0;
            const std::size_t cl = FPending.find("Content-Length:");
            if (cl != std::string::npos && cl < end)
                body = static_cast<std::size_t>(std::atol(FPending.c_str() + cl + 15));
            if (FPending.size() < end + 4 + body)
                return;
            FPending.erase(0, end + 4 + body);
        }
    }

    std::string FBack;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::string FPending;
    bool FFirstSeen = false;
    std::mutex FLock;
    std::optional<Clock::time_point> FFirst;
};

double Ms(Clock::time_point From, Clock::time_point To)
{
    return std::chrono::duration<double, std::milli>(To - From).count();
}

// A receiver's RTSP side: an ffmpeg listener on Back behind a relay on Front:5000.
struct TRtspSide {
    RtspListener Listener;
    TRtspRelay Relay;

    bool Start(const TScratchDir& Dir, const std::string& Name, const std::string& Front, const std::string& Back)
    {
        std::string error;
        if (!Listener.Start(Back, Dir.File(Name + ".mkv"), Dir.File(Name + ".log"), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        if (!Relay.Start(Front, Back)) {
            std::fprintf(stderr, "cannot listen on %s:%d\n", Front.c_str(), kRtspPort);
            return false;
        }
        return true;
    }
};

// Types all of the code but its last key, then the last key; returns when that was typed.
Clock::time_point TypeCode(const std::u16string& Code)
{
    using namespace harness;
    TypeKeys(Code.substr(0, Code.size() - 1));
    Pump(300);
    const Clock::time_point lastKey = Clock::now();
    TypeKeys(Code.substr(Code.size() - 1));
    return lastKey;
}

struct TRun {
    double LoginMs = -1;
    double ProgramPacketMs = -1;
    double CliPacketMs = -1;
    double AlonePacketMs = -1;
    double MovedPacketMs = -1;
};

// A first cast alone, then the last key of the other receiver's code while it runs.
bool MoveRun(const TScratchDir& Dir, int Index, TRun& Out)
{
    using namespace harness;
    const std::string n = std::to_string(Index);
    TFakeReceiver receiver(kReceiver), other(kOther);
    TRtspSide first, second;
    if (!first.Start(Dir, "alone" + n, kReceiver, kAloneBack) || !second.Start(Dir, "moved" + n, kOther, kOtherBack))
        return false;

    Clock::time_point lastKey = TypeCode(kCode);
    bool arrived = PumpUntil([&] { return first.Relay.FirstPacket().has_value(); }, 20000);
    if (auto t = first.Relay.FirstPacket())
        Out.AlonePacketMs = Ms(lastKey, *t);
    // Casting for a while, as a user would before changing their mind.
    Pump(1000);
    lastKey = Clock::now();
    TypeKeys(kOtherLastKey);
    arrived = PumpUntil([&] { return second.Relay.FirstPacket().has_value(); }, 20000) && arrived;
    if (auto t = second.Relay.FirstPacket())
        Out.MovedPacketMs = Ms(lastKey, *t);

    ProMainForm->ReturnRect->Click();  // Disconnect
    Pump(500);
    return arrived;
}

bool OneRun(const TScratchDir& Dir, const std::string& Display, int Index, TRun& Out)
{
    using namespace harness;
    const std::string n = std::to_string(Index);
    TFakeReceiver receiver(kReceiver);
    TRtspSide program, command;
    if (!program.Start(Dir, "program" + n, kReceiver, kProgramBack) || !command.Start(Dir, "cli" + n, kCliFront, kCliBack))
        return false;
    TRtspRelay& programRelay = program.Relay;
    TRtspRelay& cliRelay = command.Relay;

    const Clock::time_point lastKey = TypeCode(kCode);
    ChildProcess cli;
    cli.Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "30",
               "-i", Display, "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
               "yuv420p", "-f", "rtsp", "-rtsp_transport", "tcp",
               std::string("rtsp://") + kCliFront + ":5000/live/test"},
              Dir.File("cli-sender" + n + ".log"));

    const bool arrived = PumpUntil(
        [&] { return receiver.ByteCount(0) >= 16 && programRelay.FirstPacket() && cliRelay.FirstPacket(); }, 20000);
    if (receiver.ByteCount(0) >= 16)
        Out.LoginMs = Ms(lastKey, receiver.ArrivalOf(0, 0));
    if (auto t = programRelay.FirstPacket())
        Out.ProgramPacketMs = Ms(lastKey, *t);
    if (auto t = cliRelay.FirstPacket())
        Out.CliPacketMs = Ms(lastKey, *t);

    cli.Signal(SIGINT);
    cli.WaitExit(Millis(5000));
    ProMainForm->ReturnRect->Click();  // Disconnect
    Pump(500);
    return arrived;
}

double Median(std::vector<double> V)
{
    std::sort(V.begin(), V.end());
    return V.empty() ? -1 : V[V.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TScratchDir dir;
    XServer x;
    std::string error;
    if (!x.Start(kScreen, dir.File("xvfb.log"), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    setenv("DISPLAY", x.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    Application->Initialize();
    InstallMainThreadWake();
    SetDialogService([](const TDialogRequest&) { return mrOk; });
    harness::ResetCodeState();
    MainDm = new TMainDm(nullptr);
    harness::NewWindow();
    ProMainForm->NumCntSwith->SetIsChecked(true);
    // The link's workers start 1 s after it is made; a user types later than that.
    harness::Pump(1500);

    std::vector<TRun> results;
    for (int i = 0; i < runs; ++i) {
        TRun r;
        if (!OneRun(dir, x.Display(), i, r))
            std::fprintf(stderr, "run %d: not everything arrived\n", i);
        harness::Pump(1000);
        if (!MoveRun(dir, i, r))
            std::fprintf(stderr, "run %d: the first cast alone or the move did not arrive\n", i);
        std::printf("run %d: LOGIN %.0f ms, first video packet: program %.0f ms, ffmpeg command line %.0f ms; "
                    "first cast alone %.0f ms, moved by a new code %.0f ms\n",
                    i, r.LoginMs, r.ProgramPacketMs, r.CliPacketMs, r.AlonePacketMs, r.MovedPacketMs);
        std::fflush(stdout);
        results.push_back(r);
        harness::Pump(1000);
    }
    std::vector<double> login, program, cli, alone, moved;
    for (const TRun& r : results) {
        login.push_back(r.LoginMs);
        program.push_back(r.ProgramPacketMs);
        cli.push_back(r.CliPacketMs);
        alone.push_back(r.AlonePacketMs);
        moved.push_back(r.MovedPacketMs);
    }
    std::printf("median of %d: last key -> LOGIN at the receiver %.0f ms (target <= 300); last key -> first video "
                "packet %.0f ms (target <= 1500); ffmpeg command line started at the last key %.0f ms\n",
                runs, Median(login), Median(program), Median(cli));
    const double ratio = Median(alone) > 0 ? Median(moved) / Median(alone) : -1;
    std::printf("median of %d: last key of a new code while casting -> the new receiver's first video packet %.0f ms; "
                "last key -> first video packet of a first cast %.0f ms; ratio %.2f (target <= 2)\n",
                runs, Median(moved), Median(alone), ratio);

    harness::FreeWindow();
    TMainDm* link = MainDm;
    MainDm = nullptr;
    Free(link);
    RemoveMainThreadWake();
    DoneApplication();
    x.Stop();
    return 0;
}
