// The protocol as bytes: the generated messages, the frame headers around them, and the rules a
// reader applies to a received header.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MainDmFrame.h"
#include "Projection.pb.h"

namespace {

using projection::EmptyMessage;
using projection::LoginReq;
using projection::LoginRes;
using projection::STCException;

// Renders bytes as upper-case two-digit hex separated by single spaces, so expected wire bytes can
// be written readably; for example the bytes 0x0A, 0xFF become "0A FF", and an empty input gives
// an empty string.
std::string Hex(const std::string& Bytes)
{
    std::string out;
    // Four chars hold the longest piece, " %02X": a space, two digits and the terminating NUL.
    char buf[4];
    for (unsigned char b : Bytes) {
        // The leading space is added only once out holds something, so there is no separator
        // before the first byte or after the last.
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
        out += buf;
    }
    return out;
}

// Copies the frame bytes into a std::string so that frames and serialized messages are compared
// through the same text form.
std::string Hex(const TBytes& Bytes) { return Hex(std::string(Bytes.begin(), Bytes.end())); }

// Inverse of Hex: reads two hex digits every three characters, stepping over the single space
// between them; text in any other layout makes std::stoi throw or misreads bytes, and empty text
// gives an empty string.
std::string FromHex(const std::string& Text)
{
    std::string out;
    // For "0A FF" the loop visits i = 0 and i = 3; at the last byte substr(i, 2) ends exactly at
    // the end of the text.
    for (size_t i = 0; i < Text.size(); i += 3)
        out += static_cast<char>(std::stoi(Text.substr(i, 2), nullptr, 16));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(MessageTest, STCExceptionKnownBytesBothWays)
{
    const struct {
        std::int32_t Cmd;
        projection::ExceptionType Type;
        std::vector<std::string> Params;
        std::string Hex;
    } cases[] = {
        {801003, projection::UNKNOW, {}, "08 EB F1 30 10 90 BF 05"},
        {801001, projection::SYSTEM, {}, "08 E9 F1 30 10 91 BF 05"},
        {801003, projection::UNKNOW, {"abc"}, "08 EB F1 30 10 90 BF 05 1A 03 61 62 63"},
        {801003, projection::UNKNOW, {"失败", ""}, "08 EB F1 30 10 90 BF 05 1A 06 E5 A4 B1 E8 B4 A5 1A 00"},
    };
    // Each case is checked both ways: the message built from fields must serialize to the listed
    // bytes, and those bytes must parse back to the same fields.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hex);
        STCException out;
        out.set_cmd(c.Cmd);
        out.set_type(c.Type);
        for (const auto& p : c.Params)
            out.add_params(p);
        // IsInitialized is checked first because SerializeAsString requires every required field
        // to be set.
        ASSERT_TRUE(out.IsInitialized());
        EXPECT_EQ(Hex(out.SerializeAsString()), c.Hex);

        const std::string bytes = FromHex(c.Hex);
        STCException in;
        ASSERT_TRUE(in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_TRUE(in.IsInitialized());
        EXPECT_EQ(in.cmd(), c.Cmd);
        EXPECT_EQ(in.type(), c.Type);
        // ASSERT rather than EXPECT, so a wrong count stops the case before params(i) indexes past
        // the parsed list.
        ASSERT_EQ(in.params_size(), static_cast<int>(c.Params.size()));
        for (size_t i = 0; i < c.Params.size(); ++i)
            EXPECT_EQ(in.params(static_cast<int>(i)), c.Params[i]);
        // No unknown fields means the schema recognized every byte that was read.
        EXPECT_EQ(in.unknown_fields().field_count(), 0);
    }
}

TEST(MessageTest, NegativeCmdIsATenByteVarint)
{
    // A negative int32 is written as its 64-bit sign extension, which takes ten varint bytes; with
    // the one-byte tag the message is 11 bytes. The Partial calls are needed because type stays
    // unset, so the message is not initialized.
    STCException m;
    m.set_cmd(-1);
    const std::string bytes = m.SerializePartialAsString();
    EXPECT_EQ(bytes.size(), 11u);
    EXPECT_EQ(Hex(bytes), "08 FF FF FF FF FF FF FF FF FF 01");
    STCException back;
    EXPECT_TRUE(back.ParsePartialFromString(bytes));
    EXPECT_EQ(back.cmd(), -1);
}

TEST(MessageTest, UnknownExceptionTypeIsKeptAsAnUnknownField)
{
    const std::string bytes = FromHex("08 EB F1 30 10 97 BF 05");  // type 90007: not one we know
    STCException m;
    // The parse reports failure, yet the fields it could read stay filled in, which the following
    // checks rely on.
    EXPECT_FALSE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(m.cmd(), 801003);
    // The enum value is not one the schema knows, so type is not set and the value is kept among
    // the unknown fields instead, leaving a required field missing.
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(m.type(), projection::UNKNOW) << "an unset type reads as the first value";
    EXPECT_FALSE(m.IsInitialized());

    const google::protobuf::UnknownFieldSet& unknown = m.unknown_fields();
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 2);
    ASSERT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown.field(0).varint(), 90007u);

    std::string again;
    // SerializePartialToString is needed because the message is not initialized; the unknown field
    // is written back so the output equals the input.
    ASSERT_TRUE(m.SerializePartialToString(&again));
    EXPECT_EQ(Hex(again), Hex(bytes)) << "the unknown value goes out again unchanged";
}

TEST(MessageTest, RequiredFieldsDecideWhetherAParseSucceeds)
{
    LoginRes zero;
    // An explicitly sent zero still counts as present, so a required field set to 0 passes.
    const std::string zeroCode = FromHex("08 00");
    EXPECT_TRUE(zero.ParseFromArray(zeroCode.data(), static_cast<int>(zeroCode.size())));
    EXPECT_TRUE(zero.has_code());
    EXPECT_EQ(zero.code(), 0);

    LoginRes empty;
    // Empty input leaves the required code unset, so the parse fails.
    EXPECT_FALSE(empty.ParseFromArray("", 0));
    EXPECT_FALSE(empty.has_code());

    LoginReq req;
    // With nothing set nothing is serialized, but the unset required fields make the message
    // uninitialized.
    EXPECT_EQ(req.ByteSizeLong(), 0u);
    EXPECT_FALSE(req.IsInitialized());
    req.set_phone("13800000000");
    EXPECT_FALSE(req.IsInitialized()) << "key is required too";
    req.set_key("k");
    EXPECT_TRUE(req.IsInitialized()) << "nickname is optional";

    // A message with no fields is initialized even when empty, so an empty body parses
    // successfully.
    EmptyMessage nothing;
    EXPECT_EQ(nothing.ByteSizeLong(), 0u);
    EXPECT_TRUE(nothing.IsInitialized());
    EXPECT_TRUE(nothing.ParseFromArray("", 0));
}

TEST(MessageTest, FailedParsesPrintNothing)
{
    // stderr is captured around three failing parses so that the test can require that none of
    // them wrote anything.
    testing::internal::CaptureStderr();
    LoginRes res;
    const bool resOk = res.ParseFromArray("", 0);
    LoginReq req;
    const std::string nickOnly = FromHex("0A 01 61");
    const bool reqOk = req.ParseFromArray(nickOnly.data(), static_cast<int>(nickOnly.size()));
    STCException ex;
    const std::string unknownType = FromHex("08 EB F1 30 10 97 BF 05");
    const bool exOk = ex.ParseFromString(unknownType);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(resOk);
    EXPECT_FALSE(reqOk);
    EXPECT_FALSE(exOk);
    EXPECT_EQ(printed, "");
}

TEST(MessageTest, GeneratedFactoryMakesTheConcreteClass)
{
    // Looks up the shared prototype for LoginRes and makes a fresh instance from it, as code does
    // that knows a type only by its descriptor.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(LoginRes::descriptor());
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<google::protobuf::Message> made(prototype->New());
    // New() on the prototype must yield the generated class, not a generic message, for this cast
    // to succeed.
    auto* res = dynamic_cast<LoginRes*>(made.get());
    ASSERT_NE(res, nullptr);
    // Parsing through the base-class pointer fills the same object that the cast pointer sees.
    ASSERT_TRUE(made->ParseFromString(FromHex("08 05")));
    EXPECT_EQ(res->code(), 5);

    // Found by name as well, as a reader that knows only the type name would find it.
    const google::protobuf::Descriptor* byName =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("projection.STCException");
    // The full name includes the package, and the pool must return the very descriptor object that
    // the generated class reports.
    ASSERT_EQ(byName, STCException::descriptor());
    std::unique_ptr<google::protobuf::Message> ex(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(byName)->New());
    EXPECT_NE(dynamic_cast<STCException*>(ex.get()), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(FrameTest, CommandNumbersAgreeWithTheSchema)
{
    // Each Frame constant must equal its schema enum value, so a change on either side fails here.
    EXPECT_EQ(Frame::CmdHeartBeat, projection::HEART_BEAT);
    EXPECT_EQ(Frame::CmdException, projection::EXCEPTION);
    EXPECT_EQ(Frame::CmdLogin, projection::LOGIN);
    EXPECT_EQ(Frame::ExceptionUnknow, projection::UNKNOW);
    EXPECT_EQ(Frame::ExceptionSystem, projection::SYSTEM);
}

TEST(FrameTest, FirstLoginRequest)
{
    LoginReq req;  // the first login carries no fields
    const std::string body = req.SerializePartialAsString();
    // The header is built for the body's length, here zero, and the body is appended after it;
    // with no body the frame is just the 16-byte request header.
    TBytes frame = Frame::RequestHeader(Frame::CmdLogin, 0, static_cast<std::uint32_t>(body.size()), 0);
    frame.insert(frame.end(), body.begin(), body.end());
    EXPECT_EQ(Hex(frame), "00 0C 38 E9 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(FrameTest, HeartBeatRequest)
{
    EmptyMessage beat;
    const std::string body = beat.SerializeAsString();
    // Same layout as the login request; the second argument, here 1, appears as the header's
    // second word.
    TBytes frame = Frame::RequestHeader(Frame::CmdHeartBeat, 1, static_cast<std::uint32_t>(body.size()), 0);
    frame.insert(frame.end(), body.begin(), body.end());
    EXPECT_EQ(Hex(frame), "00 01 86 A0 00 00 00 01 00 00 00 00 00 00 00 00");
}

TEST(FrameTest, ExceptionAnswerToARequest)
{
    // The answer to command 801005 with Seq 7, when handling it failed for an unknown reason.
    const std::int32_t command = projection::RTSP_SUCC;
    STCException ex;
    ex.set_cmd(command);
    ex.set_type(projection::UNKNOW);
    const std::string body = ex.SerializeAsString();
    TBytes frame =
        Frame::ResponseHeader(command + 1, 7, Frame::CmdException, static_cast<std::uint32_t>(body.size()), 0);
    // A response header is 20 bytes, one word longer than a request header; with the 8-byte body
    // the frame is 28 bytes.
    EXPECT_EQ(frame.size(), static_cast<size_t>(Frame::ResponseHeaderSize));
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_EQ(frame.size(), 28u);
    EXPECT_EQ(Hex(frame), "00 0C 38 EE 00 00 00 07 00 01 8A 88 00 00 00 08 00 00 00 00 08 ED F1 30 10 90 BF 05");

    // Taken apart again, as the receiver reads it.
    EXPECT_EQ(Frame::GetInt32(&frame[0]), 801006);
    // Header words in order: answered command, sequence 7, body command, body length 8, and a last
    // length word of 0.
    EXPECT_EQ(Frame::GetInt32(&frame[4]), 7);
    EXPECT_EQ(Frame::GetInt32(&frame[8]), Frame::CmdException);
    EXPECT_EQ(Frame::GetInt32(&frame[12]), 8);
    EXPECT_EQ(Frame::GetInt32(&frame[16]), 0);
    STCException back;
    // The body starts right after the 20-byte header and runs for the body length read from the
    // fourth word.
    ASSERT_TRUE(back.ParseFromArray(&frame[20], 8));
    EXPECT_EQ(back.cmd(), 801005);
}

TEST(FrameTest, HeaderWordsAreBigEndianTwosComplement)
{
    // Extreme values show that each word is written big-endian and that signed and unsigned inputs
    // share one 32-bit pattern: INT32_MIN and 0x80000000 produce the same bytes.
    const TBytes header = Frame::RequestHeader(INT32_MIN, 0xFFFFFFFFu, 0x01020304u, 0x80000000u);
    ASSERT_EQ(header.size(), static_cast<size_t>(Frame::RequestHeaderSize));
    EXPECT_EQ(Hex(header), "80 00 00 00 FF FF FF FF 01 02 03 04 80 00 00 00");
    EXPECT_EQ(Frame::GetInt32(&header[0]), INT32_MIN);
    // GetInt32 reads back as signed, so the bytes of 0xFFFFFFFF return -1.
    EXPECT_EQ(Frame::GetInt32(&header[4]), -1);
    EXPECT_EQ(Frame::GetInt32(&header[8]), 0x01020304);
}

TEST(FrameTest, ClassifyCommandAndLengthsAccepted)
{
    using K = Frame::TFrameKind;
    const struct {
        const char* Name;
        std::int32_t Command;
        std::int32_t BodyLen;
        std::int32_t FilesLen;
        K Kind;
        bool Accepted;
    } cases[] = {
        {"heartbeat", 100000, 0, 0, K::HeartBeat, true},
        {"odd is a request", 100001, 0, 0, K::Request, true},
        {"even is a response", 100002, 0, 0, K::Response, true},
        {"login request", 801001, 0, 0, K::Request, true},
        {"zero", 0, 0, 0, K::Response, true},
        {"2147483649: odd with the top bit set", static_cast<std::int32_t>(2147483649u), 0, 0, K::Response, true},
        {"INT32_MIN + 1", INT32_MIN + 1, 0, 0, K::Response, true},
        {"-1", -1, 0, 0, K::Response, true},
        {"largest body", 100001, 1048576, 0, K::Request, true},
        {"body one too long", 100001, 1048577, 0, K::Request, false},
        {"body 4294967295", 100001, static_cast<std::int32_t>(4294967295u), 0, K::Request, false},
        {"largest attachments", 100002, 0, 104857600, K::Response, true},
        {"attachments one too long", 100002, 0, 104857601, K::Response, false},
        {"attachments with the top bit set", 100002, 0, INT32_MIN, K::Response, false},
        {"both at their largest", 100001, 1048576, 104857600, K::Request, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // As the cases show, 100000 is a heartbeat, positive odd numbers are requests, and
        // everything else, including zero and any value with the top bit set, is a response;
        // 2147483649 is odd but reads as a negative int32, so it is a response.
        EXPECT_EQ(Frame::ClassifyCommand(c.Command), c.Kind);
        // Body length may be at most 1048576 and attachments at most 104857600, both inclusive;
        // lengths with the top bit set are negative as int32 and are rejected, as 4294967295
        // becomes -1.
        EXPECT_EQ(Frame::LengthsAccepted(c.BodyLen, c.FilesLen), c.Accepted);
    }
}

TEST(FrameTest, AddFileSizeWrapsModulo2To32)
{
    const struct {
        std::uint32_t FilesLen;
        std::int64_t FileSize;
        std::uint32_t Expected;
    } cases[] = {
        {3, 5, 8},
        {0xFFFFFFFFu, 2, 1},
        {0, 5000000000LL, 705032704u},   // 5,000,000,000 - 2^32
        {100, 5000000000LL, 705032804u},
        {0, 0x100000000LL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.FilesLen << " + " << c.FileSize);
        // The sum is taken modulo 2^32: for 100 + 5000000000, subtracting 4294967296 leaves
        // 705032804.
        EXPECT_EQ(Frame::AddFileSize(c.FilesLen, c.FileSize), c.Expected);
    }
}

}  // namespace
