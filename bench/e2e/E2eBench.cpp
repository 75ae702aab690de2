// The real program on an Xvfb desktop with openbox, against the receiver stand-in and the RTSP relay
// on loopback, measured from outside. Run by hand; prints figures, judges nothing.
//
//   e2e_bench soak [minutes=20] [drop-every-seconds=180]
//       Casts for the given time while the receiver drops the control link at the given interval.
//       Prints every stream session (start, end, packets, longest gap between video packets), the
//       gaps over 1 s inside sessions (freezes), the time from each drop to video flowing again,
//       and the program's RSS, threads and CPU over time.
//   e2e_bench idle [seconds=30]
//       CPU of the program on the code-entry panel, then connected to a receiver with nothing to
//       send (the RTSP side absent, so no stream runs and only the link is alive), then casting.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "FrameReceiver.h"
#include "Lumora.h"
#include "RtspRelay.h"

using namespace e2e;

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Converts a Clock duration to fractional seconds for every printed time. CpuPercent reaches it as
// ::Seconds because its own parameter of the same name hides it.
double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// Thrown, not exited, so that the desktop, the peers and the program are taken down on the way out.
struct Failure {
    std::string What;
};

// main catches the Failure, prints What on stderr after "e2e_bench: " and returns 1.
[[noreturn]] void Fail(const std::string& What) { throw Failure{What}; }

// At is seconds since the soak's origin. Cpu is a running total of the program's CPU seconds, so
// the table below prints differences between samples, not the raw value.
struct Sample {
    double At;
    long RssKiB;
    int Threads;
    double Cpu;
};

Sample Measure(pid_t Pid, Clock::time_point Origin)
{
    return {Seconds(Clock::now() - Origin), ResidentKiB(Pid), ThreadCount(Pid), CpuSeconds(Pid)};
}

// Turns a failed start into a Failure that carries the desktop's own error text.
void StartDesktop(Desktop& D)
{
    std::string error;
    if (!D.Start(kScreenWidth, kScreenHeight, &error))
        Fail(error);
}

// The program's home directory is placed under the desktop's scratch directory.
void StartProgram(Desktop& D, Lumora& L)
{
    std::string error;
    if (!L.Start(D.Scratch() + "/home", &error))
        Fail(error);
}

int Soak(double Minutes, double DropEvery)
{
    Desktop desktop;
    StartDesktop(desktop);
    const std::string address = "127.0.4.50";
    TFrameReceiver receiver(address);
    RtspRelay relay;
    std::string error;
    if (!relay.Start(address, desktop.Scratch(), &error, 6))
        Fail(error);
    Lumora lumora(desktop);
    StartProgram(desktop, lumora);
    if (!lumora.EnterAdvancedCode(AdvancedCode(address)))
        Fail("cannot type the code");
    // Gives the program 20 s from typing the code to reach the relay's first session with packets
    // flowing; otherwise the soak fails.
    if (!relay.WaitPackets(0, 30, Millis(20000)))
        Fail("no stream");
    // Every printed time, and both the drop and the sample schedules, count from the moment the
    // relay accepted its first session.
    const auto origin = relay.Sessions()[0].Accepted;
    std::printf("soak: %.1f min, receiver drops the link every %.0f s, display %dx%d\n", Minutes, DropEvery,
                kScreenWidth, kScreenHeight);

    std::vector<Sample> samples;
    std::vector<double> drops;
    const auto end = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Minutes * 60));
    // The first drop comes one interval after origin, and the first sample at origin itself. Each
    // later event advances by a fixed step from its planned time rather than from when it fired,
    // so the 100 ms polling delay does not add up.
    auto nextDrop = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(DropEvery));
    auto nextSample = origin;
    // Ends early if the program dies. With the defaults of 20 min and 180 s, drops fall at 180,
    // 360, 540, 720, 900 and 1080 s (six drops), and samples are taken every 10 s.
    while (Clock::now() < end && lumora.Process().Running()) {
        if (Clock::now() >= nextSample) {
            samples.push_back(Measure(lumora.Pid(), origin));
            nextSample += std::chrono::seconds(10);
        }
        if (Clock::now() >= nextDrop) {
            receiver.Drop();
            drops.push_back(Seconds(Clock::now() - origin));
            nextDrop += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(DropEvery));
        }
        std::this_thread::sleep_for(Millis(100));
    }
    // Read before the final sample, so "still running" reflects the end of the timed loop.
    const bool alive = lumora.Process().Running();
    samples.push_back(Measure(lumora.Pid(), origin));
    // Let the last reconnection finish before reading the sessions.
    std::this_thread::sleep_for(Millis(3000));
    const auto sessions = relay.Sessions();

    std::printf("\nprogram still running at the end: %s\n", alive ? "yes" : "NO");
    std::printf("control connections accepted: %d, drops: %zu\n", receiver.Accepted(), drops.size());
    std::printf("LOGIN Seq per connection:");
    // Only LOGIN frames are printed, each with the number of the control connection that carried
    // it.
    for (const auto& f : receiver.Frames())
        if (f.Command == TFrameReceiver::kLogin)
            std::printf(" [%d] %u", f.Connection, f.Seq);
    std::printf("\n\nstream sessions (seconds from the first):\n");
    std::printf("  #   start     end   packets  longest-gap  teardown\n");
    int freezes = 0;
    double longestInside = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        double gap = 0;
        // The longest gap between consecutive video packets of one session. A session with fewer
        // than two packets reports 0. Any gap over 1.0 s counts as a freeze, printed at the time
        // of the packet before it.
        for (std::size_t k = 1; k < s.Packets.size(); ++k) {
            const double g = Seconds(s.Packets[k] - s.Packets[k - 1]);
            gap = std::max(gap, g);
            if (g > 1.0) {
                ++freezes;
                std::printf("  freeze in session %zu at %.1f s: %.2f s without video\n", i,
                            Seconds(s.Packets[k - 1] - origin), g);
            }
        }
        longestInside = std::max(longestInside, gap);
        // The end column shows whole seconds (truncated) for a session the relay marks Over, and
        // "-" otherwise.
        std::printf("  %-3zu %6.1f  %6s  %8zu  %9.3f s  %s\n", i, Seconds(s.Accepted - origin),
                    s.Over ? std::to_string(static_cast<int>(Seconds(s.Ended - origin))).c_str() : "-",
                    s.Packets.size(), gap, s.Teardown ? "yes" : "no");
    }
    std::printf("\ngaps over 1 s inside sessions: %d (longest gap inside a session %.3f s)\n", freezes,
                longestInside);

    std::printf("\nreconnections (drop -> first video packet of the next session):\n");
    int restored = 0;
    // Each drop is matched with the first session in the relay's list accepted after it. Example:
    // a drop at 180.0 s and that session's first packet at 182.4 s print 2.40 s. If no such
    // session exists, or it has no packets, the drop counts as not restored.
    for (const double drop : drops) {
        const RtspRelay::Session* next = nullptr;
        for (const auto& s : sessions)
            if (Seconds(s.Accepted - origin) > drop) {
                next = &s;
                break;
            }
        if (next && !next->Packets.empty()) {
            ++restored;
            std::printf("  drop at %7.1f s: streaming again after %.2f s\n", drop,
                        Seconds(next->Packets.front() - origin) - drop);
        } else {
            std::printf("  drop at %7.1f s: NOT streaming again\n", drop);
        }
    }
    std::printf("  %d of %zu drops streaming again\n", restored, drops.size());

    std::printf("\nprogram over time:\n     t(s)   RSS(KiB)  threads  CPU(%% of a core since last)\n");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples are 10 s apart, so every sixth one is a minute. Only the first, the last and
        // each minute row are printed. CPU is taken over the previous six samples: 3 CPU-s between
        // samples 6 and 12 (60 s) prints 5.0 %. The first row has dt 0 and prints 0.
        const bool minute = i == 0 || i + 1 == samples.size() || i % 6 == 0;
        if (!minute)
            continue;
        const std::size_t from = i >= 6 ? i - 6 : 0;
        const double dt = samples[i].At - samples[from].At;
        const double cpu = dt > 0 ? 100.0 * (samples[i].Cpu - samples[from].Cpu) / dt : 0;
        std::printf("  %7.0f  %9ld  %7d  %6.1f\n", samples[i].At, samples[i].RssKiB, samples[i].Threads, cpu);
    }
    // samples[12] exists only past twelve samples. It is the reading at 120 s, the baseline for
    // the RSS range.
    if (samples.size() > 12) {
        // From minute 2 on, after start-up and the first allocations.
        long lo = samples[12].RssKiB, hi = samples[12].RssKiB;
        for (std::size_t i = 12; i < samples.size(); ++i) {
            lo = std::min(lo, samples[i].RssKiB);
            hi = std::max(hi, samples[i].RssKiB);
        }
        std::printf("RSS from minute 2 to the end: min %ld KiB, max %ld KiB, last - minute 2 = %+ld KiB\n", lo, hi,
                    samples.back().RssKiB - samples[12].RssKiB);
    }

    // The close button is clicked after Restore. The process gets 10 s to exit, and the report
    // distinguishes no exit, a normal exit code and death by signal.
    lumora.Restore();
    lumora.Click(Lumora::kClose);
    const auto status = lumora.Process().WaitExit(Millis(10000));
    std::printf("\nclose button: %s\n",
                !status ? "still running after 10 s"
                        : (WIFEXITED(*status) ? ("exit code " + std::to_string(WEXITSTATUS(*status))).c_str()
                                              : "ended by a signal"));
    const std::string output = lumora.Output();
    std::printf("program output: %s\n", output.empty() ? "none" : output.c_str());
    return 0;
}

// CPU ticks of each thread of a process, by thread id, with the thread's name.
std::map<long, std::pair<std::string, long>> ThreadTicks(pid_t Pid)
{
    std::map<long, std::pair<std::string, long>> ticks;
    // Each thread of the process has its own directory under task.
    const std::string dir = "/proc/" + std::to_string(Pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (!tasks)
        return ticks;
    while (dirent* entry = readdir(tasks)) {
        // Skips "." and "..", which atol turns into 0.
        const long tid = std::atol(entry->d_name);
        if (tid <= 0)
            continue;
        std::ifstream stat(dir + "/" + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name inside the parentheses may itself contain ')' or spaces, so the last ')'
        // ends it.
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // Skipping ") " makes the first token the state (field 3). Counter i is therefore field
        // i+2, so i 12 and 13 are utime and stime, both in clock ticks.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i == 12)
                utime = std::atol(field.c_str());
            if (i == 13)
                stime = std::atol(field.c_str());
        }
        ticks[tid] = {text.substr(open + 1, close - open - 1), utime + stime};
    }
    closedir(tasks);
    return ticks;
}

// Share of one core that the process used over Seconds; with Threads, also each thread's share.
double CpuPercent(pid_t Pid, double Seconds, std::string* Threads = nullptr)
{
    const auto threadsBefore = ThreadTicks(Pid);
    const double before = CpuSeconds(Pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
    const double used = CpuSeconds(Pid) - before;
    const double elapsed = ::Seconds(Clock::now() - t0);
    if (Threads) {
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        // A thread not present at the start counts from zero ticks. Threads that ended in the
        // meantime are not listed. Example: 150 ticks at 100 ticks/s over 30 s prints 5.00 %.
        for (const auto& [tid, after] : ThreadTicks(Pid)) {
            const auto was = threadsBefore.find(tid);
            const long spent = after.second - (was == threadsBefore.end() ? 0 : was->second.second);
            if (spent > 0) {
                char line[128];
                std::snprintf(line, sizeof line, "      thread %ld (%s): %.2f %%\n", tid, after.first.c_str(),
                              100.0 * spent / tick / elapsed);
                *Threads += line;
            }
        }
    }
    // For example, 0.6 CPU-s over 30 s elapsed returns 2.0.
    return 100.0 * used / elapsed;
}

int Idle(double Duration)
{
    Desktop desktop;
    StartDesktop(desktop);
    Lumora lumora(desktop);
    StartProgram(desktop, lumora);
    std::printf("idle CPU of the program, %.0f s each, %% of one core (clock tick %ld/s)\n", Duration,
                sysconf(_SC_CLK_TCK));
    // Five seconds to settle on the code-entry panel before the first measurement.
    std::this_thread::sleep_for(Millis(5000));
    std::string threads;
    std::printf("  code-entry panel:                         %6.2f %%  (%d threads, RSS %ld KiB)\n",
                CpuPercent(lumora.Pid(), Duration, &threads), ThreadCount(lumora.Pid()), ResidentKiB(lumora.Pid()));
    std::printf("%s", threads.c_str());

    // Connected with nothing to send: the link is up, the stream has nowhere to go.
    const std::string address = "127.0.4.60";
    {
        // This receiver lives only inside the block, so it goes away after the Ok click and the
        // one-second pause.
        TFrameReceiver receiver(address);
        if (!lumora.EnterAdvancedCode(AdvancedCode(address)))
            Fail("cannot type the code");
        if (!receiver.WaitFrame([](const auto& f) { return f.Command == TFrameReceiver::kLogin; }, 10000))
            Fail("no LOGIN");
        std::this_thread::sleep_for(Millis(5000));
        // The frame count before the measurement, so the line reports only frames written while
        // the CPU was being sampled.
        const auto before = receiver.Frames().size();
        threads.clear();
        const double cpu = CpuPercent(lumora.Pid(), Duration, &threads);
        std::printf("  connected, nothing to send (%s panel): %6.2f %%  (%zu frames written meanwhile)\n",
                    PanelName(lumora.Showing()), cpu, receiver.Frames().size() - before);
        std::printf("%s", threads.c_str());
        lumora.Click(Lumora::kOk);
        std::this_thread::sleep_for(Millis(1000));
    }

    // Casting, for comparison.
    const std::string castTo = "127.0.4.61";
    TFrameReceiver receiver(castTo);
    RtspRelay relay;
    std::string error;
    if (!relay.Start(castTo, desktop.Scratch(), &error, 7))
        Fail(error);
    // If the code cannot be typed, the relay is not waited on. Both cases end as "no stream".
    if (!lumora.EnterAdvancedCode(AdvancedCode(castTo)) || !relay.WaitPackets(0, 30, Millis(20000)))
        Fail("no stream");
    std::this_thread::sleep_for(Millis(5000));
    std::printf("  casting a still %dx%d desktop:           %6.2f %%\n", kScreenWidth, kScreenHeight,
                CpuPercent(lumora.Pid(), Duration));
    lumora.Restore();
    lumora.Click(Lumora::kClose);
    lumora.Process().WaitExit(Millis(10000));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "soak")
            return Soak(argc > 2 ? std::atof(argv[2]) : 20, argc > 3 ? std::atof(argv[3]) : 180);
        if (mode == "idle")
            return Idle(argc > 2 ? std::atof(argv[2]) : 30);
    } catch (const Failure& f) {
        std::fprintf(stderr, "e2e_bench: %s\n", f.What.c_str());
        return 1;
    }
    // Reached for a missing or unknown mode, which exits with 2, as opposed to 1 for a failed run.
    std::fprintf(stderr, "usage: %s soak [minutes] [drop-every-seconds] | idle [seconds]\n", argv[0]);
    return 2;
}
