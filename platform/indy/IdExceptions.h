// What the TCP client layer raises.
#pragma once

#include "SysUtils.h"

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
