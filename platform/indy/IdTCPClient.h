// TIdTCPClient: the TCP client of the receiver link, on POSIX sockets.
#pragma once

#include <memory>

#include "Classes.h"
#include "IdExceptions.h"
#include "IdIOHandler.h"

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
