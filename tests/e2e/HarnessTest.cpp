// The harness itself, proven on stand-ins: a Debian X program for the desktop and the input, ffmpeg
// for the RTSP side, a plain socket client for the receiver stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "E2e.h"
#include "FrameReceiver.h"
#include "LoopbackOnly.h"
#include "Lumora.h"
#include "RtspRelay.h"
#include "Scratch.h"

namespace e2e {
namespace {

std::string ReadText(const std::string& Path)
{
    std::ifstream in(Path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using HarnessTest = DesktopFixture;

unsigned long OnlyWindow(Desktop& D, const std::string& Pattern)
{
    std::vector<unsigned long> windows;
    Eventually([&] { return (windows = D.WindowsNamed(Pattern)).size() == 1; }, Millis(10000));
    return windows.size() == 1 ? windows[0] : 0;
}

TEST_F(HarnessTest, WindowIsMinimisedRestoredAndClicked)
{
    Program message;
    ASSERT_TRUE(message.Start({"/usr/bin/xmessage", "-buttons", "ok:7", "harness stand-in window"},
                              FDesktop.Scratch() + "/xmessage.out"));
    const unsigned long window = OnlyWindow(FDesktop, "^xmessage$");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(Eventually([&] { auto s = FDesktop.State(window); return s && s->Viewable; }, Millis(10000)));
    auto shown = FDesktop.State(window);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->Iconic);
    EXPECT_FALSE(shown->Hidden);

    // The window's picture: black text on a white ground, unlike the root window's pattern.
    const auto picture = FDesktop.Grab(shown->X, shown->Y, shown->Width, shown->Height);
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->ShareNear({255, 255, 255}, 10), 0.6);
    EXPECT_GT(picture->ShareNear({0, 0, 0}, 10), 0.02);

    ASSERT_TRUE(FDesktop.Minimise(window));
    ASSERT_TRUE(Eventually([&] { auto s = FDesktop.State(window); return s && s->Iconic; }, Millis(5000)));
    auto minimised = FDesktop.State(window);
    EXPECT_TRUE(minimised->Hidden);
    EXPECT_FALSE(minimised->Viewable);
    const auto gone = FDesktop.Grab(shown->X, shown->Y, shown->Width, shown->Height);
    ASSERT_TRUE(gone);
    EXPECT_GT(gone->Difference(*picture), 20.0) << "the minimised window is still on the screen";

    ASSERT_TRUE(FDesktop.Activate(window));
    ASSERT_TRUE(Eventually([&] { auto s = FDesktop.State(window); return s && s->Viewable && !s->Iconic; },
                           Millis(5000)));
    const auto back = FDesktop.State(window);
    const auto again = FDesktop.Grab(back->X, back->Y, back->Width, back->Height);
    ASSERT_TRUE(again) << back->X << "," << back->Y << " " << back->Width << "x" << back->Height;
    EXPECT_LT(again->Difference(*picture), 2.0);

    // The button sits at the bottom left; xmessage exits with its value.
    ASSERT_TRUE(FDesktop.Click(back->X + 12, back->Y + back->Height - 15));
    const auto status = message.WaitExit(Millis(5000));
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST_F(HarnessTest, TypedTextArrivesAsKeyPresses)
{
    Program tester;
    const std::string log = FDesktop.Scratch() + "/xev.out";
    ASSERT_TRUE(tester.Start({"/usr/bin/xev", "-event", "keyboard"}, log));
    const unsigned long window = OnlyWindow(FDesktop, "^Event Tester$");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(FDesktop.Activate(window));
    ASSERT_TRUE(FDesktop.Type("16E111110"));
    ASSERT_TRUE(FDesktop.Key("BackSpace"));

    std::string keys;
    Eventually(
        [&] {
            keys.clear();
            std::istringstream lines(ReadText(log));
            std::string line;
            bool press = false;
            while (std::getline(lines, line)) {
                if (line.rfind("KeyPress", 0) == 0)
                    press = true;
                const auto at = line.find("keysym 0x");
                if (press && at != std::string::npos) {
                    const auto comma = line.find(", ", at);
                    keys += line.substr(comma + 2, line.find(')', comma) - comma - 2) + " ";
                    press = false;
                }
            }
            return keys.find("BackSpace") != std::string::npos;
        },
        Millis(5000));
    EXPECT_EQ(keys, "1 6 Shift_L E 1 1 1 1 1 0 BackSpace ");
    tester.Kill();
}

// Two senders one right after the other, as the program restarts its stream: both sessions are
// taken, carried and recorded whole.
TEST_F(HarnessTest, RelayTakesSessionAfterSession)
{
    RtspRelay relay;
    std::string error;
    ASSERT_TRUE(relay.Start("127.0.4.1", FDesktop.Scratch(), &error, 8)) << error;
    for (int session = 0; session < 2; ++session) {
        const auto out = FDesktop.Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", "30",
                                       "-video_size", "640x480", "-i", FDesktop.Display(), "-t", "2", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                                       "yuv420p", "-f", "rtsp", "-rtsp_transport", "tcp",
                                       "rtsp://127.0.4.1:5000/live/test"},
                                      Millis(60000));
        ASSERT_TRUE(out) << "sender " << session << " failed";
    }
    ASSERT_TRUE(relay.WaitOver(1, Millis(10000)));
    const auto sessions = relay.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sessions[i].Teardown);
        EXPECT_GE(sessions[i].Packets.size(), 30u);
        ASSERT_TRUE(relay.BackendEndedCleanly(i, Millis(10000)));
        const auto info = vistrel_peers::ProbeStream(sessions[i].File, FDesktop.Scratch());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->codec, "h264");
        EXPECT_EQ(info->width, 640);
        EXPECT_EQ(info->height, 480);
        EXPECT_GE(info->frames, 30);
    }
}

// The receiver stand-in against a plain socket that plays the sender.
class FrameReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { E2E_SKIP_IN_SANITIZER_BUILDS(); }

    static int Connect(const std::string& Address)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1235);
        inet_pton(AF_INET, Address.c_str(), &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Exactly Count bytes, or what came before the peer closed or 5 s passed.
    static std::vector<std::uint8_t> Read(int Fd, std::size_t Count)
    {
        std::vector<std::uint8_t> out;
        const auto end = Clock::now() + Millis(5000);
        while (out.size() < Count && Clock::now() < end) {
            pollfd p{Fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            std::uint8_t buf[256];
            const ssize_t n = recv(Fd, buf, std::min(sizeof buf, Count - out.size()), 0);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    static std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> Values)
    {
        std::vector<std::uint8_t> out;
        for (auto v : Values)
            TFrameReceiver::Put(out, v);
        return out;
    }
};

TEST_F(FrameReceiverTest, AnswersLoginSendsItsOwnFramesAndDrops)
{
    TFrameReceiver receiver("127.0.4.2", {true, 300});
    const int fd = Connect("127.0.4.2");
    ASSERT_GE(fd, 0);

    const auto login = Words({801001, 0, 0, 0});
    ASSERT_EQ(send(fd, login.data(), login.size(), 0), 16);
    auto expected = Words({801002, 0, 0, 2, 0});
    expected.push_back(0x08);
    expected.push_back(0x00);
    // Heartbeats may come first; skip them.
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 5; ++i) {
        got = Read(fd, 4);
        if (got != Words({100000}))
            break;
        Read(fd, 16);
    }
    const auto rest = Read(fd, expected.size() - 4);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected);

    TFrameReceiver::TFrame frame;
    ASSERT_TRUE(receiver.WaitFrame([](const auto& f) { return f.Command == 801001; }, 2000, &frame));
    EXPECT_EQ(frame.Seq, 0u);
    EXPECT_EQ(frame.Raw, login);

    // A heartbeat of the receiver's own: Command 100000 and three more words.
    bool heartbeat = false;
    for (int i = 0; i < 5 && !heartbeat; ++i) {
        const auto head = Read(fd, 20);
        heartbeat = head.size() == 20 && TFrameReceiver::Get(head, 0) == 100000;
    }
    EXPECT_TRUE(heartbeat);

    // A response from the sender (20-byte header and body) is parsed as one.
    auto answer = Words({801006, 7, 101000, 8, 0});
    for (std::uint8_t b : {0x08, 0xED, 0xF1, 0x30, 0x10, 0x90, 0xBF, 0x05})
        answer.push_back(b);
    ASSERT_EQ(send(fd, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    ASSERT_TRUE(receiver.WaitFrame([](const auto& f) { return f.IsResponse(); }, 2000, &frame));
    EXPECT_EQ(frame.Raw, answer);
    EXPECT_EQ(frame.ResultCmd, 101000);

    receiver.Drop();
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i)
        closed = Read(fd, 1 << 20).empty();
    EXPECT_TRUE(closed);
    close(fd);
}

TEST_F(FrameReceiverTest, SendsARequestOfItsOwn)
{
    TFrameReceiver receiver("127.0.4.3");
    const int fd = Connect("127.0.4.3");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return receiver.Accepted() == 1; }, Millis(2000)));
    receiver.SendRequest(801005, 7);
    EXPECT_EQ(Read(fd, 16), Words({801005, 7, 0, 0}));
    close(fd);
    EXPECT_TRUE(Eventually([&] { return receiver.PeerClosed(0); }, Millis(2000)));
}

// What /proc says of a process: its name and state, or nothing once it is gone.
struct TSeen {
    std::string Name;
    char State = 0;
};
std::optional<TSeen> Seen(pid_t Pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(Pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return std::nullopt;
    return TSeen{stat.substr(open + 1, close - open - 1), stat[close + 2]};
}

// Runs while the process of that pid is the one first seen there and has not ended (a zombie has).
bool StillRuns(pid_t Pid, const std::string& Name)
{
    const auto seen = Seen(Pid);
    return seen && seen->Name == Name && seen->State != 'Z';
}

// A test process that dies, killed outright as a crash or a time-out would end it, takes its
// display, the display's window manager and the program it started with it: nothing of them runs
// on, and the display's lock and socket are gone.
TEST(KilledTest, LeavesNoDisplayWindowManagerOrProgramBehind)
{
    E2E_SKIP_IN_SANITIZER_BUILDS();
    const ScratchDir scratch("e2e-killed-");
    ASSERT_FALSE(scratch.Path().empty());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // The test that is killed: the files of its desktop go where this one can take them away.
        close(report[0]);
        setenv("TMPDIR", scratch.Path().c_str(), 1);
        Desktop desktop;
        Lumora lumora(desktop);
        std::string error;
        std::string line;
        if (desktop.Start(1280, 800, &error) && lumora.Start(scratch.File("home"), &error))
            line = desktop.Display() + " " + std::to_string(desktop.ServerPid()) + " " +
                   std::to_string(desktop.WindowManagerPid()) + " " + std::to_string(lumora.Pid()) + "\n";
        else
            line = "failed " + error + "\n";
        if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(2);
        sleep(120);  // until it is killed
        _exit(3);
    }
    close(report[1]);
    std::string line;
    Eventually(
        [&] {
            char buffer[512];
            pollfd readable{report[0], POLLIN, 0};
            if (poll(&readable, 1, 0) > 0) {
                const ssize_t n = read(report[0], buffer, sizeof buffer);
                if (n > 0)
                    line.append(buffer, static_cast<std::size_t>(n));
            }
            return line.find('\n') != std::string::npos;
        },
        Millis(90000), Millis(50));
    close(report[0]);
    std::istringstream fields(line);
    std::string display;
    pid_t server = -1, manager = -1, program = -1;
    fields >> display >> server >> manager >> program;
    // Names as /proc has them now, while they surely run, so that a pid taken over later by
    // another process does not count.
    std::vector<std::pair<pid_t, std::string>> started;
    for (const pid_t pid : {server, manager, program})
        if (const auto seen = Seen(pid); pid > 0 && seen)
            started.emplace_back(pid, seen->Name);
    // Whatever outlives the test is ended here, the display politely so that it removes its files.
    struct TLeftovers {
        const std::vector<std::pair<pid_t, std::string>>& Started;
        ~TLeftovers()
        {
            for (const auto& [pid, name] : Started)
                if (StillRuns(pid, name))
                    kill(pid, name == "Xvfb" ? SIGTERM : SIGKILL);
        }
    } leftovers{started};

    kill(test, SIGKILL);
    ASSERT_EQ(waitpid(test, nullptr, 0), test);
    ASSERT_EQ(started.size(), 3u) << line;
    const std::string number = display.substr(1);
    const std::string lock = "/tmp/.X" + number + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + number;
    const bool allGone = Eventually(
        [&] {
            for (const auto& [pid, name] : started)
                if (StillRuns(pid, name))
                    return false;
            return access(lock.c_str(), F_OK) != 0 && access(socket.c_str(), F_OK) != 0;
        },
        Millis(15000), Millis(50));
    EXPECT_TRUE(allGone);
    for (const auto& [pid, name] : started)
        EXPECT_FALSE(StillRuns(pid, name)) << name << " (" << pid << ") still runs";
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock;
    EXPECT_NE(access(socket.c_str(), F_OK), 0) << socket;
}

}  // namespace
}  // namespace e2e

// Every case types codes into the real program; whatever it is made to connect to, only loopback
// is there.
TEST(LoopbackOnly, TheProgramsStartedHereSeeOnlyLoopback)
{
    EXPECT_EQ(NetworkInterfaces(), std::set<std::string>{"lo"});
}
