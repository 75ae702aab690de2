// How fast a cast starts: from the last key of the code to the LOGIN frame at the receiver and to
// the first video packet at the RTSP listener, through the real window, link and sharing library
// on a 1920x1080 Xvfb display. At the moment of the last key the plain ffmpeg command line starts
// streaming the same display to a listener of its own, for comparison.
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

struct TRun {
    double LoginMs = -1;
    double ProgramPacketMs = -1;
    double CliPacketMs = -1;
};

bool OneRun(const TScratchDir& Dir, const std::string& Display, int Index, TRun& Out)
{
    using namespace harness;
    const std::string n = std::to_string(Index);
    TFakeReceiver receiver(kReceiver);
    RtspListener programListener, cliListener;
    std::string error;
    if (!programListener.Start(kProgramBack, Dir.File("program" + n + ".mkv"), Dir.File("program" + n + ".log"), &error) ||
        !cliListener.Start(kCliBack, Dir.File("cli" + n + ".mkv"), Dir.File("cli" + n + ".log"), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    TRtspRelay programRelay, cliRelay;
    if (!programRelay.Start(kReceiver, kProgramBack) || !cliRelay.Start(kCliFront, kCliBack)) {
        std::fprintf(stderr, "cannot listen on the relays' addresses\n");
        return false;
    }

    const std::u16string code = kCode;
    TypeKeys(code.substr(0, code.size() - 1));
    Pump(300);
    const Clock::time_point lastKey = Clock::now();
    TypeKeys(code.substr(code.size() - 1));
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
        std::printf("run %d: LOGIN %.0f ms, first video packet: program %.0f ms, ffmpeg command line %.0f ms\n", i,
                    r.LoginMs, r.ProgramPacketMs, r.CliPacketMs);
        std::fflush(stdout);
        results.push_back(r);
        harness::Pump(1000);
    }
    std::vector<double> login, program, cli;
    for (const TRun& r : results) {
        login.push_back(r.LoginMs);
        program.push_back(r.ProgramPacketMs);
        cli.push_back(r.CliPacketMs);
    }
    std::printf("median of %d: last key -> LOGIN at the receiver %.0f ms (target <= 300); last key -> first video "
                "packet %.0f ms (target <= 1500); ffmpeg command line started at the last key %.0f ms\n",
                runs, Median(login), Median(program), Median(cli));

    harness::FreeWindow();
    TMainDm* link = MainDm;
    MainDm = nullptr;
    Free(link);
    RemoveMainThreadWake();
    DoneApplication();
    x.Stop();
    return 0;
}
