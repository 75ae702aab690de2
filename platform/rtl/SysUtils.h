// Exceptions, file-system helpers, GUID text and encodings of the runtime library.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "UString.h"

class Exception : public std::exception {
public:
    explicit Exception(const UnicodeString& Msg);
    ~Exception() override;
    const char* what() const noexcept override { return FWhat.c_str(); }

    UnicodeString Message;

private:
    std::string FWhat;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};
class EAbort : public Exception {
public:
    using Exception::Exception;
};
class EThread : public Exception {
public:
    using Exception::Exception;
};
class EListError : public Exception {
public:
    using Exception::Exception;
};
class EOSError : public Exception {
public:
    using Exception::Exception;
};
class EInOutError : public Exception {
public:
    using Exception::Exception;
};
class EStreamError : public Exception {
public:
    using Exception::Exception;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFileStreamError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};
class EFOpenError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};
class EResNotFound : public Exception {
public:
    using Exception::Exception;
};

// Text of the last OS error (errno), for exception messages.
UnicodeString SysErrorMessage(int ErrorCode);

// Paths: '/' is the delimiter on this platform.
constexpr char16_t PathDelim = u'/';
bool FileExists(const UnicodeString& FileName);       // follows links; not a directory
bool DirectoryExists(const UnicodeString& Directory); // follows links
bool ForceDirectories(const UnicodeString& Dir);      // creates every missing level
bool DeleteFile(const UnicodeString& FileName);
UnicodeString IncludeTrailingPathDelimiter(const UnicodeString& S);

struct TGUID {
    std::uint32_t D1;
    std::uint16_t D2;
    std::uint16_t D3;
    std::uint8_t D4[8];
};
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
UnicodeString GUIDToString(const TGUID& Guid);

class TEncoding {
public:
    virtual ~TEncoding() = default;
    virtual TBytes GetBytes(const UnicodeString& S) const = 0;
    virtual UnicodeString GetString(const TBytes& Bytes) const = 0;
    UnicodeString GetString(const void* Data, std::size_t Count) const;

    static const TEncoding* UTF8;
};
