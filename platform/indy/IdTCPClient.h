// TIdTCPClient and its I/O handler: the TCP client of the receiver link, on POSIX sockets.
//
// Threads: one thread may read (CheckForDataOnSource, ReadInt32, ReadStream, ReadBytes) while
// another writes (Write, WriteFile) and a third connects or disconnects. Each call works on the
// connection that was open when it started: a Disconnect wakes it and it raises, and it never
// touches the socket of a connection opened after it began.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Classes.h"
#include "SysUtils.h"
#include "UString.h"

class EIdException : public Exception {
public:
    using Exception::Exception;
};

// A failed socket call; LastError is its errno (0 when the failure has none, e.g. a name that
// the resolver does not know).
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int AError, const UnicodeString& Msg) : EIdException(Msg), LastError(AError) {}
    int LastError;
};

class EIdHostNotFound : public EIdSocketError {
public:
    using EIdSocketError::EIdSocketError;
};

class EIdConnClosedGracefully : public EIdException {  // the peer closed the connection
public:
    using EIdException::EIdException;
};
class EIdConnectTimeout : public EIdException {
public:
    using EIdException::EIdException;
};
class EIdReadTimeout : public EIdException {
public:
    using EIdException::EIdException;
};
class EIdWriteTimeout : public EIdException {  // the connection is torn: drop it
public:
    using EIdException::EIdException;
};
class EIdNotConnected : public EIdException {  // no connection, or it was disconnected
public:
    using EIdException::EIdException;
};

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
    // ASize > 0: that many bytes from its position. AWriteByteCount puts the count first as a
    // 4-byte network-order integer.
    void Write(TStream* AStream, std::int64_t ASize = 0, bool AWriteByteCount = false);
    void Write(const TBytes& ABuffer);
    // Sends the file's raw contents and returns their size; raises if it cannot be opened or
    // read. AEnableTransferFile changes nothing here.
    std::int64_t WriteFile(const UnicodeString& AFile, bool AEnableTransferFile = false);

    std::int32_t ReadInt32(bool AConvert = true);  // signed, network order when AConvert
    // Appends exactly AByteCount bytes at the stream's position. AByteCount -1 reads the count
    // first, as a 4-byte network-order integer. AReadUntilDisconnect reads until the peer closes
    // the connection and ignores AByteCount.
    void ReadStream(TStream* AStream, std::int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
    // AByteCount > 0: exactly that many; < 0: whatever arrives first (at least one byte).
    void ReadBytes(TBytes& VBuffer, int AByteCount, bool AAppend = true);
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

class TIdTCPClient : public TComponent {
public:
    explicit TIdTCPClient(TComponent* AOwner);
    // Closes an open connection without firing OnDisconnected: whoever handles the event may
    // already be on its way out. Threads still using the client must be joined before.
    ~TIdTCPClient() override;

    UnicodeString Host;  // IPv4 address or host name
    int Port = 0;
    int ConnectTimeout = 0;  // ms; 0 or negative: 20 s
    int ReadTimeout = -1;    // ms; copied into IOHandler()->ReadTimeout by Connect
    int WriteTimeout = -1;   // ms; copied into IOHandler()->WriteTimeout by Connect

    TNotifyEvent OnConnected;     // inside Connect, on its thread, once Connected() is true
    TNotifyEvent OnDisconnected;  // inside Disconnect, only when it closed an open connection

    // Raises on failure (refused, unreachable, unknown host, time-out, a Disconnect meanwhile)
    // and when a connection is already open or being opened. What OnConnected raises comes out
    // of Connect with the connection left open.
    void Connect();
    void Disconnect();
    // ANotifyPeer has nothing extra to send on a plain TCP connection.
    void Disconnect(bool ANotifyPeer);
    bool Connected();
    TIdIOHandler* IOHandler() { return FIOHandler.get(); }

private:
    std::unique_ptr<TIdIOHandler> FIOHandler;
};
