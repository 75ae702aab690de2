// The frames of the control connection with the receiver: layouts, the command numbers the link
// writes, how a received frame is told apart and the lengths a reader accepts.
#pragma once

#include <cstdint>

#include "UString.h"

namespace Frame {

// Command numbers and failure kinds written as plain integers.
constexpr std::int32_t CmdHeartBeat = 100000;
constexpr std::int32_t CmdException = 101000;  // a response's ResultCmd: the body is an STCException
constexpr std::int32_t CmdLogin = 801001;
constexpr std::int32_t ExceptionUnknow = 90000;
constexpr std::int32_t ExceptionSystem = 90001;

constexpr int RequestHeaderSize = 16;   // Command, Seq, BodyLen, FilesLen
constexpr int ResponseHeaderSize = 20;  // Command, Seq, ResultCmd, BodyLen, FilesLen
constexpr int HeartBeatReadSize = 20;   // a received heartbeat has the response layout, no body

// Largest lengths a reader accepts; beyond them the header cannot be trusted.
constexpr std::uint32_t MaxBodyLen = 1048576;
constexpr std::uint32_t MaxFilesLen = 104857600;
// Most attachment bytes one frame can carry: FilesLen has 32 bits.
constexpr std::int64_t MaxFilesTotal = 0xFFFFFFFF;
// From this size on, a received attachment goes to a file instead of memory.
constexpr std::uint32_t FileAttachmentThreshold = 10485760;

enum class TFrameKind { HeartBeat, Request, Response };

// Only positive odd commands are requests: an odd value with the top bit set is a response.
inline TFrameKind ClassifyCommand(std::int32_t Command)
{
    if (Command == CmdHeartBeat)
        return TFrameKind::HeartBeat;
    return Command % 2 == 1 ? TFrameKind::Request : TFrameKind::Response;
}

// Lengths are compared unsigned, so a value with the top bit set is too large, not negative.
inline bool LengthsAccepted(std::int32_t BodyLen, std::int32_t FilesLen)
{
    return static_cast<std::uint32_t>(BodyLen) <= MaxBodyLen && static_cast<std::uint32_t>(FilesLen) <= MaxFilesLen;
}

// Attachment sizes are summed by their low 32 bits, wrapping, as FilesLen carries them.
inline std::uint32_t AddFileSize(std::uint32_t FilesLen, std::int64_t FileSize)
{
    return FilesLen + static_cast<std::uint32_t>(static_cast<std::uint64_t>(FileSize));
}

// Big-endian 32-bit words, for building and taking apart frames held in memory.
void PutInt32(TBytes& Out, std::int32_t Value);
std::int32_t GetInt32(const std::uint8_t* Data);

TBytes RequestHeader(std::int32_t Command, std::uint32_t Seq, std::uint32_t BodyLen, std::uint32_t FilesLen);
TBytes ResponseHeader(std::int32_t Command, std::uint32_t Seq, std::int32_t ResultCmd, std::uint32_t BodyLen,
                      std::uint32_t FilesLen);

}  // namespace Frame
