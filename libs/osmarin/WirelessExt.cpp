#include "WirelessQuery.h"

// linux/wireless.h pulls in linux/if.h, which clashes with net/if.h: this file keeps to the
// kernel's headers.
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace osmarin {

std::string QueryWextSsid(const std::string& InterfaceName)
{
    if (InterfaceName.empty() || InterfaceName.size() >= IFNAMSIZ)
        return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, InterfaceName.data(), InterfaceName.size());
    request.u.essid.pointer = essid;
    request.u.essid.length = sizeof essid;
    const int rc = ::ioctl(fd, SIOCGIWESSID, &request);
    ::close(fd);
    // Not associated: the request succeeds with flags 0 (or an empty ESSID).
    if (rc != 0 || request.u.essid.flags == 0)
        return {};
    return std::string(essid, std::min<std::size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE));
}

} // namespace osmarin
