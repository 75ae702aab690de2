// Receive throughput of the link on loopback: 100 replies carrying 1 MiB attachments, then one
// reply carrying 100 MiB, each timed against a plain socket reader that moves the same bytes in
// the same run. With --heartbeat it then also times two heartbeat intervals on the quiet link
// (about 20 s). Prints the figures and the ratios; it asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "FakeReceiver.h"
#include "MainDm.h"
#include "MainDmFrame.h"
#include "Scratch.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* LinkAddress = "127.0.0.90";
constexpr const char* PlainAddress = "127.0.0.91";
constexpr std::uint32_t MiB = 1 << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reply frames of one run: Count-1 replies that match no request (read in full and dropped),
// then the one that answers the pending request and so marks the end.
Bytes Replies(int Count, std::uint32_t AttachmentSize, std::uint32_t PendingSeq)
{
    Bytes out;
    for (int i = 0; i < Count; ++i) {
        const std::uint32_t seq = i + 1 == Count ? PendingSeq : 0x7FFF0000u + i;
        const Bytes header = Frame::ResponseHeader(801004, seq, 0, 0, AttachmentSize);
        out.insert(out.end(), header.begin(), header.end());
        out.resize(out.size() + AttachmentSize, static_cast<std::uint8_t>(i));
    }
    return out;
}

// A plain reader: accept one connection and read until Expected bytes have come.
double PlainRead(const Bytes& Data)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1235);
    ::inet_pton(AF_INET, PlainAddress, &sa.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0) {
        std::perror("plain reader");
        std::exit(1);
    }
    std::thread writer([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            std::exit(1);
        std::size_t sent = 0;
        while (sent < Data.size()) {
            const ssize_t n = ::send(fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t got = 0;
    const auto start = Clock::now();
    while (got < Data.size()) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const double s = Seconds(Clock::now() - start);
    writer.join();
    ::close(fd);
    ::close(listener);
    return s;
}

struct TLinkRun {
    TFakeReceiver* Receiver;
    TMainDm* Dm;
    std::uint32_t NextSeq = 1;  // the LOGIN took Seq 0

    // Queues one request, waits until it is on the wire, then streams Data and times until the
    // reply that ends it reaches its callback.
    double Run(int Count, std::uint32_t AttachmentSize)
    {
        std::atomic<bool> done{false};
        Dm->QueueRequest(new TSendRequest(801003, nullptr, nullptr, projection::LoginRes::descriptor(),
                                          MakeSendCallback([&done](google::protobuf::Message*, projection::STCException*,
                                                                   google::protobuf::Message*, TStream*) { done = true; })));
        const std::size_t expected = 16 * (NextSeq + 1);
        if (!WaitUntil([&] { return Receiver->ByteCount() >= expected; }, 5000)) {
            std::fprintf(stderr, "request never went out\n");
            std::exit(1);
        }
        const Bytes data = Replies(Count, AttachmentSize, NextSeq++);
        const auto start = Clock::now();
        Receiver->Send(data);
        WaitUntil([&] { return done.load(); }, 120000);
        return Seconds(Clock::now() - start);
    }
};

void Report(const char* Name, double Bytes, double LinkS, double PlainS)
{
    std::printf("%-28s link %7.3f s (%8.1f MiB/s)   plain %7.3f s (%8.1f MiB/s)   link/plain throughput %.2f\n",
                Name, LinkS, Bytes / MiB / LinkS, PlainS, Bytes / MiB / PlainS, PlainS / LinkS);
}

// Times how long the link takes to answer 200 requests that arrive in one burst (none has a
// handler, so each is answered with a 28-byte failure).
void RequestBurst(TFakeReceiver& Receiver)
{
    Bytes burst;
    for (std::uint32_t seq = 0; seq < 200; ++seq) {
        const Bytes header = Frame::RequestHeader(801005, seq, 0, 0);
        burst.insert(burst.end(), header.begin(), header.end());
    }
    for (int round = 0; round < 3; ++round) {
        const std::size_t before = Receiver.ByteCount();
        const auto start = Clock::now();
        Receiver.Send(burst);
        WaitUntil([&] { return Receiver.ByteCount() >= before + 200 * 28; }, 10000);
        std::printf("burst of 200 requests answered in %.1f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

}  // namespace

// Times the gaps between frames that arrive on a quiet link: the last write, then two heartbeats.
void HeartbeatIntervals(TFakeReceiver& Receiver)
{
    const std::size_t start = Receiver.ByteCount();
    if (!WaitUntil([&] { return Receiver.ByteCount() >= start + 32; }, 25000)) {
        std::printf("heartbeat: fewer than two heartbeats within 25 s\n");
        return;
    }
    const auto last = Receiver.ArrivalOf(start - 1);
    const auto first = Receiver.ArrivalOf(start);
    const auto second = Receiver.ArrivalOf(start + 16);
    std::printf("heartbeat intervals (design: just over 10,000 ms): %.1f ms, %.1f ms\n",
                std::chrono::duration<double, std::milli>(first - last).count(),
                std::chrono::duration<double, std::milli>(second - first).count());
}

int main(int argc, char** argv)
{
    const bool heartbeat = argc > 1 && std::string(argv[1]) == "--heartbeat";
    const ScratchTmpDir temp("lumora-bench-");
    if (temp.Path().empty())
        return 1;

    TFakeReceiver receiver(LinkAddress);
    TMainDm* dm = new TMainDm(nullptr);
    dm->SetReceiverAddress(UTF8ToString(LinkAddress));
    if (!WaitUntil([&] { return receiver.ByteCount() >= 16; }, 5000)) {
        std::fprintf(stderr, "link did not connect\n");
        return 1;
    }
    receiver.Send(Frame::ResponseHeader(801002, 0, 0, 0, 0));  // answer the LOGIN
    TLinkRun link{&receiver, dm};

    const double small = 100.0 * (MiB + 20);
    const double linkSmall = link.Run(100, MiB);
    const double plainSmall = PlainRead(Replies(100, MiB, 0));
    Report("100 replies x 1 MiB", small, linkSmall, plainSmall);

    const double big = 100.0 * MiB + 20;
    const double linkBig = link.Run(1, 100 * MiB);
    const double plainBig = PlainRead(Replies(1, 100 * MiB, 0));
    Report("1 reply x 100 MiB (to file)", big, linkBig, plainBig);

    RequestBurst(receiver);

    if (heartbeat)
        HeartbeatIntervals(receiver);

    Free(dm);
    return 0;
}
