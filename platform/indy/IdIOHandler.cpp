#include "IdIOHandler.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "IdSocketHandle.h"

namespace {

constexpr std::size_t WriteChunk = 256 * 1024;
constexpr std::size_t StreamChunk = 1024 * 1024;
// A memory stream grows by at most this much ahead of the bytes that arrived, so that a bogus
// count from the wire cannot make us allocate it all before anything came.
constexpr std::int64_t MemoryStreamStep = 8 * 1024 * 1024;
// How far CheckForDataOnSource reads ahead of the reader. Beyond it the bytes wait in the
// kernel, whose flow control holds back a peer that sends faster than we read.
constexpr std::size_t ReadAheadLimit = 1024 * 1024;

[[noreturn]] void RaiseClosedGracefully()
{
    throw EIdConnClosedGracefully(u"Connection closed gracefully");
}

[[noreturn]] void RaiseReadTimeout()
{
    throw EIdReadTimeout(u"Read timed out");
}

// Where ReadStream puts what it reads: straight into the storage of a memory stream that it
// appends to (no copy through a scratch buffer for the big transfers), else through a chunk
// buffer into the stream's WriteBuffer.
class TStreamSink {
public:
    explicit TStreamSink(TStream* AStream) : FStream(AStream), FMemory(dynamic_cast<TMemoryStream*>(AStream))
    {
        if (FMemory && FMemory->Position() != FMemory->Size())
            FMemory = nullptr;  // overwriting in the middle: the general way keeps the bytes after
        if (FMemory)
            FBase = FMemory->Position();
    }

    // Room for up to AWanted bytes.
    std::uint8_t* Reserve(std::int64_t AWanted, std::size_t& VRoom)
    {
        if (FMemory) {
            std::int64_t room = FMemory->Size() - FBase - FDone;
            if (room == 0) {
                FMemory->SetSize(FBase + FDone + std::min(AWanted, MemoryStreamStep));
                room = FMemory->Size() - FBase - FDone;
            }
            VRoom = static_cast<std::size_t>(std::min(room, AWanted));
            return static_cast<std::uint8_t*>(FMemory->Memory()) + FBase + FDone;
        }
        if (FChunk.empty())
            FChunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(AWanted, StreamChunk)));
        VRoom = static_cast<std::size_t>(std::min<std::int64_t>(AWanted, static_cast<std::int64_t>(FChunk.size())));
        return FChunk.data();
    }

    void Commit(std::size_t ACount)
    {
        if (!FMemory)
            FStream->WriteBuffer(FChunk.data(), static_cast<std::int64_t>(ACount));
        FDone += static_cast<std::int64_t>(ACount);
    }

    // Also after a failure: a memory stream keeps what arrived and loses the room made ahead.
    void Finish()
    {
        if (FMemory) {
            FMemory->SetSize(FBase + FDone);
            FMemory->SetPosition(FBase + FDone);
        }
    }

private:
    TStream* FStream;
    TMemoryStream* FMemory;
    std::int64_t FBase = 0;
    std::int64_t FDone = 0;
    std::vector<std::uint8_t> FChunk;
};

}  // namespace

TIdIOHandler::~TIdIOHandler() = default;

std::shared_ptr<TIdSocketHandle> TIdIOHandler::Current()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FOpen;
}

std::shared_ptr<TIdSocketHandle> TIdIOHandler::Pin()
{
    std::shared_ptr<TIdSocketHandle> handle = Current();
    if (!handle)
        throw EIdNotConnected(u"Not connected");
    return handle;
}

void TIdIOHandler::BeginConnect(const std::shared_ptr<TIdSocketHandle>& AHandle)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FShutdown)
        throw EIdNotConnected(u"Shut down");
    if (FOpen)
        throw EIdException(u"Already connected");
    if (FPending)
        throw EIdException(u"A connect is already in progress");
    FPending = AHandle;
}

bool TIdIOHandler::EndConnect(const std::shared_ptr<TIdSocketHandle>& AHandle, bool ASucceeded)
{
    std::lock_guard<std::mutex> lock(FLock);
    // A Disconnect meanwhile has taken it out of FPending and closed it.
    const bool stillWanted = FPending == AHandle && !AHandle->Closed();
    if (FPending == AHandle)
        FPending.reset();
    if (!ASucceeded || !stillWanted)
        return false;
    FOpen = AHandle;
    return true;
}

void TIdIOHandler::Detach(std::shared_ptr<TIdSocketHandle>& VOpen, std::shared_ptr<TIdSocketHandle>& VPending)
{
    std::lock_guard<std::mutex> lock(FLock);
    VOpen = std::move(FOpen);
    VPending = std::move(FPending);
    FOpen.reset();
    FPending.reset();
}

void TIdIOHandler::Shutdown()
{
    std::shared_ptr<TIdSocketHandle> open, pending;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FShutdown = true;
    }
    Detach(open, pending);
    if (pending)
        pending->Close();
    if (open)
        open->Close();
}

int TIdIOHandler::WaitTimeout() const
{
    const int timeout = ReadTimeout;
    return timeout > 0 ? timeout : -1;
}

int TIdIOHandler::WriteWait() const
{
    const int timeout = WriteTimeout;
    return timeout > 0 ? timeout : -1;
}

// Waits up to ATimeout ms for bytes and moves what came into the input buffer; false when
// nothing came in time.
bool TIdIOHandler::ReadFromSource(TIdSocketHandle& AHandle, int ATimeout)
{
    for (;;) {
        if (AHandle.PeerClosed)
            RaiseClosedGracefully();
        if (!AHandle.WaitFor(POLLIN, ATimeout))
            return false;
        const ssize_t n = AHandle.Receive(AHandle.Chunk.data(), AHandle.Chunk.size());
        if (n > 0) {
            AHandle.BufferAppend(AHandle.Chunk.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0)
            RaiseClosedGracefully();
    }
}

// The bytes stay in the input buffer until all ACount are there, so a time-out loses nothing.
void TIdIOHandler::ReadExact(TIdSocketHandle& AHandle, void* ABuffer, std::size_t ACount)
{
    while (AHandle.BufferSize() < ACount)
        if (!ReadFromSource(AHandle, WaitTimeout()))
            RaiseReadTimeout();
    AHandle.BufferExtract(ABuffer, ACount);
}

void TIdIOHandler::SendStream(TIdSocketHandle& AHandle, TStream* AStream, std::int64_t ACount)
{
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(ACount, WriteChunk)));
    while (ACount > 0) {
        const std::int64_t n = std::min<std::int64_t>(ACount, static_cast<std::int64_t>(chunk.size()));
        AStream->ReadBuffer(chunk.data(), n);
        AHandle.SendAll(chunk.data(), static_cast<std::size_t>(n), WriteWait());
        ACount -= n;
    }
}

void TIdIOHandler::Write(std::int32_t AValue, bool AConvert)
{
    const std::uint32_t raw = AConvert ? htonl(static_cast<std::uint32_t>(AValue)) : static_cast<std::uint32_t>(AValue);
    const auto handle = Pin();
    std::lock_guard<std::mutex> writing(handle->WriteLock);
    handle->SendAll(&raw, sizeof raw, WriteWait());
}

void TIdIOHandler::Write(TStream* AStream, std::int64_t ASize)
{
    if (!AStream)
        throw EIdException(u"Write: no stream");
    const auto handle = Pin();
    if (ASize == 0) {
        AStream->SetPosition(0);
        ASize = AStream->Size();
    } else if (ASize < 0) {
        ASize = std::max<std::int64_t>(0, AStream->Size() - AStream->Position());
    } else if (ASize > AStream->Size() - AStream->Position()) {
        // Found out halfway, it would leave the receiver with a torn frame.
        throw EIdException(u"Write: the stream holds fewer bytes than asked for");
    }
    std::lock_guard<std::mutex> writing(handle->WriteLock);
    SendStream(*handle, AStream, ASize);
}

std::int32_t TIdIOHandler::ReadInt32(bool AConvert)
{
    const auto handle = Pin();
    std::lock_guard<std::mutex> reading(handle->ReadLock);
    std::uint32_t raw;
    ReadExact(*handle, &raw, sizeof raw);
    return static_cast<std::int32_t>(AConvert ? ntohl(raw) : raw);
}

void TIdIOHandler::ReadStream(TStream* AStream, std::int64_t AByteCount)
{
    if (!AStream)
        throw EIdException(u"ReadStream: no stream");
    if (AByteCount < 0)
        throw EIdException(u"ReadStream: invalid byte count " + IntToStr(AByteCount));
    const auto handle = Pin();
    TIdSocketHandle& h = *handle;
    std::lock_guard<std::mutex> reading(h.ReadLock);
    TStreamSink sink(AStream);
    try {
        std::int64_t left = AByteCount;
        while (left > 0) {
            std::size_t room = 0;
            std::uint8_t* target = sink.Reserve(left, room);
            // What an earlier read or CheckForDataOnSource buffered comes first; after that the
            // socket fills the target directly.
            std::size_t n = h.BufferExtract(target, room);
            if (n == 0) {
                if (!h.WaitFor(POLLIN, WaitTimeout()))
                    RaiseReadTimeout();
                const ssize_t r = h.Receive(target, room);
                if (r < 0)
                    continue;
                if (r == 0)
                    RaiseClosedGracefully();
                n = static_cast<std::size_t>(r);
            }
            sink.Commit(n);
            left -= static_cast<std::int64_t>(n);
        }
    } catch (...) {
        sink.Finish();
        throw;
    }
    sink.Finish();
}

bool TIdIOHandler::CheckForDataOnSource(int ATimeout)
{
    const auto handle = Pin();
    std::lock_guard<std::mutex> reading(handle->ReadLock);
    if (handle->BufferSize() >= ReadAheadLimit)
        return false;
    try {
        return ReadFromSource(*handle, ATimeout < 0 ? -1 : ATimeout);
    } catch (const EIdConnClosedGracefully&) {
        // Bytes that came before the close are still to be read.
        if (handle->BufferSize() == 0)
            throw;
        return false;
    }
}

bool TIdIOHandler::InputBufferIsEmpty()
{
    return InputBufferSize() == 0;
}

int TIdIOHandler::InputBufferSize()
{
    const auto handle = Current();
    if (!handle)
        return 0;
    return static_cast<int>(std::min<std::size_t>(handle->BufferSize(), std::numeric_limits<int>::max()));
}

bool TIdIOHandler::Connected()
{
    const auto handle = Current();
    if (!handle || handle->Closed() || handle->Failed)
        return false;
    if (handle->BufferSize() > 0)
        return true;
    return !handle->PeerGone();
}
