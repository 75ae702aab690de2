// Asking the kernel which SSID a Wi-Fi interface is associated with.
#pragma once

#include <string>

struct nl_msg;

namespace osmarin {

// Upper bound on each wait for the kernel's answer; it answers at once, this only keeps a call
// from hanging if it does not.
constexpr int kKernelReplyTimeoutMs = 200;

// nl80211 (cfg80211 drivers): the SSID of the interface's current association, "" when it is not
// associated, is not a cfg80211 interface, does not exist, or nl80211 is unavailable.
std::string QueryNl80211Ssid(const std::string& InterfaceName);

// The SSID attribute of an nl80211 interface message; "" when it has none (not associated).
std::string SsidFromInterfaceReply(nl_msg* Msg);

// Wireless extensions (SIOCGIWESSID): the same for drivers that speak only that, or kernels that
// emulate it; "" on any failure.
std::string QueryWextSsid(const std::string& InterfaceName);

// nl80211 first, wireless extensions when that gives nothing.
std::string QueryKernelSsid(const std::string& InterfaceName);

} // namespace osmarin
