#include "NetInterfaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace osmarin {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long kArphrdEther = 1;  // ARPHRD_ETHER
constexpr unsigned long kIffUp = 0x1;      // IFF_UP

bool Exists(const std::string& Path)
{
    struct stat st;
    return ::lstat(Path.c_str(), &st) == 0;
}

bool ReadSmallFile(const std::string& Path, std::string& Text)
{
    // sysfs attributes are short; some (carrier of a down interface) fail on read with EINVAL,
    // which counts as "no value".
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[64];
    ssize_t n;
    do {
        n = ::read(fd, chunk, sizeof chunk - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0)
        return false;
    Text.assign(chunk, static_cast<std::size_t>(n));
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' '))
        Text.pop_back();
    return true;
}

bool ReadNumber(const std::string& Path, int Base, unsigned long& Value)
{
    std::string text;
    if (!ReadSmallFile(Path, text) || text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    Value = std::strtoul(text.c_str(), &end, Base);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// Virtual interfaces (loopback, veth, tun/tap, bridges, dummies, ...) live under
// /sys/devices/virtual, whatever else they claim.
bool IsVirtual(const std::string& InterfaceDir)
{
    std::error_code ec;
    const fs::path real = fs::canonical(InterfaceDir, ec);
    if (ec)
        return true;
    return (real.generic_string() + "/").find("/devices/virtual/") != std::string::npos;
}

} // namespace

std::vector<std::string> ListInterfaces(const std::string& NetRoot)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(NetRoot, ec), end;
    for (; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsWireless(const std::string& NetRoot, const std::string& Name)
{
    const std::string dir = NetRoot + "/" + Name;
    return Exists(dir + "/wireless") || Exists(dir + "/phy80211");
}

bool IsConnectedWired(const std::string& NetRoot, const std::string& Name)
{
    const std::string dir = NetRoot + "/" + Name;
    unsigned long type = 0, flags = 0, carrier = 0;
    if (!ReadNumber(dir + "/type", 10, type) || type != kArphrdEther)
        return false;  // loopback, tunnels, PPP, ...
    if (!Exists(dir + "/device") || IsVirtual(dir))
        return false;
    if (IsWireless(NetRoot, Name) || Exists(dir + "/bridge") || Exists(dir + "/bonding"))
        return false;
    if (!ReadNumber(dir + "/flags", 16, flags) || (flags & kIffUp) == 0)
        return false;
    return ReadNumber(dir + "/carrier", 10, carrier) && carrier == 1;
}

std::string FindLocalConnName(const std::string& NetRoot)
{
    for (const std::string& name : ListInterfaces(NetRoot))
        if (IsConnectedWired(NetRoot, name))
            return name;
    return {};
}

std::string FindSsid(const std::string& NetRoot, const SsidQuery& Query)
{
    // Only interfaces that sysfs shows as Wi-Fi are asked about: asking the kernel about others
    // gains nothing, and without one the nl80211 family is not even looked up.
    for (const std::string& name : ListInterfaces(NetRoot)) {
        if (!IsWireless(NetRoot, name))
            continue;
        std::string ssid = Query(name);
        if (!ssid.empty())
            return ssid;
    }
    return {};
}

int CopyName(const std::string& Text, char* Buffer)
{
    // An SSID is raw bytes and may hold a zero; the reader stops there, so the copy does too.
    const std::size_t n = std::min(std::min(Text.find('\0'), Text.size()), kBufferSize - 1);
    std::memcpy(Buffer, Text.data(), n);
    Buffer[n] = '\0';
    return static_cast<int>(n);
}

int FillSsidName(char* Buffer, const std::string& NetRoot, const SsidQuery& Query)
{
    if (Buffer == nullptr)
        return -1;
    return CopyName(FindSsid(NetRoot, Query), Buffer);
}

int FillLocalConnName(char* Buffer, const std::string& NetRoot)
{
    if (Buffer == nullptr)
        return -1;
    return CopyName(FindLocalConnName(NetRoot), Buffer);
}

} // namespace osmarin
