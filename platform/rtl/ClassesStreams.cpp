// Streams: memory, string, handle and file.
#include "Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Learns the size by seeking: it notes the current position, seeks to the end to read the length,
// then seeks back, so the position is unchanged afterwards at the cost of three Seek calls.
std::int64_t TStream::Size()
{
    const std::int64_t pos = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

// Read may deliver fewer bytes than asked, so this loops until all Count bytes are in; a Read
// returning 0 or less (end of data or a failed read) throws, so the caller gets every byte or an
// exception. A Count of zero or less reads nothing.
void TStream::ReadBuffer(void* Buffer, std::int64_t Count)
{
    auto* p = static_cast<std::uint8_t*>(Buffer);
    while (Count > 0) {
        const std::int64_t n = Read(p, Count);
        if (n <= 0)
            throw EReadError(u"Stream read error");
        p += n;
        Count -= n;
    }
}

// Same contract as ReadBuffer: loops over short writes, and a Write returning 0 or less throws.
void TStream::WriteBuffer(const void* Buffer, std::int64_t Count)
{
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    while (Count > 0) {
        const std::int64_t n = Write(p, Count);
        if (n <= 0)
            throw EWriteError(u"Stream write error");
        p += n;
        Count -= n;
    }
}

// Count 0 means the whole source from its start. Chunks are at most 1 << 20 bytes, e.g. Count
// 3000000 copies 1048576, 1048576, then 902848 bytes. A source shorter than Count throws through
// ReadBuffer.
std::int64_t TStream::CopyFrom(TStream* Source, std::int64_t Count)
{
    if (Count == 0) {
        Source->SetPosition(0);
        Count = Source->Size();
    }
    std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::int64_t>(Count, 1 << 20)));
    std::int64_t left = Count;
    while (left > 0) {
        const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()));
        Source->ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return Count;
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count)
{
    // avail is negative when Seek has moved the position past the end; the clamp to 0 then makes n
    // zero, so such a Read returns 0 and leaves the position where it was.
    const std::int64_t avail = Size() - FPosition;
    const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, avail));
    if (n > 0)
        std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count)
{
    if (Count <= 0)
        return 0;
    // Writing past the end grows the vector, and resize zero-fills any gap: size 10, position 20,
    // a 5-byte write leaves size 25 with bytes 10 to 19 zero.
    if (FPosition + Count > Size())
        FData.resize(static_cast<size_t>(FPosition + Count));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition += Count;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    // Any origin other than soBeginning or soCurrent counts from the end.
    std::int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    // Clamped below at 0, e.g. Seek(-5, soBeginning) gives 0, but not above: a position past the
    // end is kept, and a later Write fills the gap.
    FPosition = std::max<std::int64_t>(0, base + Offset);
    return FPosition;
}

void TMemoryStream::SetSize(std::int64_t NewSize)
{
    // A negative size is treated as 0; the position is pulled back so it never lies past the new
    // end.
    NewSize = std::max<std::int64_t>(0, NewSize);
    FData.resize(static_cast<size_t>(NewSize));
    if (FPosition > NewSize)
        FPosition = NewSize;
}

void TMemoryStream::Clear()
{
    FData.clear();
    // Asks the vector to hand back its capacity as well, since clear alone keeps it.
    FData.shrink_to_fit();
    FPosition = 0;
}

TStringStream::TStringStream(const UnicodeString& S)
{
    // The stream holds the UTF-8 bytes of S; the position goes back to 0 so reading starts at the
    // first byte.
    const std::string u = UTF8Encode(S);
    WriteBuffer(u.data(), static_cast<std::int64_t>(u.size()));
    SetPosition(0);
}

UnicodeString TStringStream::DataString()
{
    // Decodes the whole buffer as UTF-8, whatever the current position.
    return TEncoding::UTF8->GetString(Memory(), static_cast<size_t>(Size()));
}

TFileStream::TFileStream(const UnicodeString& FileName, unsigned Mode) : THandleStream(-1), FFileName(FileName)
{
    const std::string path = UTF8Encode(FileName);
    // All bits of fmCreate must be set; the file is then created or emptied, with permission 0600
    // before the umask, and O_CLOEXEC keeps the descriptor out of programs this process starts.
    if ((Mode & fmCreate) == fmCreate) {
        FHandle = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (FHandle < 0)
            throw EFCreateError(u"Cannot create file \"" + FileName + u"\". " + SysErrorMessage(errno));
    } else {
        // The low two bits choose the access; any value other than fmOpenWrite or fmOpenReadWrite
        // opens read-only.
        const unsigned access = Mode & 3;
        const int flags = access == fmOpenWrite ? O_WRONLY : access == fmOpenReadWrite ? O_RDWR : O_RDONLY;
        FHandle = ::open(path.c_str(), flags | O_CLOEXEC);
        if (FHandle < 0)
            throw EFOpenError(u"Cannot open file \"" + FileName + u"\". " + SysErrorMessage(errno));
    }
}

TFileStream::~TFileStream()
{
    // The handle is -1 when no file was opened, so only a real descriptor is closed.
    if (FHandle >= 0)
        ::close(FHandle);
}

std::int64_t THandleStream::Read(void* Buffer, std::int64_t Count)
{
    for (;;) {
        // A negative Count reads 0 bytes. An interrupted call is retried; any other failure is
        // reported as 0 bytes, which ReadBuffer turns into EReadError.
        const ssize_t n = ::read(FHandle, Buffer, static_cast<size_t>(std::max<std::int64_t>(0, Count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

std::int64_t THandleStream::Write(const void* Buffer, std::int64_t Count)
{
    for (;;) {
        const ssize_t n = ::write(FHandle, Buffer, static_cast<size_t>(std::max<std::int64_t>(0, Count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

std::int64_t THandleStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    // Unlike the memory stream, a seek the system refuses (such as one before offset 0) throws
    // rather than being clamped.
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
    if (r < 0)
        throw EStreamError(u"Seek failed. " + SysErrorMessage(errno));
    return r;
}

void THandleStream::SetSize(std::int64_t NewSize)
{
    // The file grows with zero bytes or is cut to NewSize; the position then moves back if it lay
    // past the new end.
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EStreamError(u"Cannot resize the file. " + SysErrorMessage(errno));
    if (Position() > NewSize)
        SetPosition(NewSize);
}
