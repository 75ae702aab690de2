// Streams a 1920x1080 Xvfb display for a fixed time through the library and through the ffmpeg
// command line with the same capture and encoder settings, each to its own ffmpeg RTSP listener on
// loopback, and prints the frames that arrived and the CPU time each sender used. The two take
// turns at going first, and CPU is counted from the moment each sender's RTSP connection stands,
// so that neither the command line's process start-up nor the library's set-up is in the figure.
#include "Peers.h"
#include "Vistrel.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace vistrel_peers;

namespace {

// Xvfb geometry as width x height x depth. kWidth and kHeight must agree with it, since Received
// rejects a stream of any other size.
constexpr const char* kScreen = "1920x1080x24";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// kRunFor is the measured window per sender. kConnectBound limits the wait for a connection.
// kListenerEnds limits both the listener's clean end and the ffmpeg sender's exit.
constexpr Millis kRunFor(10000);
constexpr Millis kConnectBound(20000);
constexpr Millis kListenerEnds(30000);
// Two rounds, so that each sender goes first once.
constexpr int kRounds = 2;

// Written by OnStatus, the callback handed to VistrelStart, and read in RunLibrary after
// VistrelExit. It keeps only the most recent status.
std::atomic<int> gLastStatus{0};

void OnStatus(int status) { gLastStatus = status; }

// For example, tv_sec 2 and tv_usec 500000 give 2.5.
double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double CpuSeconds(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }

// RUSAGE_SELF covers every thread of the bench process, which includes whatever threads the
// in-process library runs.
double SelfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

// User and system time of a running process, from /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is used because the process name may contain one. An unreadable stat file
    // yields 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    // Ticks to seconds: 250 ticks at 100 ticks/s gives 2.5.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until a sender's connection to the listener at address stands.
bool WaitConnected(const std::string& address)
{
    const auto deadline = std::chrono::steady_clock::now() + kConnectBound;
    // Polls every 2 ms until SenderQueue reports something for the address, or gives up once
    // kConnectBound has passed.
    while (!SenderQueue(address)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(2));
    }
    return true;
}

// frames and streamSeconds come from probing the recorded file, and cpuSeconds from the sender.
// Example: 300 frames in 10.0 s is 30 fps, and 1.5 CPU-s over them is 5 ms per frame. Both helpers
// return 0 rather than divide by zero. Add sums raw figures, so the all-rounds ratios are computed
// from totals, not averaged from round ratios.
struct Figures {
    long frames = 0;
    double streamSeconds = 0;
    double cpuSeconds = 0;
    double Fps() const { return streamSeconds > 0 ? frames / streamSeconds : 0; }
    double CpuMsPerFrame() const { return frames > 0 ? 1000.0 * cpuSeconds / frames : 0; }
    void Add(const Figures& other)
    {
        frames += other.frames;
        streamSeconds += other.streamSeconds;
        cpuSeconds += other.cpuSeconds;
    }
};

bool Received(RtspListener& listener, const std::string& output, const TempDir& temp, Figures& figures)
{
    // The listener must finish within kListenerEnds before its file is probed.
    if (!listener.EndsCleanly(kListenerEnds)) {
        std::fprintf(stderr, "listener did not end cleanly\n");
        return false;
    }
    const auto info = ProbeStream(output, temp.Path());
    // Rejects the file unless it probes as H.264 at exactly kWidth by kHeight.
    if (!info || info->codec != "h264" || info->width != kWidth || info->height != kHeight) {
        std::fprintf(stderr, "%s does not hold a %dx%d H.264 stream\n", output.c_str(), kWidth, kHeight);
        return false;
    }
    figures.frames = info->frames;
    figures.streamSeconds = info->seconds;
    return true;
}

bool RunLibrary(const TempDir& temp, Figures& figures)
{
    RtspListener listener;
    std::string error;
    const std::string output = temp.File("library.mkv");
    // Each run gets its own address and output file, so the two senders' listeners never share
    // one.
    const std::string address = NextLoopbackAddress();
    if (!listener.Start(address, output, temp.File("library-listener.log"), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // Cleared so that a status from an earlier round cannot pass the check below.
    gLastStatus = 0;
    VistrelInit();
    VistrelStart(listener.Url().c_str(), &OnStatus);
    if (!WaitConnected(address)) {
        std::fprintf(stderr, "library did not connect\n");
        return false;
    }
    // CPU counts from the connection on. The reading after also includes the work of VistrelStop
    // and VistrelExit.
    const double before = SelfCpuSeconds();
    std::this_thread::sleep_for(kRunFor);
    VistrelStop();
    VistrelExit();
    const double after = SelfCpuSeconds();
    // The run counts only if the last reported status is VISTREL_STATUS_STREAMING.
    if (gLastStatus != VISTREL_STATUS_STREAMING) {
        std::fprintf(stderr, "library reported status %d\n", gLastStatus.load());
        return false;
    }
    figures.cpuSeconds = after - before;
    return Received(listener, output, temp, figures);
}

bool RunCommandLine(const TempDir& temp, const std::string& display, Figures& figures)
{
    RtspListener listener;
    std::string error;
    const std::string output = temp.File("cli.mkv");
    const std::string address = NextLoopbackAddress();
    if (!listener.Start(address, output, temp.File("cli-listener.log"), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // The library's settings, spelled as options.
    const std::string bitRate = std::to_string(int64_t{kWidth} * kHeight * 2);
    const std::string buffer = std::to_string(int64_t{kWidth} * kHeight);
    ChildProcess sender;
    if (!sender.Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab",
                       "-framerate", "30", "-draw_mouse", "1", "-i", display, "-c:v", "libx264", "-preset",
                       "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", bitRate,
                       "-maxrate", bitRate, "-bufsize", buffer, "-f", "rtsp", "-rtsp_transport", "tcp",
                       listener.Url()},
                      temp.File("cli-sender.log"))) {
        std::fprintf(stderr, "cannot run ffmpeg\n");
        return false;
    }
    if (!WaitConnected(address)) {
        std::fprintf(stderr, "ffmpeg sender did not connect\n");
        return false;
    }
    // The starting CPU is read from /proc while ffmpeg runs. The ending figure comes from
    // sender.Usage() after it exits, so the counting starts at the connection just as for the
    // library.
    const double before = ProcessCpuSeconds(sender.Pid());
    std::this_thread::sleep_for(kRunFor);
    // SIGINT makes ffmpeg stop and close its output, which lets the listener end cleanly.
    sender.Signal(SIGINT);
    if (!sender.WaitExit(kListenerEnds)) {
        std::fprintf(stderr, "ffmpeg sender did not end\n");
        return false;
    }
    figures.cpuSeconds = CpuSeconds(sender.Usage()) - before;
    return Received(listener, output, temp, figures);
}

void Print(int round, const char* name, const Figures& figures)
{
    // Rows are printed in the order the senders ran in that round.
    std::printf("%-5d %-12s %8ld %10.2f %8.2f %8.2f %13.2f\n", round + 1, name, figures.frames, figures.streamSeconds,
                figures.Fps(), figures.cpuSeconds, figures.CpuMsPerFrame());
}

void PrintRatios(const char* label, const Figures& library, const Figures& commandLine)
{
    // Each ratio is library over command line, and prints 0 when the command line's figure is 0.
    // Example: 28 fps against 30 fps gives 0.93.
    std::printf("%s library / ffmpeg-cli: fps %.2f, cpu-s %.2f, cpu per frame %.2f\n", label,
                commandLine.Fps() > 0 ? library.Fps() / commandLine.Fps() : 0,
                commandLine.cpuSeconds > 0 ? library.cpuSeconds / commandLine.cpuSeconds : 0,
                commandLine.CpuMsPerFrame() > 0 ? library.CpuMsPerFrame() / commandLine.CpuMsPerFrame() : 0);
}

} // namespace

int main()
{
    TempDir temp;
    XServer x;
    std::string error;
    // One message covers both a missing temporary directory and a display that would not start.
    if (temp.Path().empty() || !x.Start(kScreen, temp.File("xvfb.log"), &error)) {
        std::fprintf(stderr, "no display: %s\n", error.c_str());
        return 1;
    }
    // Set in the bench's environment before any child is spawned. The command-line sender is also
    // given the display explicitly as its input.
    setenv("DISPLAY", x.Display().c_str(), 1);

    // Something that changes every frame, so that the encoder has work to do: ffmpeg's test
    // pattern in an SDL window covering a quarter of the screen.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ChildProcess mover;
    // A 960x540 test pattern at 30 fps, a quarter of the 1920x1080 screen. -re paces it in real
    // time. A failed spawn does not stop the bench; it only shows in the final "moving content"
    // line.
    const bool moving = mover.Spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc2=size=960x540:rate=30", "-f", "sdl", "mover"},
                                    temp.File("mover.log"));
    // One second for the mover's window to appear before the first sender starts.
    std::this_thread::sleep_for(Millis(1000));

    std::printf("vistrel: %s display, %lld s per sender from the connection on, %d rounds\n", kScreen,
                static_cast<long long>(kRunFor.count() / 1000), kRounds);
    std::printf("%-5s %-12s %8s %10s %8s %8s %13s\n", "round", "sender", "frames", "stream-s", "fps", "cpu-s",
                "cpu-ms/frame");
    Figures libraryTotal, commandLineTotal;
    bool ran = true;
    // Stops at the first round in which either sender fails, and the program then exits with 1
    // once the mover and X server are stopped.
    for (int round = 0; round < kRounds && ran; ++round) {
        Figures library, commandLine;
        // Whoever goes first may meet a colder machine; the order alternates.
        if (round % 2 == 0)
            ran = RunLibrary(temp, library) && RunCommandLine(temp, x.Display(), commandLine);
        else
            ran = RunCommandLine(temp, x.Display(), commandLine) && RunLibrary(temp, library);
        if (!ran)
            break;
        Print(round, round % 2 == 0 ? "library" : "ffmpeg-cli", round % 2 == 0 ? library : commandLine);
        Print(round, round % 2 == 0 ? "ffmpeg-cli" : "library", round % 2 == 0 ? commandLine : library);
        PrintRatios("  round", library, commandLine);
        libraryTotal.Add(library);
        commandLineTotal.Add(commandLine);
    }
    // Checked before Terminate, so it reports whether the mover survived every round.
    const bool stillMoving = moving && mover.Running();
    mover.Terminate(Millis(2000));
    x.Stop();
    if (!ran)
        return 1;
    std::printf("moving content throughout: %s\n", stillMoving ? "yes" : "no");
    PrintRatios("all rounds", libraryTotal, commandLineTotal);
    return 0;
}
