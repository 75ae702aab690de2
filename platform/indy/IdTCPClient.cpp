/*
 * Connect turns Host and Port into an IPv4 address, creates a fresh socket handle and gives it to
 * the I/O handler as the pending connection before connecting, so that a Disconnect from another
 * thread can close it while it waits. EndConnect then either makes it the open connection or lets
 * it go. Disconnect takes both handles from the I/O handler and closes them. OnDisconnected fires
 * only for an open connection.
 */
#include "IdTCPClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "IdSocketHandle.h"

namespace {

constexpr int DefaultConnectTimeout = 20000;  // ms; what the system would wait is minutes

sockaddr_in ResolveHost(const UnicodeString& AHost, int APort)
{
    if (APort <= 0 || APort > 65535)
        throw EIdException(u"Invalid port " + IntToStr(APort));
    const std::string host = UTF8Encode(AHost);
    if (host.empty())
        throw EIdHostNotFound(0, u"No host to connect to");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    // inet_pton returns 1 only for a full dotted quad, so such text never reaches the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1)
        return address;
    // Text of digits and dots is a mistyped address, never a name worth asking the resolver
    // (which would also take "1.2.3" for 1.2.0.3).
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        throw EIdHostNotFound(0, u"Invalid IPv4 address \"" + AHost + u"\"");

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        // errno carries the cause only when getaddrinfo reports EAI_SYSTEM; otherwise the code is
        // 0.
        const int err = rc == EAI_SYSTEM ? errno : 0;
        throw EIdHostNotFound(err, u"Cannot resolve host \"" + AHost + u"\": " + UTF8ToString(::gai_strerror(rc)));
    }
    // Only the first result is used, and with AF_INET in the hints its address is a sockaddr_in.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

}  // namespace

TIdTCPClient::TIdTCPClient(TComponent* AOwner) : TComponent(AOwner), FIOHandler(new TIdIOHandler()) {}

TIdTCPClient::~TIdTCPClient()
{
    FIOHandler->Shutdown();
}

void TIdTCPClient::Connect()
{
    const sockaddr_in address = ResolveHost(Host, Port);
    const auto handle = std::make_shared<TIdSocketHandle>();
    FIOHandler->BeginConnect(handle);
    try {
        // A ConnectTimeout of 0 or -5 waits 20000 ms; 3000 waits 3000 ms.
        handle->ConnectTo(address, ConnectTimeout > 0 ? ConnectTimeout : DefaultConnectTimeout);
    } catch (...) {
        // The handler must drop the pending handle before the error leaves.
        FIOHandler->EndConnect(handle, false);
        throw;
    }
    // False when a Disconnect came after ConnectTo had succeeded.
    if (!FIOHandler->EndConnect(handle, true))
        throw EIdNotConnected(u"Connect interrupted by Disconnect");
    FIOHandler->ReadTimeout = ReadTimeout;
    FIOHandler->WriteTimeout = WriteTimeout;
    if (OnConnected)
        OnConnected(this);
}

void TIdTCPClient::Disconnect()
{
    Disconnect(true);
}

void TIdTCPClient::Disconnect(bool /*ANotifyPeer*/)
{
    std::shared_ptr<TIdSocketHandle> open, pending;
    FIOHandler->Detach(open, pending);
    // Closing the pending handle wakes its ConnectTo, which then raises EIdNotConnected.
    if (pending)
        pending->Close();
    if (!open)
        return;
    open->Close();
    // This reference goes before the event; the descriptor closes with its last holder.
    open.reset();
    if (OnDisconnected)
        OnDisconnected(this);
}

bool TIdTCPClient::Connected()
{
    return FIOHandler->Connected();
}
