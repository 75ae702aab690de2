// What the link reads: heartbeats, replies matched by Seq, requests from the receiver and their
// answers, against a fake receiver.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "KivException.h"
#include "LinkFixture.h"
#include "Utils.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes A by value and appends B, so frames can be built up in chains like Cat(Cat(header, body),
// files) without changing any of the inputs.
Bytes Cat(Bytes A, const Bytes& B)
{
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// Uses SerializePartialAsString, so a message with unset required fields still encodes; the result
// is exactly the body bytes a frame carries.
Bytes Encoded(const google::protobuf::Message& M)
{
    const std::string s = M.SerializePartialAsString();
    return Bytes(s.begin(), s.end());
}

// What one reply callback saw; filled on the receive thread.
struct TSeen {
    // Guards every field below: the callback writes them on the receive thread while the test
    // thread reads them through Calls or under this lock.
    std::mutex Lock;
    int Calls = 0;
    bool Error = false;
    int ErrorCmd = 0, ErrorType = 0;
    bool Response = false, ResponseIsLoginRes = false, HasCode = false;
    int Code = 0;
    bool Attachment = false, AttachmentIsFile = false;
    // Position starts at -1 so that "no attachment seen" differs from the position 0 the tests
    // expect.
    std::int64_t AttachmentSize = 0, AttachmentPos = -1;
    std::string AttachmentFile;
    bool AttachmentFileListed = false;  // its name still in the folder while the callback runs
    std::string AttachmentHead;  // first bytes, for small attachments
};

// Adds helpers on top of LinkTest: a connected, idle link, requests whose replies are recorded in
// a TSeen, and a send-then-collect exchange with the fake receiver.
class RecvTest : public LinkTest {
protected:
    // Connects, answers the LOGIN, and leaves the link idle with nothing pending.
    void Connect(const std::string& Address)
    {
        // Waits for the first frame the link writes, then answers it as Seq 0 with the default
        // LoginRes command, so any later frame is a fresh request.
        StartLink(Address);
        ASSERT_TRUE(WaitForFrames(1));
        Reply(0);
    }

    // Queues a request whose reply is recorded in Seen; returns the Seq it went out with.
    std::uint32_t Request(TSeen& Seen, bool RaiseInCallback = false)
    {
        // The frame count is taken before queueing so that the wait below counts only the frame
        // this request adds.
        const std::size_t before = Frames().size();
        // Command 801003 with no request message and no files; the reply is decoded with the
        // LoginRes descriptor. The callback captures Seen by reference, so Seen must outlive any
        // reply the link can still deliver.
        Dm->QueueRequest(new TSendRequest(
            801003, nullptr, nullptr, projection::LoginRes::descriptor(),
            MakeSendCallback([&Seen, RaiseInCallback](google::protobuf::Message*, projection::STCException* error,
                                                      google::protobuf::Message* response, TStream* attachment) {
                // The lock is held for the whole callback, so a reader never sees only some of one
                // call's fields.
                std::lock_guard<std::mutex> lock(Seen.Lock);
                ++Seen.Calls;
                if (error) {
                    Seen.Error = true;
                    Seen.ErrorCmd = error->cmd();
                    Seen.ErrorType = error->type();
                }
                if (response) {
                    Seen.Response = true;
                    // dynamic_cast checks that the link built the reply as the type named by the
                    // descriptor passed above.
                    auto* res = dynamic_cast<projection::LoginRes*>(response);
                    Seen.ResponseIsLoginRes = res != nullptr;
                    Seen.HasCode = res && res->has_code();
                    Seen.Code = res ? res->code() : 0;
                }
                if (attachment) {
                    Seen.Attachment = true;
                    // The position is saved before the head is read and restored afterwards, so
                    // the stream is left where the link handed it over.
                    Seen.AttachmentPos = attachment->Position();
                    Seen.AttachmentSize = attachment->Size();
                    if (auto* file = dynamic_cast<TFileStream*>(attachment)) {
                        Seen.AttachmentIsFile = true;
                        Seen.AttachmentFile = UTF8Encode(file->FileName());
                        // Checked while the stream is still open: a false result means the file
                        // has no name in the folder even while its data is readable.
                        Seen.AttachmentFileListed = FileExists(file->FileName());
                    }
                    char head[8] = {};
                    // Reads at most 8 bytes; n is smaller for short attachments, e.g. 2 for the
                    // "xy" case, and the head keeps only the bytes actually read.
                    const auto n = attachment->Read(head, sizeof head);
                    Seen.AttachmentHead.assign(head, static_cast<std::size_t>(n));
                    attachment->SetPosition(Seen.AttachmentPos);
                }
                // Thrown after everything is recorded, so the test can see the call before the
                // link has to cope with the exception.
                if (RaiseInCallback)
                    throw Exception(u"callback failed");
            })));
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void. Frames().back().Seq returns the Seq of the newest frame written.
        EXPECT_TRUE(WaitForFrames(before + 1, 3000));
        return Frames().back().Seq;
    }

    int Calls(TSeen& Seen)
    {
        std::lock_guard<std::mutex> lock(Seen.Lock);
        return Seen.Calls;
    }

    // Sends Frame and waits for the link to write Expected more bytes; returns what it wrote.
    Bytes Exchange(const Bytes& Frame, std::size_t Expected, int TimeoutMs = 3000)
    {
        // The count is taken before Send so bytes written earlier are not returned. The result of
        // WaitUntil is ignored: on a timeout whatever did arrive is returned, and with Expected 1
        // and a short timeout a silent link gives an empty vector.
        const std::size_t before = Receiver->ByteCount();
        Receiver->Send(Frame);
        WaitUntil([&] { return Receiver->ByteCount() >= before + Expected; }, TimeoutMs);
        const Bytes all = Receiver->Bytes();
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
};

// The exact 28 bytes the link writes for a request it has no handler for, compared byte for byte
// in the tests below.
const Bytes UnknowAnswer28 = {0x00, 0x0C, 0x38, 0xEE, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x8A, 0x88, 0x00, 0x00,
                              0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0xED, 0xF1, 0x30, 0x10, 0x90, 0xBF, 0x05};

// Counts the entries of Dir other than "." and "..". A folder that cannot be opened also counts as
// 0.
int DirEntries(const std::string& Dir)
{
    int count = 0;
    if (DIR* d = ::opendir(Dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        ::closedir(d);
    }
    return count;
}

}  // namespace

// If the link read the second heartbeat's lengths (1 and 2,000,000), it would swallow the reply
// after it or close the connection. A delivered reply, one accepted connection and no close show
// that each heartbeat takes exactly 20 bytes.
TEST_F(RecvTest, HeartbeatsFromTheReceiverAreConsumedWhole)
{
    Connect("127.0.0.41");
    TSeen seen;
    const std::uint32_t seq = Request(seen);
    projection::LoginRes res;
    res.set_code(7);
    // A received heartbeat is always 20 bytes, whatever its last three fields say.
    Bytes stream = Cat(Frame::ResponseHeader(Frame::CmdHeartBeat, 5, 0, 0, 0),
                       Frame::ResponseHeader(Frame::CmdHeartBeat, 6, 1, 2000000, 3));
    // Body length 2 is the size of the encoded LoginRes with code 7: one tag byte and one varint
    // byte.
    stream = Cat(stream, Frame::ResponseHeader(801004, seq, 0, 2, 0));
    stream = Cat(stream, Encoded(res));
    Receiver->Send(stream);
    ASSERT_TRUE(WaitUntil([&] { return Calls(seen) == 1; }, 3000));
    EXPECT_TRUE(seen.ResponseIsLoginRes);
    EXPECT_EQ(seen.Code, 7);
    EXPECT_EQ(Receiver->Accepted(), 1);
    EXPECT_FALSE(Receiver->PeerClosed(0));
}

// Result 0 and 7 both give an ordinary LoginRes. Only CmdException decodes the body as an
// STCException and hides the attachment from the callback, here even though 3 file bytes follow.
TEST_F(RecvTest, RepliesReachTheirCallbackByResultCode)
{
    projection::STCException stc;
    stc.set_cmd(801003);
    stc.set_type(projection::PARAM);
    projection::LoginRes five;
    five.set_code(5);
    struct Case {
        const char* Name;
        std::int32_t ResultCmd;
        Bytes Body;
        Bytes Files;
        bool Error;
        bool HasCode;
        int Code;
    } cases[] = {
        {"ordinary", 0, Encoded(five), {}, false, true, 5},
        {"empty body still a LoginRes", 0, {}, {}, false, false, 0},
        {"exception drops the attachment", Frame::CmdException, Encoded(stc), {1, 2, 3}, true, false, 0},
        {"result 7 is an ordinary reply", 7, Encoded(five), {'x', 'y'}, false, true, 5},
    };
    Connect("127.0.0.42");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSeen seen;
        const std::uint32_t seq = Request(seen);
        // The reply command is the request's 801003 plus one. BodyLen and FilesLen come from the
        // case, so the empty-body case sends a bare header.
        Bytes frame = Frame::ResponseHeader(801004, seq, c.ResultCmd, static_cast<std::uint32_t>(c.Body.size()),
                                            static_cast<std::uint32_t>(c.Files.size()));
        Receiver->Send(Cat(Cat(frame, c.Body), c.Files));
        ASSERT_TRUE(WaitUntil([&] { return Calls(seen) == 1; }, 3000));
        // By this point the callback has run, so holding the lock for the checks only keeps them
        // consistent with the single call.
        std::lock_guard<std::mutex> lock(seen.Lock);
        EXPECT_EQ(seen.Error, c.Error);
        EXPECT_EQ(seen.Response, !c.Error);
        if (c.Error) {
            EXPECT_EQ(seen.ErrorCmd, 801003);
            EXPECT_EQ(seen.ErrorType, projection::PARAM);
            EXPECT_FALSE(seen.Attachment);
        } else {
            EXPECT_TRUE(seen.ResponseIsLoginRes);
            EXPECT_EQ(seen.HasCode, c.HasCode);
            EXPECT_EQ(seen.Code, c.Code);
            EXPECT_EQ(seen.Attachment, !c.Files.empty());
            if (!c.Files.empty()) {
                EXPECT_EQ(seen.AttachmentHead, std::string(c.Files.begin(), c.Files.end()));
            }
        }
    }
}

// The first reply is consumed before the second request goes out, so a later frame with seq1
// repeats a Seq that is no longer pending.
TEST_F(RecvTest, UnknownAndRepeatedSeqAreReadInFullAndDropped)
{
    Connect("127.0.0.43");
    TSeen first;
    const std::uint32_t seq1 = Request(first);
    Receiver->Send(Frame::ResponseHeader(801004, seq1, 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return Calls(first) == 1; }, 3000));

    TSeen second;
    const std::uint32_t seq2 = Request(second);
    projection::LoginRes res;
    res.set_code(9);
    // Nobody waits for Seq 999, nor any more for seq1; both carry bytes that must be skipped.
    Bytes stream = Cat(Frame::ResponseHeader(801004, 999, 0, 2, 3), Bytes{0x08, 0x01, 'a', 'b', 'c'});
    stream = Cat(stream, Cat(Frame::ResponseHeader(801004, seq1, 0, 2, 1), Bytes{0x08, 0x02, 'z'}));
    // Matched by Seq alone: the Command is not checked.
    stream = Cat(stream, Cat(Frame::ResponseHeader(12, seq2, 0, 2, 0), Encoded(res)));
    Receiver->Send(stream);
    ASSERT_TRUE(WaitUntil([&] { return Calls(second) == 1; }, 3000));
    EXPECT_EQ(second.Code, 9);
    // Gives a late second call on first time to happen before the count is checked.
    PumpFor(200);
    EXPECT_EQ(Calls(first), 1);
    EXPECT_EQ(Receiver->Accepted(), 1);
}

// Each case sits just past a limit: 1 MiB + 1, 100 MiB + 1, lengths with the top bit set, and a
// request body over the 1 MiB limit. The link must close the connection without answering, then
// reconnect.
TEST_F(RecvTest, LengthErrorsCloseTheConnectionAndTheLinkComesBack)
{
    struct Case {
        const char* Name;
        bool Request;
        std::uint32_t BodyLen, FilesLen;
    } cases[] = {
        {"body over 1 MiB", false, 1048577, 0},
        {"files over 100 MiB", false, 0, 104857601},
        {"body with the top bit set", false, 0x80000000u, 0},
        {"files with the top bit set", false, 0, 0xFFFFFFFFu},
        {"request body of 2,000,000", true, 2000000, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        Reports.clear();
        Connect("127.0.0." + std::to_string(60 + index++));
        TSeen seen;
        const std::uint32_t seq = Request(seen);
        // Counts only connection 0, so whatever the link writes after reconnecting does not count
        // against the "no answer" check.
        const std::size_t before = Receiver->ByteCount(0);
        Receiver->Send(c.Request ? Frame::RequestHeader(801005, 3, c.BodyLen, c.FilesLen)
                                 : Frame::ResponseHeader(801004, seq, 0, c.BodyLen, c.FilesLen));
        ASSERT_TRUE(WaitUntil([&] { return Receiver->PeerClosed(0); }, 3000));
        EXPECT_EQ(Receiver->ByteCount(0), before) << "nothing answers a frame past the limits";
        ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 3000));
        // The pending request gets no callback, neither from the bad frame nor from the close.
        EXPECT_EQ(Calls(seen), 0);
    }
}

TEST_F(RecvTest, LargeAttachmentsGoToANewFileInTheTempDir)
{
    Connect("127.0.0.44");
    // One size below the threshold and one at it: the first must stay in memory, the second must
    // go to a file.
    for (std::uint32_t size : {Frame::FileAttachmentThreshold - 1, Frame::FileAttachmentThreshold}) {
        SCOPED_TRACE(size);
        TSeen seen;
        const std::uint32_t seq = Request(seen);
        Bytes frame = Frame::ResponseHeader(801004, seq, 0, 0, size);
        // Fills the attachment with 0x5A, the byte 'Z', which is why the head is compared against
        // eight 'Z's.
        frame.resize(frame.size() + size, 0x5A);
        Receiver->Send(frame);
        ASSERT_TRUE(WaitUntil([&] { return Calls(seen) == 1; }, 10000));
        EXPECT_TRUE(seen.Attachment);
        EXPECT_EQ(seen.AttachmentPos, 0);
        EXPECT_EQ(seen.AttachmentSize, size);
        EXPECT_EQ(seen.AttachmentHead, std::string(8, 'Z'));
        const bool big = size == Frame::FileAttachmentThreshold;
        EXPECT_EQ(seen.AttachmentIsFile, big);
        if (big) {
            const std::string dir = UTF8Encode(TempDir);
            // rfind with position 0 is a prefix test: the file must sit directly under TempDir,
            // with a 36-character name after it.
            ASSERT_EQ(seen.AttachmentFile.rfind(dir, 0), 0u);
            EXPECT_EQ(seen.AttachmentFile.size() - dir.size(), 36u);
            // Nameless from the start, so that not even a crash leaves it behind.
            EXPECT_FALSE(seen.AttachmentFileListed);
            // The folder is empty after the callback too, so the unnamed file leaves nothing
            // behind.
            EXPECT_EQ(DirEntries(dir), 0);
        }
    }
}

// The raising callback is called once, and the next reply still reaches its own callback on the
// same connection (Accepted stays 1).
TEST_F(RecvTest, ACallbackThatRaisesLeavesTheLinkReading)
{
    Connect("127.0.0.45");
    TSeen failing;
    const std::uint32_t seq1 = Request(failing, true);
    Receiver->Send(Frame::ResponseHeader(801004, seq1, 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return Calls(failing) == 1; }, 3000));
    TSeen next;
    const std::uint32_t seq2 = Request(next);
    Receiver->Send(Frame::ResponseHeader(801004, seq2, 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return Calls(next) == 1; }, 3000));
    EXPECT_EQ(Receiver->Accepted(), 1);
}

TEST_F(RecvTest, RequestsWithoutHandlerAreAnsweredUnknow)
{
    Connect("127.0.0.46");
    // Only the LOGIN frame has been written, so the byte counts in Exchange start from a settled
    // link.
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() == 1; }, 1000));
    EXPECT_EQ(Exchange(Frame::RequestHeader(801005, 7, 0, 0), 28), UnknowAnswer28);
    // An attachment is read and dropped; the answer is the same.
    EXPECT_EQ(Exchange(Cat(Frame::RequestHeader(801005, 7, 0, 3), Bytes{1, 2, 3}), 28), UnknowAnswer28);
    // Odd with the top bit set is a response: dropped, nothing answers it.
    const Bytes silent = Exchange(Frame::ResponseHeader(static_cast<std::int32_t>(0x80000001u), 4, 0, 0, 0), 1, 300);
    EXPECT_TRUE(silent.empty());
    EXPECT_EQ(Receiver->Accepted(), 1);
}

TEST_F(RecvTest, ABurstOfRequestsIsAnsweredWithoutWaitingOnTheSocket)
{
    Connect("127.0.0.49");
    Bytes burst;
    for (std::uint32_t seq = 0; seq < 200; ++seq)
        burst = Cat(burst, Frame::RequestHeader(801005, seq, 0, 0));
    // Lets the link settle so that bytes from connecting fall into before rather than into the
    // burst's count.
    PumpFor(100);
    const std::size_t before = Receiver->ByteCount();
    const auto start = std::chrono::steady_clock::now();
    Receiver->Send(burst);
    ASSERT_TRUE(WaitUntil([&] { return Receiver->ByteCount() >= before + 200 * 28; }, 10000));
    // Frames already buffered need no wait on the socket; a wait of a few ms for each of them
    // would take a second. The figure itself is measured in the bench.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    // Exactly 200 answers of 28 bytes each: no request was answered twice and none was lost.
    EXPECT_EQ(Receiver->ByteCount(), before + 200 * 28);
}

TEST_F(RecvTest, RegisteredHandlersAnswerWithTheirReplyFilesOrFailure)
{
    Connect("127.0.0.47");
    // Files of 3 and 5 bytes; the reply's FilesLen of 8 is their sizes added, and the bytes follow
    // in list order.
    const std::string a = TempRoot() + "/r3", b = TempRoot() + "/r5";
    std::ofstream(a, std::ios::binary) << "abc";
    std::ofstream(b, std::ios::binary) << "12345";

    std::mutex lock;
    std::string seenPhone;
    std::int64_t seenAttachmentPos = -1;
    Dm->RegisterHandler(801011, projection::LoginReq::descriptor(),
                        MakeRecvCallback([&](google::protobuf::Message* request, TStream* attachment,
                                             google::protobuf::Message** response, TStrings** files) {
                            std::lock_guard<std::mutex> g(lock);
                            // The cast holds because the handler was registered with the LoginReq
                            // descriptor.
                            seenPhone = static_cast<projection::LoginReq*>(request)->phone();
                            // The request carries 2 attachment bytes {9, 9}; the handler must get
                            // them as a stream at position 0.
                            seenAttachmentPos = attachment ? attachment->Position() : -1;
                            auto* res = new projection::LoginRes();
                            res->set_code(3);
                            *response = res;
                            *files = new TStringList{UTF8ToString(a), UTF8ToString(b)};
                        }));
    Dm->RegisterHandler(801013, projection::LoginReq::descriptor(),
                        MakeRecvCallback([](google::protobuf::Message*, TStream*, google::protobuf::Message** response,
                                            TStrings**) {
                            *response = new projection::LoginRes();  // stored, then not sent
                            throw TKivException(projection::PARAM, u"bad");
                        }));
    Dm->RegisterHandler(801015, projection::LoginReq::descriptor(),
                        MakeRecvCallback([](google::protobuf::Message*, TStream*, google::protobuf::Message**,
                                            TStrings**) { throw Exception(u"broken"); }));
    Dm->RegisterHandler(801017, projection::LoginReq::descriptor(),
                        MakeRecvCallback([](google::protobuf::Message*, TStream*, google::protobuf::Message**,
                                            TStrings**) {}));
    Dm->RegisterHandler(801019, projection::LoginReq::descriptor(),
                        MakeRecvCallback([](google::protobuf::Message*, TStream*, google::protobuf::Message** response,
                                            TStrings**) { *response = new projection::EmptyMessage(); }));
    Dm->RegisterHandler(801021, projection::LoginReq::descriptor(),
                        MakeRecvCallback([&](google::protobuf::Message*, TStream*, google::protobuf::Message**,
                                             TStrings** files) {
                            *files = new TStringList{UTF8ToString(TempRoot() + "/gone")};
                        }));
    const std::string fifo = TempRoot() + "/fifo";
    // A FIFO in the scratch folder, used below to check that a reply file that is not a regular
    // file is refused.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Dm->RegisterHandler(801023, projection::LoginReq::descriptor(),
                        MakeRecvCallback([&](google::protobuf::Message*, TStream*, google::protobuf::Message**,
                                             TStrings** files) { *files = new TStringList{UTF8ToString(fifo)}; }));
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() == 1; }, 1000));

    projection::LoginReq req;
    req.set_phone("555");
    req.set_key("k");
    const Bytes body = Encoded(req);
    projection::LoginRes three;
    three.set_code(3);
    const Bytes threeBody = Encoded(three);
    // The answer echoes Seq 21 and uses the request command plus one (801012), with result 0.
    Bytes expected = Frame::ResponseHeader(801012, 21, 0, static_cast<std::uint32_t>(threeBody.size()), 8);
    expected = Cat(Cat(expected, threeBody), Bytes{'a', 'b', 'c', '1', '2', '3', '4', '5'});
    Bytes request = Cat(Frame::RequestHeader(801011, 21, static_cast<std::uint32_t>(body.size()), 2), body);
    EXPECT_EQ(Exchange(Cat(request, Bytes{9, 9}), expected.size()), expected);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seenPhone, "555");
        EXPECT_EQ(seenAttachmentPos, 0);
    }

    // Builds the failure answer: command plus one, result CmdException, and an STCException body
    // naming the request command and the error type.
    auto failure = [](std::int32_t command, std::uint32_t seq, int type) {
        projection::STCException stc;
        stc.set_cmd(command);
        stc.set_type(static_cast<projection::ExceptionType>(type));
        const Bytes b = Encoded(stc);
        return Cat(Frame::ResponseHeader(command + 1, seq, Frame::CmdException, static_cast<std::uint32_t>(b.size()), 0),
                   b);
    };
    // A TKivException answers with its own type (PARAM); a plain Exception, as in 801015, answers
    // SYSTEM.
    const Bytes kiv = failure(801013, 22, projection::PARAM);
    EXPECT_EQ(Exchange(Frame::RequestHeader(801013, 22, 0, 0), kiv.size()), kiv);
    const Bytes sys = failure(801015, 23, projection::SYSTEM);
    EXPECT_EQ(Exchange(Frame::RequestHeader(801015, 23, 0, 0), sys.size()), sys);
    // A reply file that is gone would make FilesLen lie: answered as a failure instead.
    const Bytes gone = failure(801021, 26, projection::SYSTEM);
    EXPECT_EQ(Exchange(Frame::RequestHeader(801021, 26, 0, 0), gone.size()), gone);
    // Nor is a FIFO sent, whose open would wait for a writer (given one here, so that a failing
    // run still ends).
    const Bytes notRegular = failure(801023, 27, projection::SYSTEM);
    const Bytes fifoAnswer = Exchange(Frame::RequestHeader(801023, 27, 0, 0), notRegular.size());
    // Opened without blocking only after the answer is in, so if the link did open the FIFO it is
    // released and the test still ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    EXPECT_EQ(fifoAnswer, notRegular);
    // EmptyMessage encodes to no bytes, so the answer is a bare 20-byte header with reply command
    // 801020 and BodyLen 0.
    EXPECT_EQ(Exchange(Frame::RequestHeader(801019, 25, 0, 0), 20), Frame::ResponseHeader(801020, 25, 0, 0, 0));
    // A handler that leaves response unset sends nothing at all; the short wait only catches a
    // stray answer.
    EXPECT_TRUE(Exchange(Frame::RequestHeader(801017, 24, 0, 0), 1, 300).empty()) << "nothing to answer";
    EXPECT_EQ(Receiver->Accepted(), 1);
}

TEST_F(RecvTest, AReceiverStallingMidFrameDoesNotFreezeTheLink)
{
    Connect("127.0.0.48");
    TSeen seen;
    const std::uint32_t seq = Request(seen);
    // Half a header, then silence: the link must give up on it and come back.
    Receiver->Send(Bytes{0x00, 0x0C, 0x38, 0xEC, 0, 0, 0, static_cast<std::uint8_t>(seq)});
    // The long timeout leaves room for the link's own wait on a stalled frame before it closes the
    // connection.
    ASSERT_TRUE(WaitUntil([&] { return Receiver->PeerClosed(0); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return Receiver->Accepted() == 2; }, 5000));
    EXPECT_EQ(Calls(seen), 0);
}
