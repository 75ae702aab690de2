/*
 * Writes and reads the big-endian 32-bit words of the control connection's frames, and builds the
 * request and response headers from them word by word. The headers are filled in field order with
 * the signed values passed through as raw bits.
 */
#include "MainDmFrame.h"

namespace Frame {

void PutInt32(TBytes& Out, std::int32_t Value)
{
    // The cast keeps the bits, so the shifts below are defined for negative values too: -1 goes
    // out as FF FF FF FF, and 0x01020304 as 01 02 03 04.
    const auto v = static_cast<std::uint32_t>(Value);
    Out.push_back(static_cast<std::uint8_t>(v >> 24));
    Out.push_back(static_cast<std::uint8_t>(v >> 16));
    Out.push_back(static_cast<std::uint8_t>(v >> 8));
    Out.push_back(static_cast<std::uint8_t>(v));
}

std::int32_t GetInt32(const std::uint8_t* Data)
{
    // Data must point at four readable bytes. The result is the inverse of PutInt32: FF FF FF FF
    // comes back as -1.
    return static_cast<std::int32_t>((std::uint32_t(Data[0]) << 24) | (std::uint32_t(Data[1]) << 16) |
                                     (std::uint32_t(Data[2]) << 8) | std::uint32_t(Data[3]));
}

TBytes RequestHeader(std::int32_t Command, std::uint32_t Seq, std::uint32_t BodyLen, std::uint32_t FilesLen)
{
    TBytes out;
    out.reserve(RequestHeaderSize);
    PutInt32(out, Command);
    PutInt32(out, static_cast<std::int32_t>(Seq));
    PutInt32(out, static_cast<std::int32_t>(BodyLen));
    PutInt32(out, static_cast<std::int32_t>(FilesLen));
    return out;
}

// ResultCmd sits between Seq and the lengths, which is what makes a response header four bytes
// longer than a request header.
TBytes ResponseHeader(std::int32_t Command, std::uint32_t Seq, std::int32_t ResultCmd, std::uint32_t BodyLen,
                      std::uint32_t FilesLen)
{
    TBytes out;
    out.reserve(ResponseHeaderSize);
    PutInt32(out, Command);
    PutInt32(out, static_cast<std::int32_t>(Seq));
    PutInt32(out, ResultCmd);
    PutInt32(out, static_cast<std::int32_t>(BodyLen));
    PutInt32(out, static_cast<std::int32_t>(FilesLen));
    return out;
}

}  // namespace Frame
