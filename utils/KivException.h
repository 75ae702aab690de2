// The exception through which handling a request from the receiver names its failure kind.
#pragma once

#include "SysUtils.h"

class TKivException : public Exception {
public:
    TKivException(int errorType, const UnicodeString& message) : Exception(message), ErrorType(errorType) {}

    int ErrorType;  // an ExceptionType value of the protocol
};
