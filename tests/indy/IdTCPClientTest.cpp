// TIdTCPClient against a real peer: a loopback server made of plain POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IdTCPClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Generous: the suite runs on a loaded 2-core machine and under sanitizers.
constexpr auto Patience = 10s;
// The same span as Patience in milliseconds, for calls that take an int timeout.
constexpr int PatienceMs = 10000;

long long MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change errno.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Move-only owner of one descriptor, -1 meaning none; declaring the move constructor removes the
// implicit copy, so a descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : FFd(fd) {}
    Fd(Fd&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        // Swapping hands this object's old descriptor to the moved-from one, which closes it when
        // it is destroyed.
        std::swap(FFd, other.FFd);
        return *this;
    }
    ~Fd() { Close(); }
    int Get() const { return FFd; }
    // Idempotent: after the first close the value is -1 and later calls do nothing.
    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
};

// The port goes into network order; port 0 asks bind for any free port.
sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to 127.0.0.1 on a port of the system's choosing.
Fd BoundSocket(int& port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
        Fail("socket");
    sockaddr_in a = Loopback(0);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        Fail("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Restarts an interrupted poll with the full timeout again. True means any revents were set, which
// includes POLLHUP or POLLERR, so callers still check what the following recv or send returns.
bool WaitReady(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int r;
    do
        r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// The far end of one connection.
class Peer {
public:
    explicit Peer(Fd fd) : FFd(std::move(fd)) {}

    // Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a write to a closed
    // client into an error thrown by Fail instead of a SIGPIPE.
    void Send(const Bytes& data) const
    {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(FFd.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                Fail("peer send");
            }
            done += static_cast<size_t>(n);
        }
    }

    // Returns exactly count bytes or throws: the 100 ms polls let the Patience deadline be
    // checked, an orderly close before count bytes throws, and EINTR just repeats the loop.
    Bytes Recv(size_t count) const
    {
        Bytes out(count);
        size_t done = 0;
        const auto deadline = Clock::now() + Patience;
        while (done < count) {
            if (Clock::now() > deadline)
                throw std::runtime_error("peer: bytes did not arrive in time");
            if (!WaitReady(FFd.Get(), POLLIN, 100))
                continue;
            const ssize_t n = ::recv(FFd.Get(), out.data() + done, count - done, 0);
            if (n == 0)
                throw std::runtime_error("peer: connection closed early");
            if (n < 0 && errno != EINTR)
                Fail("peer recv");
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        return out;
    }

    // True once the client's end has closed the connection.
    bool SeesClose() const
    {
        std::uint8_t scratch[4096];
        const auto deadline = Clock::now() + Patience;
        while (Clock::now() < deadline) {
            if (!WaitReady(FFd.Get(), POLLIN, 100))
                continue;
            const ssize_t n = ::recv(FFd.Get(), scratch, sizeof scratch, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }

    void Close() { FFd.Close(); }
    int Handle() const { return FFd.Get(); }

    // Closes with a reset instead of a FIN.
    void Reset()
    {
        // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
        const linger l{1, 0};
        ::setsockopt(FFd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        FFd.Close();
    }

private:
    Fd FFd;
};

class Listener {
public:
    // FPort is filled by BoundSocket inside the body, after its default of 0 was set; the backlog
    // bounds the connections waiting to be accepted.
    explicit Listener(int backlog = 16)
    {
        FFd = BoundSocket(FPort);
        if (::listen(FFd.Get(), backlog) != 0)
            Fail("listen");
    }
    int Port() const { return FPort; }
    int Handle() const { return FFd.Get(); }

    // A connection the client already completed waits in the backlog, so Accept may come after
    // Connect has returned.
    Peer Accept() const
    {
        if (!WaitReady(FFd.Get(), POLLIN, PatienceMs))
            throw std::runtime_error("no connection to accept");
        Fd fd(::accept4(FFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.Get() < 0)
            Fail("accept");
        // Fd is move-only, so the descriptor changes owner into the Peer here.
        return Peer(std::move(fd));
    }

private:
    Fd FFd;
    int FPort = 0;
};

// A listener that never answers: its accept queue is full, so the system drops further SYNs and
// a connect to it waits until someone gives up.
class SilentListener {
public:
    // A backlog of 0 makes the accept queue tiny. Non-blocking connects are made one by one; each
    // that becomes writable within 300 ms took a queue slot, and the first that does not shows the
    // queue is full. Every filler, the unanswered one too, stays open in FFillers so the queue
    // stays full. Sixteen answered attempts throw.
    SilentListener() : FListener(0)
    {
        for (int i = 0; i < 16; ++i) {
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const sockaddr_in a = Loopback(FListener.Port());
            ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
            const bool answered = WaitReady(fd.Get(), POLLOUT, 300);
            FFillers.push_back(std::move(fd));
            if (!answered)
                return;
        }
        throw std::runtime_error("could not fill the accept queue");
    }
    int Port() const { return FListener.Port(); }

private:
    Listener FListener;
    std::vector<Fd> FFillers;
};

// Most significant byte first: 0x01020304 gives {1,2,3,4} and -1 gives {0xFF,0xFF,0xFF,0xFF}.
Bytes BigEndian(std::int32_t v)
{
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u)};
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the whole stream from its start regardless of Position.
Bytes Contents(TMemoryStream& ms)
{
    const auto* p = static_cast<const std::uint8_t*>(ms.Memory());
    return Bytes(p, p + ms.Size());
}

// Bytes out and in through the stream calls, the only ones the client has.
void WriteBytes(TIdIOHandler* IO, const Bytes& Data)
{
    TMemoryStream ms;
    ms.WriteBuffer(Data.data(), static_cast<std::int64_t>(Data.size()));
    IO->Write(&ms);
}

Bytes ReadBytes(TIdIOHandler* IO, std::int64_t Count)
{
    TMemoryStream ms;
    IO->ReadStream(&ms, Count);
    return Contents(ms);
}

// The name of what a call raised, so that a failing check says what came instead.
std::string Outcome(const std::function<void()>& call)
{
    try {
        call();
        return "returned";
    } catch (const EIdNotConnected&) {
        return "EIdNotConnected";
    } catch (const EIdConnClosedGracefully&) {
        return "EIdConnClosedGracefully";
    } catch (const EIdReadTimeout&) {
        return "EIdReadTimeout";
    } catch (const EIdWriteTimeout&) {
        return "EIdWriteTimeout";
    } catch (const EIdConnectTimeout&) {
        return "EIdConnectTimeout";
    } catch (const EIdHostNotFound&) {
        return "EIdHostNotFound";
    } catch (const EIdSocketError& e) {
        return "EIdSocketError " + std::to_string(e.LastError);
    } catch (const EIdException&) {
        return "EIdException";
    } catch (const Exception& e) {
        return std::string("Exception: ") + e.what();
    }
}

class IdTCPClientTest : public ::testing::Test {
protected:
    // Client is declared after Server and IO after Client, so the listener's port is known here
    // and IO is taken from a constructed client.
    IdTCPClientTest()
    {
        Client.Host = u"127.0.0.1";
        Client.Port = Server.Port();
        Client.OnConnected = [this](TObject* sender) {
            EXPECT_EQ(sender, &Client);
            ++ConnectedEvents;
        };
        Client.OnDisconnected = [this](TObject* sender) {
            EXPECT_EQ(sender, &Client);
            ++DisconnectedEvents;
        };
    }

    // Connect returns once the connection sits in the listener's backlog; Accept then takes it.
    Peer ConnectPeer()
    {
        Client.Connect();
        return Server.Accept();
    }

    Listener Server;
    TIdTCPClient Client{nullptr};
    TIdIOHandler* IO = Client.IOHandler();
    std::atomic<int> ConnectedEvents{0};
    std::atomic<int> DisconnectedEvents{0};
};

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

TEST_F(IdTCPClientTest, ConnectAndDisconnectFireTheirEventsOnce)
{
    std::thread::id eventThread;
    bool connectedInEvent = false;
    Client.OnConnected = [&](TObject*) {
        eventThread = std::this_thread::get_id();
        connectedInEvent = Client.Connected();
        ++ConnectedEvents;
    };
    Peer peer = ConnectPeer();
    EXPECT_EQ(ConnectedEvents.load(), 1);
    EXPECT_EQ(eventThread, std::this_thread::get_id());
    EXPECT_TRUE(connectedInEvent);
    EXPECT_TRUE(Client.Connected());

    // A second Connect while connected raises and fires no event; the existing connection stays
    // up.
    EXPECT_EQ(Outcome([&] { Client.Connect(); }), "EIdException");
    EXPECT_EQ(ConnectedEvents.load(), 1);
    EXPECT_TRUE(Client.Connected());

    Client.Disconnect();
    EXPECT_EQ(DisconnectedEvents.load(), 1);
    EXPECT_FALSE(Client.Connected());
    EXPECT_TRUE(peer.SeesClose());
    // Further Disconnects on a closed client, with or without the argument, fire no more events.
    Client.Disconnect();
    Client.Disconnect(false);
    EXPECT_EQ(DisconnectedEvents.load(), 1);

    // The same client and I/O handler serve the next connection.
    Peer second = ConnectPeer();
    EXPECT_EQ(ConnectedEvents.load(), 2);
    EXPECT_EQ(Client.IOHandler(), IO);
    second.Send(BigEndian(42));
    EXPECT_EQ(IO->ReadInt32(), 42);
    Client.Disconnect(false);
    EXPECT_EQ(DisconnectedEvents.load(), 2);
}

TEST_F(IdTCPClientTest, WhatOnConnectedRaisesLeavesConnectOpen)
{
    // The exception propagates out of Connect, yet the connection stays open and usable.
    Client.OnConnected = [](TObject*) { throw EAbort(u"handler failed"); };
    EXPECT_THROW(Client.Connect(), EAbort);
    EXPECT_TRUE(Client.Connected());
    Peer peer = Server.Accept();
    IO->Write(7);
    EXPECT_EQ(peer.Recv(4), BigEndian(7));
}

TEST_F(IdTCPClientTest, DestroyingTheClientClosesItsConnectionSilently)
{
    TComponent owner(nullptr);
    auto* client = new TIdTCPClient(&owner);
    int events = 0;
    client->OnDisconnected = [&](TObject*) { ++events; };
    client->Host = u"127.0.0.1";
    client->Port = Server.Port();
    client->Connect();
    Peer peer = Server.Accept();
    TComponent* freed = client;
    // Freeing the client removes it from its owner, closes the socket, and fires no
    // OnDisconnected.
    Free(freed);
    EXPECT_EQ(owner.ComponentCount(), 0);
    EXPECT_TRUE(peer.SeesClose());
    EXPECT_EQ(events, 0);
}

TEST_F(IdTCPClientTest, FailedConnectsRaiseAndFireNothing)
{
    int refusedPort = 0;
    Fd notListening = BoundSocket(refusedPort);  // bound, so no one else takes the port meanwhile
    // Covers a refused port, host text that does not parse as an address, an empty host, and ports
    // outside 1..65535; every case must leave the client disconnected.
    const struct {
        UnicodeString host;
        int port;
        std::string expected;
    } cases[] = {
        {u"127.0.0.1", refusedPort, "EIdSocketError " + std::to_string(ECONNREFUSED)},
        {u"127.0.0.256", Server.Port(), "EIdHostNotFound"},
        {u"1.2.3", Server.Port(), "EIdHostNotFound"},
        {u"", Server.Port(), "EIdHostNotFound"},
        {u"127.0.0.1", 0, "EIdException"},
        {u"127.0.0.1", 70000, "EIdException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(UTF8Encode(c.host) + ":" + std::to_string(c.port));
        Client.Host = c.host;
        Client.Port = c.port;
        EXPECT_EQ(Outcome([&] { Client.Connect(); }), c.expected);
        EXPECT_FALSE(Client.Connected());
        EXPECT_EQ(Outcome([&] { IO->Write(1); }), "EIdNotConnected");
        // Disconnect on a client that never connected fires nothing.
        Client.Disconnect();
    }
    EXPECT_EQ(ConnectedEvents.load(), 0);
    EXPECT_EQ(DisconnectedEvents.load(), 0);

    // A failed attempt leaves nothing behind that would stop the next one.
    Client.Host = u"127.0.0.1";
    Client.Port = Server.Port();
    Peer peer = ConnectPeer();
    EXPECT_TRUE(Client.Connected());
}

TEST_F(IdTCPClientTest, ConnectToAListenerThatNeverAnswersTimesOut)
{
    SilentListener silent;
    Client.Port = silent.Port();
    Client.ConnectTimeout = 300;
    const auto t0 = Clock::now();
    EXPECT_EQ(Outcome([&] { Client.Connect(); }), "EIdConnectTimeout");
    const auto took = MsSince(t0);
    // 250 rather than 300 allows for timer granularity; the upper bound only guards against a
    // hang.
    EXPECT_GE(took, 250);
    EXPECT_LT(took, PatienceMs);
    EXPECT_FALSE(Client.Connected());
    EXPECT_EQ(ConnectedEvents.load(), 0);
    EXPECT_EQ(DisconnectedEvents.load(), 0);
}

TEST_F(IdTCPClientTest, DisconnectStopsAConnectThatWaits)
{
    SilentListener silent;
    Client.Port = silent.Port();
    // A time-out long enough that only Disconnect can end the wait.
    Client.ConnectTimeout = 30000;
    auto connecting = std::async(std::launch::async, [&] { return Outcome([&] { Client.Connect(); }); });
    std::this_thread::sleep_for(200ms);
    // The thread may not have reached its wait yet when the first Disconnect comes.
    const auto t0 = Clock::now();
    // Disconnect is repeated every 100 ms until Connect returns, because a single call might come
    // before the other thread entered its wait.
    while (connecting.wait_for(100ms) != std::future_status::ready && Clock::now() - t0 < Patience)
        Client.Disconnect();
    ASSERT_EQ(connecting.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), "EIdNotConnected");
    EXPECT_EQ(ConnectedEvents.load(), 0);
    EXPECT_EQ(DisconnectedEvents.load(), 0);

    Client.Port = Server.Port();
    Peer peer = ConnectPeer();
    EXPECT_TRUE(Client.Connected());
}

// ---------------------------------------------------------------------------------------------
// Writing and reading

TEST_F(IdTCPClientTest, Int32TravelsInNetworkOrderBothWays)
{
    Peer peer = ConnectPeer();
    // Zero, ±1, distinct bytes, both extremes and a value with only the top and bottom bits set,
    // so each byte position and the sign bit are checked both ways.
    const std::int32_t values[] = {0, 1, -1, 0x01020304, INT32_MAX, INT32_MIN, static_cast<std::int32_t>(0x80000001u)};
    for (const std::int32_t v : values) {
        SCOPED_TRACE(v);
        IO->Write(v);
        EXPECT_EQ(peer.Recv(4), BigEndian(v));
        peer.Send(BigEndian(v));
        EXPECT_EQ(IO->ReadInt32(), v);

        Bytes native(4);
        std::memcpy(native.data(), &v, 4);
        // With false the value travels in host order, matching a raw memcpy of v.
        IO->Write(v, false);
        EXPECT_EQ(peer.Recv(4), native);
        peer.Send(native);
        EXPECT_EQ(IO->ReadInt32(false), v);
    }
}

// Creates a uniquely named file and removes it again in the destructor.
class TempFile {
public:
    explicit TempFile(const Bytes& contents)
    {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/indy_test_XXXXXX";
        // mkstemp replaces the XXXXXX in place, so it needs the string's writable buffer.
        Fd fd(::mkstemp(path.data()));
        if (fd.Get() < 0)
            Fail("mkstemp");
        FPath = path;
        if (::write(fd.Get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
            ::unlink(FPath.c_str());  // no destructor runs for an object that was never made
            Fail("write");
        }
    }
    ~TempFile() { ::unlink(FPath.c_str()); }
    UnicodeString Path() const { return UTF8ToString(FPath); }

private:
    std::string FPath;
};

TEST_F(IdTCPClientTest, WritesSendExactlyTheirBytes)
{
    Peer peer = ConnectPeer();
    TMemoryStream ms;
    ms.WriteBuffer("0123456789", 10);
    Bytes fileContents(300000);
    for (size_t i = 0; i < fileContents.size(); ++i)
        fileContents[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    TempFile file(fileContents);

    // From "0123456789": position 4 with no count sends all ten bytes, position 2 with count 3
    // sends "234", position 7 with -1 sends the rest "789"; then the file, then the marker.
    const Bytes expected = Concat({Text("0123456789"), Text("234"), Text("789"), fileContents, BigEndian(0x7E7E7E7E)});
    // The peer reads concurrently so the 300 000-byte write cannot stall on full socket buffers.
    auto received = std::async(std::launch::async, [&] { return peer.Recv(expected.size()); });

    ms.SetPosition(4);
    IO->Write(&ms);  // size 0: the whole stream, from its start
    ms.SetPosition(2);
    IO->Write(&ms, 3);
    ms.SetPosition(7);
    IO->Write(&ms, -1);
    TFileStream stream(file.Path(), fmOpenRead);
    IO->Write(&stream, static_cast<std::int64_t>(fileContents.size()));
    // A stream shorter than asked for raises and sends nothing: the marker comes right after.
    ms.SetPosition(5);
    // From position 5 only five bytes remain, fewer than the six asked for.
    EXPECT_THROW(IO->Write(&ms, 6), EIdException);
    IO->Write(0x7E7E7E7E);

    ASSERT_EQ(received.wait_for(Patience), std::future_status::ready);
    EXPECT_EQ(received.get(), expected);
}

TEST_F(IdTCPClientTest, ReadsTakeExactlyTheirCountAndLeaveTheRest)
{
    Peer peer = ConnectPeer();
    peer.Send(Concat({Text("HELLOWORLD"), BigEndian(0x01020304), Text("xyz"), Text("zz")}));

    TMemoryStream appended;
    appended.WriteBuffer("XY", 2);
    // Reading starts at the stream's position, 2 after "XY", so the ten bytes are appended and the
    // position ends at 12.
    IO->ReadStream(&appended, 10);
    EXPECT_EQ(Contents(appended), Text("XYHELLOWORLD"));
    EXPECT_EQ(appended.Position(), 12);
    EXPECT_EQ(IO->ReadInt32(), 0x01020304);

    // Into the middle of a stream: what follows the written part stays.
    TMemoryStream overwritten;
    overwritten.WriteBuffer("0123456789", 10);
    overwritten.SetPosition(2);
    // Three bytes replace "234" at positions 2 to 4; the position then stands at 5.
    IO->ReadStream(&overwritten, 3);
    EXPECT_EQ(Contents(overwritten), Text("01xyz56789"));
    EXPECT_EQ(overwritten.Position(), 5);

    EXPECT_EQ(ReadBytes(IO, 2), Text("zz"));
    EXPECT_TRUE(IO->InputBufferIsEmpty());
}

// A pattern that a checksum over the received bytes cannot match by accident.
std::uint64_t NextWord(std::uint64_t& state)
{
    // xorshift with shifts 13, 7 and 17; a zero state would stay zero, so the seed is nonzero.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Multiply-xor hash over whole 8-byte words in host order, the same order the sender used when
// copying words into its chunk; a tail of fewer than 8 bytes is ignored, which is harmless here
// because Total is a multiple of 8. memcpy avoids unaligned loads.
std::uint64_t Checksum(const std::uint8_t* data, size_t size)
{
    std::uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    return h;
}

TEST_F(IdTCPClientTest, HundredMiBReadStreamArrivesIntact)
{
    // 100 MiB in 100 chunks of 1 MiB each.
    constexpr size_t Total = 100u << 20;
    constexpr size_t ChunkBytes = 1u << 20;
    Peer peer = ConnectPeer();
    // The sender runs concurrently because it blocks once the socket buffers fill, until the
    // client reads; it hashes each word as it makes it and returns the hash at the end.
    auto sent = std::async(std::launch::async, [&] {
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        std::uint64_t h = 1469598103934665603ull;
        std::vector<std::uint64_t> words(ChunkBytes / 8);
        Bytes chunk(ChunkBytes);
        for (size_t done = 0; done < Total; done += ChunkBytes) {
            for (auto& w : words) {
                w = NextWord(state);
                h = (h ^ w) * 1099511628211ull;
            }
            std::memcpy(chunk.data(), words.data(), ChunkBytes);
            peer.Send(chunk);
        }
        peer.Send(BigEndian(0x5A5A5A5A));
        return h;
    });

    TMemoryStream ms;
    IO->ReadStream(&ms, static_cast<std::int64_t>(Total));
    ASSERT_EQ(sent.wait_for(Patience), std::future_status::ready);
    ASSERT_EQ(ms.Size(), static_cast<std::int64_t>(Total));
    EXPECT_EQ(ms.Position(), static_cast<std::int64_t>(Total));
    EXPECT_EQ(Checksum(static_cast<const std::uint8_t*>(ms.Memory()), Total), sent.get());
    // The marker sent after the 100 MiB must still be there, showing ReadStream took no bytes
    // beyond its count.
    EXPECT_EQ(IO->ReadInt32(), 0x5A5A5A5A);
}

// ---------------------------------------------------------------------------------------------
// The input buffer and the peer's close

TEST_F(IdTCPClientTest, CheckForDataOnSourceBuffersWhatArrived)
{
    Peer peer = ConnectPeer();
    // A zero timeout returns at once; 100 must really wait, with 90 allowing for timer
    // granularity.
    EXPECT_FALSE(IO->CheckForDataOnSource(0));
    const auto t0 = Clock::now();
    EXPECT_FALSE(IO->CheckForDataOnSource(100));
    EXPECT_GE(MsSince(t0), 90);
    EXPECT_TRUE(IO->InputBufferIsEmpty());
    EXPECT_EQ(IO->InputBufferSize(), 0);

    peer.Send(Text("abc"));
    EXPECT_TRUE(IO->CheckForDataOnSource(PatienceMs));
    const auto deadline = Clock::now() + Patience;
    // A true result may come when only part of "abc" has been buffered, so the check is repeated
    // until all three bytes are in.
    while (IO->InputBufferSize() < 3 && Clock::now() < deadline)
        IO->CheckForDataOnSource(100);
    EXPECT_EQ(IO->InputBufferSize(), 3);
    EXPECT_FALSE(IO->InputBufferIsEmpty());

    EXPECT_EQ(ReadBytes(IO, 3), Text("abc"));
    EXPECT_TRUE(IO->InputBufferIsEmpty());
}

TEST_F(IdTCPClientTest, CheckForDataOnSourceReadsOnlySoFarAhead)
{
    Peer peer = ConnectPeer();
    std::atomic<bool> stop{false};
    // Sends 256 KiB chunks without blocking whenever the socket is writable, until told to stop.
    std::thread flood([&] {
        const Bytes chunk(256 * 1024, 0x33);
        while (!stop) {
            if (WaitReady(peer.Handle(), POLLOUT, 20))
                ::send(peer.Handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    // Nobody consumes: past the read-ahead, what the peer sends has to wait in the kernel,
    // where flow control holds the peer back.
    for (int i = 0; i < 300; ++i)
        IO->CheckForDataOnSource(10);
    const int buffered = IO->InputBufferSize();
    stop = true;
    flood.join();
    EXPECT_GT(buffered, 0);
    // 2 << 20 is 2 MiB, the upper bound allowed for the read-ahead.
    EXPECT_LE(buffered, 2 << 20);
}

TEST_F(IdTCPClientTest, PeerCloseIsReportedOnceTheBufferIsDrained)
{
    Peer peer = ConnectPeer();
    peer.Send(Text("ab"));
    peer.Close();
    const auto deadline = Clock::now() + Patience;
    while (IO->InputBufferSize() < 2 && Clock::now() < deadline)
        IO->CheckForDataOnSource(100);
    ASSERT_EQ(IO->InputBufferSize(), 2);
    // Connected stays true while buffered bytes remain, even though the peer has closed.
    EXPECT_TRUE(Client.Connected());  // two bytes are still to be read

    // Four bytes are needed but only two exist and no more can come, so the read raises and leaves
    // the two in the buffer.
    EXPECT_EQ(Outcome([&] { IO->ReadInt32(); }), "EIdConnClosedGracefully");
    EXPECT_EQ(IO->InputBufferSize(), 2);  // the half frame is not lost
    EXPECT_FALSE(IO->CheckForDataOnSource(100));
    EXPECT_EQ(ReadBytes(IO, 2), Text("ab"));

    // The buffer is now empty and the peer gone, so the client reports disconnected and every
    // further read raises.
    EXPECT_FALSE(Client.Connected());
    EXPECT_EQ(Outcome([&] { IO->CheckForDataOnSource(PatienceMs); }), "EIdConnClosedGracefully");
    TMemoryStream ms;
    EXPECT_EQ(Outcome([&] { IO->ReadStream(&ms, 1); }), "EIdConnClosedGracefully");
    EXPECT_EQ(ms.Size(), 0);
    // Disconnect after a peer close still fires OnDisconnected exactly once.
    Client.Disconnect();
    EXPECT_EQ(DisconnectedEvents.load(), 1);
}

TEST_F(IdTCPClientTest, ConnectedTurnsFalseWhenThePeerClosesWithoutAnyRead)
{
    Peer peer = ConnectPeer();
    ASSERT_TRUE(Client.Connected());
    peer.Close();
    const auto deadline = Clock::now() + Patience;
    // Polls Connected alone, with no read call, until it sees the close or Patience passes.
    while (Client.Connected() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Client.Connected());
}

TEST_F(IdTCPClientTest, WritesAfterThePeerResetRaiseSocketErrorWithoutSigpipe)
{
    Peer peer = ConnectPeer();
    peer.Reset();
    // The first writes may still be accepted before the reset is seen. The one that sees it
    // reports the reset; those after it hit a dead socket (EPIPE), which would raise SIGPIPE and
    // end this process were it not suppressed.
    std::vector<int> errors;
    const Bytes block(1024, 0x33);
    // 1 KiB writes 5 ms apart, stopping at the third error or after 500 tries.
    for (int i = 0; i < 500 && errors.size() < 3; ++i) {
        try {
            WriteBytes(IO, block);
            std::this_thread::sleep_for(5ms);
        } catch (const EIdSocketError& e) {
            errors.push_back(e.LastError);
        }
    }
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(errors[0] == ECONNRESET || errors[0] == EPIPE) << errors[0];
    EXPECT_EQ(errors[2], EPIPE);
    EXPECT_FALSE(Client.Connected());
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(IdTCPClientTest, DisconnectWakesBlockedCallsAndLaterCallsRaise)
{
    TMemoryStream ms;
    // 64 MiB is 67 108 864 bytes.
    const Bytes big(64u << 20, 0x11);  // more than the socket buffers hold while nobody reads
    const struct {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"ReadInt32", [&] { IO->ReadInt32(); }},
        {"ReadStream", [&] { IO->ReadStream(&ms, 100); }},
        {"CheckForDataOnSource", [&] { IO->CheckForDataOnSource(-1); }},
        {"Write", [&] { WriteBytes(IO, big); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        Peer peer = ConnectPeer();
        auto blocked = std::async(std::launch::async, [&] { return Outcome(c.call); });
        // Still running after 200 ms shows the call really blocks before Disconnect comes from
        // this thread.
        EXPECT_NE(blocked.wait_for(200ms), std::future_status::ready);
        Client.Disconnect();
        ASSERT_EQ(blocked.wait_for(Patience), std::future_status::ready);
        EXPECT_EQ(blocked.get(), "EIdNotConnected");
    }

    EXPECT_EQ(Outcome([&] { IO->ReadInt32(); }), "EIdNotConnected");
    EXPECT_EQ(Outcome([&] { IO->ReadStream(&ms, 1); }), "EIdNotConnected");
    EXPECT_EQ(Outcome([&] { IO->CheckForDataOnSource(0); }), "EIdNotConnected");
    EXPECT_EQ(Outcome([&] { IO->Write(1); }), "EIdNotConnected");
    EXPECT_EQ(Outcome([&] { IO->Write(&ms); }), "EIdNotConnected");
    EXPECT_TRUE(IO->InputBufferIsEmpty());
    EXPECT_FALSE(Client.Connected());
}

// A reader still inside a call on the old connection while another thread disconnects and
// connects again must raise, and must leave the new connection's bytes alone.
TEST_F(IdTCPClientTest, ReaderOnAnOldConnectionNeverTouchesTheNewOne)
{
    const TBytes block(512, 0x44);
    // 200 rounds raise the chance of hitting each interleaving of the reader, the writer and the
    // reconnect.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        Peer old = ConnectPeer();
        old.Send({0xAA, 0xAA});  // half a frame: the reader waits for the rest
        auto reader = std::async(std::launch::async, [&] {
            return Outcome([&] { IO->ReadInt32(); });
        });
        // Writes about 1 MB while the connection is swapped; its exceptions are ignored, only that
        // it ends matters.
        auto writer = std::async(std::launch::async, [&] {
            try {
                for (int k = 0; k < 2000; ++k)
                    WriteBytes(IO, block);
            } catch (const EIdException&) {
            }
        });
        const auto deadline = Clock::now() + Patience;
        while (IO->InputBufferSize() < 2 && Clock::now() < deadline)
            std::this_thread::yield();
        // Two buffered bytes mean the reader is waiting inside ReadInt32 for the other two.
        ASSERT_EQ(IO->InputBufferSize(), 2);
        // Delays of 0, 50, 100 and 150 µs in turn vary where the Disconnect catches the reader.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 4)));

        Client.Disconnect();
        Peer fresh = ConnectPeer();
        fresh.Send({0x55, 0x55, 0x55, 0x55});

        ASSERT_EQ(reader.wait_for(Patience), std::future_status::ready);
        EXPECT_EQ(reader.get(), "EIdNotConnected");
        // The main thread must get the new connection's whole frame, none of it taken by the old
        // reader.
        EXPECT_EQ(IO->ReadInt32(), 0x55555555);
        Client.Disconnect();
        ASSERT_EQ(writer.wait_for(Patience), std::future_status::ready);
    }
    // Two connects and two disconnects per round over 200 rounds.
    EXPECT_EQ(ConnectedEvents.load(), 400);
    EXPECT_EQ(DisconnectedEvents.load(), 400);
}

// ---------------------------------------------------------------------------------------------
// Read time-out

TEST_F(IdTCPClientTest, ReadTimeoutBoundsAWaitWithoutProgress)
{
    // Set before connecting; the I/O handler must report the same value afterwards.
    Client.ReadTimeout = 300;
    Peer peer = ConnectPeer();
    EXPECT_EQ(IO->ReadTimeout, 300);

    peer.Send({0x01, 0x02});
    auto t0 = Clock::now();
    EXPECT_EQ(Outcome([&] { IO->ReadInt32(); }), "EIdReadTimeout");
    EXPECT_GE(MsSince(t0), 250);
    EXPECT_LT(MsSince(t0), PatienceMs);
    // The time-out drops nothing: the two bytes complete a frame once 0x03 0x04 arrive.
    EXPECT_EQ(IO->InputBufferSize(), 2);
    peer.Send({0x03, 0x04});
    EXPECT_EQ(IO->ReadInt32(), 0x01020304);

    // A stream keeps what came before the time-out.
    peer.Send(Text("12345"));
    TMemoryStream partial;
    // Only five of ten bytes arrive; they stay in the stream with the position after them, and the
    // connection survives.
    EXPECT_EQ(Outcome([&] { IO->ReadStream(&partial, 10); }), "EIdReadTimeout");
    EXPECT_EQ(Contents(partial), Text("12345"));
    EXPECT_EQ(partial.Position(), 5);
    EXPECT_TRUE(Client.Connected());
}

TEST_F(IdTCPClientTest, WriteTimeoutBoundsAWriteThePeerTakesNothingOf)
{
    Client.WriteTimeout = 300;
    Peer peer = ConnectPeer();
    // The peer never reads: far more than both kernel buffers hold cannot all go out.
    const Bytes data(64 << 20, 0x44);
    const auto t0 = Clock::now();
    // 250 rather than 300 allows for timer granularity.
    EXPECT_EQ(Outcome([&] { WriteBytes(IO, data); }), "EIdWriteTimeout");
    EXPECT_GE(MsSince(t0), 250);
    EXPECT_LT(MsSince(t0), PatienceMs);
    // A write cut off after part was sent leaves the byte stream unusable, so the client is no
    // longer connected.
    EXPECT_FALSE(Client.Connected()) << "part of the write is on the wire";
}

TEST_F(IdTCPClientTest, ReadTimeoutRestartsWithEveryByteThatArrives)
{
    Client.ReadTimeout = 1000;
    Peer peer = ConnectPeer();
    const Bytes data = Text("trickling-slowly");
    // The whole read takes longer than the time-out; no single wait comes near it.
    auto trickle = std::async(std::launch::async, [&] {
        for (const std::uint8_t b : data) {
            std::this_thread::sleep_for(100ms);
            peer.Send({b});
        }
    });
    TMemoryStream ms;
    const auto t0 = Clock::now();
    EXPECT_EQ(Outcome([&] { IO->ReadStream(&ms, static_cast<std::int64_t>(data.size())); }), "returned");
    EXPECT_GT(MsSince(t0), 1000);
    EXPECT_EQ(Contents(ms), data);
    ASSERT_EQ(trickle.wait_for(Patience), std::future_status::ready);
}

}  // namespace
