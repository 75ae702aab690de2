// Exceptions, file-system helpers, GUID text and encodings of the runtime library.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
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

// For exception classes declared elsewhere in one line; it expands to the inheriting form.
#define LUMORA_EXCEPTION_CLASS(Name, Base) \
    class Name : public Base {             \
    public:                                \
        using Base::Base;                  \
    }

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

UnicodeString IntToStr(int Value);
UnicodeString IntToStr(std::int64_t Value);
// Decimal only, optional sign, nothing around it; anything else raises EConvertError.
int StrToInt(const UnicodeString& S);

// One argument of Format, like the runtime's open array element.
struct TVarRec {
    enum Kind { vtInteger, vtInt64, vtUInt64, vtString, vtFloat, vtPointer };
    Kind VType;
    std::int64_t VInt = 0;
    std::uint64_t VUInt = 0;
    double VFloat = 0;
    const void* VPointer = nullptr;
    UnicodeString VString;

    TVarRec(int v) : VType(vtInteger), VInt(v) {}
    TVarRec(unsigned v) : VType(vtUInt64), VUInt(v) {}
    TVarRec(long v) : VType(vtInt64), VInt(v) {}
    TVarRec(long long v) : VType(vtInt64), VInt(v) {}
    TVarRec(unsigned long v) : VType(vtUInt64), VUInt(v) {}
    TVarRec(unsigned long long v) : VType(vtUInt64), VUInt(v) {}
    TVarRec(double v) : VType(vtFloat), VFloat(v) {}
    TVarRec(const char16_t* v) : VType(vtString), VString(v ? v : u"") {}
    TVarRec(const UnicodeString& v) : VType(vtString), VString(v) {}
    TVarRec(const std::u16string& v) : VType(vtString), VString(v) {}
    TVarRec(const void* v) : VType(vtPointer), VPointer(v) {}
};

// %d %u %x %X %s %p %f %%, with optional '-', '0' and width. A directive that does not fit its
// argument, or a missing argument, raises EConvertError as the runtime's Format does.
UnicodeString Format(const UnicodeString& Fmt, const TVarRec* Args, int ArgsHigh);
UnicodeString Format(const UnicodeString& Fmt, std::initializer_list<TVarRec> Args);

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
