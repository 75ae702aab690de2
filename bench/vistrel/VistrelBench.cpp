// Streams a 1920x1080 Xvfb display for a fixed time, once through the library and once through the
// ffmpeg command line with the same capture and encoder settings, each to its own ffmpeg RTSP
// listener on loopback, and prints the frames that arrived and the CPU time each sender used.
#include "Peers.h"
#include "Vistrel.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vistrel_peers;

namespace {

constexpr const char* kScreen = "1920x1080x24";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr Millis kRunFor(10000);
constexpr Millis kConnectBound(20000);
constexpr Millis kListenerEnds(30000);

std::atomic<int> gLastStatus{0};

void OnStatus(int status) { gLastStatus = status; }

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double CpuSeconds(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }

struct Figures {
    long frames = 0;
    double streamSeconds = 0;
    double cpuSeconds = 0;
    double Fps() const { return streamSeconds > 0 ? frames / streamSeconds : 0; }
    double CpuMsPerFrame() const { return frames > 0 ? 1000.0 * cpuSeconds / frames : 0; }
};

bool Received(RtspListener& listener, const std::string& output, const TempDir& temp, Figures& figures)
{
    if (!listener.EndsCleanly(kListenerEnds)) {
        std::fprintf(stderr, "listener did not end cleanly\n");
        return false;
    }
    const auto info = ProbeStream(output, temp.Path());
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
    if (!listener.Start(NextLoopbackAddress(), output, temp.File("library-listener.log"), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    VistrelInit();
    VistrelStart(listener.Url().c_str(), &OnStatus);
    std::this_thread::sleep_for(kRunFor);
    VistrelStop();
    VistrelExit();
    getrusage(RUSAGE_SELF, &after);
    if (gLastStatus != VISTREL_STATUS_STREAMING) {
        std::fprintf(stderr, "library reported status %d\n", gLastStatus.load());
        return false;
    }
    figures.cpuSeconds = CpuSeconds(after) - CpuSeconds(before);
    return Received(listener, output, temp, figures);
}

bool RunCommandLine(const TempDir& temp, const std::string& display, Figures& figures)
{
    RtspListener listener;
    std::string error;
    const std::string output = temp.File("cli.mkv");
    if (!listener.Start(NextLoopbackAddress(), output, temp.File("cli-listener.log"), &error)) {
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
    std::this_thread::sleep_for(kRunFor);
    sender.Signal(SIGINT);
    if (!sender.WaitExit(kListenerEnds)) {
        std::fprintf(stderr, "ffmpeg sender did not end\n");
        return false;
    }
    figures.cpuSeconds = CpuSeconds(sender.Usage());
    return Received(listener, output, temp, figures);
}

void Print(const char* name, const Figures& figures)
{
    std::printf("%-12s %8ld %10.2f %8.2f %8.2f %13.2f\n", name, figures.frames, figures.streamSeconds,
                figures.Fps(), figures.cpuSeconds, figures.CpuMsPerFrame());
}

} // namespace

int main()
{
    TempDir temp;
    XServer x;
    std::string error;
    if (temp.Path().empty() || !x.Start(kScreen, temp.File("xvfb.log"), &error)) {
        std::fprintf(stderr, "no display: %s\n", error.c_str());
        return 1;
    }
    setenv("DISPLAY", x.Display().c_str(), 1);

    // Something that changes every frame, so that the encoder has work to do: ffmpeg's test
    // pattern in an SDL window covering a quarter of the screen.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ChildProcess mover;
    const bool moving = mover.Spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc2=size=960x540:rate=30", "-f", "sdl", "mover"},
                                    temp.File("mover.log"));
    std::this_thread::sleep_for(Millis(1000));

    Figures library, commandLine;
    const bool libraryRan = RunLibrary(temp, library);
    const bool commandLineRan = libraryRan && RunCommandLine(temp, x.Display(), commandLine);
    const bool stillMoving = moving && mover.Running();
    mover.Terminate(Millis(2000));
    x.Stop();
    if (!libraryRan || !commandLineRan)
        return 1;

    std::printf("vistrel: %s display, %lld s per sender, moving content: %s\n", kScreen,
                static_cast<long long>(kRunFor.count() / 1000), stillMoving ? "yes" : "no");
    std::printf("%-12s %8s %10s %8s %8s %13s\n", "sender", "frames", "stream-s", "fps", "cpu-s", "cpu-ms/frame");
    Print("library", library);
    Print("ffmpeg-cli", commandLine);
    std::printf("library / ffmpeg-cli: fps %.2f, cpu-s %.2f, cpu per frame %.2f\n",
                commandLine.Fps() > 0 ? library.Fps() / commandLine.Fps() : 0,
                commandLine.cpuSeconds > 0 ? library.cpuSeconds / commandLine.cpuSeconds : 0,
                commandLine.CpuMsPerFrame() > 0 ? library.CpuMsPerFrame() / commandLine.CpuMsPerFrame() : 0);
    return 0;
}
