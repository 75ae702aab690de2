// One TCP connection of the client, shared by every call that uses it.
//
// The descriptor lives exactly as long as this object, and every call holds the object for its
// duration: a thread still inside a call on an old connection can never touch a descriptor that
// was closed or that the system handed to a newer connection. Close() only shuts the connection
// down and wakes the waiters; the descriptor goes with the last holder.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class TIdSocketHandle {
public:
    TIdSocketHandle();  // a fresh non-blocking TCP socket; raises EIdSocketError
    ~TIdSocketHandle();
    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

    // Raises EIdSocketError (refused, unreachable...), EIdConnectTimeout after ATimeout ms, or
    // EIdNotConnected when Close() comes first.
    void ConnectTo(const sockaddr_in& AAddress, int ATimeout);
    void Close();  // idempotent, from any thread
    bool Closed() const { return FClosed.load(); }

    // Waits until the socket is ready for AEvents, up to ATimeout ms (negative: no limit).
    // false on time-out; raises EIdNotConnected once the connection is closed.
    bool WaitFor(short AEvents, int ATimeout);
    // One recv that never blocks: the byte count, 0 when the peer has closed, -1 when nothing is
    // there yet.
    ssize_t Receive(void* ABuffer, std::size_t ALength);
    // Raises EIdWriteTimeout when the peer takes nothing for ATimeout ms (negative: no limit).
    void SendAll(const void* AData, std::size_t ALength, int ATimeout);
    // Looks without consuming anything whether the peer has closed (or reset) the connection.
    bool PeerGone();

    std::size_t BufferSize();
    void BufferAppend(const void* AData, std::size_t ALength);
    std::size_t BufferExtract(void* ABuffer, std::size_t AMax);

    // A read or a write is one call from start to end even when it waits; these keep two
    // readers (or two writers) from mixing their bytes.
    std::mutex ReadLock;
    std::mutex WriteLock;
    std::vector<std::uint8_t> Chunk;  // recv scratch, used under ReadLock
    std::atomic<bool> PeerClosed{false};
    std::atomic<bool> Failed{false};

private:
    [[noreturn]] void RaiseSocketError(int AError, const char16_t* AWhat);

    int FSocket = -1;
    int FWake = -1;  // eventfd that Close() signals, polled beside the socket
    std::atomic<bool> FClosed{false};
    // The input buffer is looked at from other threads (Connected, InputBufferIsEmpty) while the
    // reader waits, so it has a lock of its own that nobody holds across a wait.
    std::mutex FBufferLock;
    std::vector<std::uint8_t> FBuffer;
    std::size_t FBufferStart = 0;
};
