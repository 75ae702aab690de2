// The I/O handler of a TIdTCPClient: reads and writes on its connection.
//
// Threads: one thread may read (CheckForDataOnSource, ReadInt32, ReadStream) while
// another writes (Write) and a third connects or disconnects. Each call works on the connection
// that was open when it started: a Disconnect wakes it and it raises, and it never touches the
// socket of a connection opened after it began.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Classes.h"
#include "IdExceptions.h"

class TIdSocketHandle;
class TIdTCPClient;

class TIdIOHandler {
public:
    ~TIdIOHandler();
    TIdIOHandler(const TIdIOHandler&) = delete;
    TIdIOHandler& operator=(const TIdIOHandler&) = delete;

    // Each Write call reaches the wire whole: writes from different threads do not interleave.
    void Write(std::int32_t AValue, bool AConvert = true);  // 4 bytes, network order when AConvert
    // ASize 0: the whole stream from its start; ASize < 0: from its position to its end;
    // ASize > 0: that many bytes from its position.
    void Write(TStream* AStream, std::int64_t ASize = 0);

    std::int32_t ReadInt32(bool AConvert = true);  // signed, network order when AConvert
    // Appends exactly AByteCount bytes at the stream's position.
    void ReadStream(TStream* AStream, std::int64_t AByteCount);
    // Waits up to ATimeout ms (negative: until something happens) and moves whatever arrived
    // into the input buffer; true if it buffered something. Raises EIdConnClosedGracefully once
    // the peer has closed and the input buffer is empty. Reads nothing while 1 MiB is buffered.
    bool CheckForDataOnSource(int ATimeout = 0);
    bool InputBufferIsEmpty();
    int InputBufferSize();
    // Open, and not closed by the peer with everything it sent already read.
    bool Connected();
    // For good, from any thread: closes the connection, and one being opened, without an event;
    // every call blocked on them raises EIdNotConnected, and so does every Connect from now on.
    void Shutdown();

    // ms that a read waits for bytes without any arriving before it raises EIdReadTimeout;
    // 0 or negative waits forever. Connect sets it from the client's ReadTimeout.
    std::atomic<int> ReadTimeout{-1};
    // The same for a write that the peer takes no bytes of (EIdWriteTimeout). A write cut short
    // leaves part of it on the wire, so the connection counts as failed afterwards.
    std::atomic<int> WriteTimeout{-1};

private:
    friend class TIdTCPClient;
    TIdIOHandler() = default;

    std::shared_ptr<TIdSocketHandle> Current();
    std::shared_ptr<TIdSocketHandle> Pin();
    void BeginConnect(const std::shared_ptr<TIdSocketHandle>& AHandle);
    bool EndConnect(const std::shared_ptr<TIdSocketHandle>& AHandle, bool ASucceeded);
    void Detach(std::shared_ptr<TIdSocketHandle>& VOpen, std::shared_ptr<TIdSocketHandle>& VPending);

    int WaitTimeout() const;
    int WriteWait() const;
    bool ReadFromSource(TIdSocketHandle& AHandle, int ATimeout);
    void ReadExact(TIdSocketHandle& AHandle, void* ABuffer, std::size_t ACount);
    void SendStream(TIdSocketHandle& AHandle, TStream* AStream, std::int64_t ACount);

    std::mutex FLock;
    std::shared_ptr<TIdSocketHandle> FOpen;     // the connection that reads and writes use
    std::shared_ptr<TIdSocketHandle> FPending;  // a Connect still waiting, so Disconnect can stop it
    bool FShutdown = false;
};
