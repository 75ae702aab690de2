// Reading the network interfaces from a sysfs tree laid out like /sys/class/net, so that the
// decisions can be made on a tree of the caller's own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace osmarin {

constexpr const char* kSysClassNet = "/sys/class/net";
constexpr std::size_t kBufferSize = 1024;

// Asks the kernel for the SSID that the named interface is associated with; "" for none.
using SsidQuery = std::function<std::string(const std::string& InterfaceName)>;

// Entry names of NetRoot (one per interface), sorted; empty when NetRoot cannot be read.
std::vector<std::string> ListInterfaces(const std::string& NetRoot);

// A Wi-Fi interface: the kernel gives it a "wireless" (wireless extensions) or "phy80211"
// (cfg80211) entry.
bool IsWireless(const std::string& NetRoot, const std::string& Name);

// A wired interface through which the computer is connected: Ethernet, backed by a physical
// device, not Wi-Fi, not a bridge or bond, administratively up and with a carrier.
bool IsConnectedWired(const std::string& NetRoot, const std::string& Name);

// The first interface by name for which IsConnectedWired holds; "" when none does.
std::string FindLocalConnName(const std::string& NetRoot);

// The first non-empty answer of Query over the Wi-Fi interfaces, in name order; "" when none.
// Query is asked about Wi-Fi interfaces only.
std::string FindSsid(const std::string& NetRoot, const SsidQuery& Query);

// Copies Text, up to its first zero byte, into a kBufferSize buffer: at most kBufferSize - 1
// bytes and a terminating zero. Returns the number of bytes copied.
int CopyName(const std::string& Text, char* Buffer);

// What the exported calls do, with the tree and the kernel query given.
int FillSsidName(char* Buffer, const std::string& NetRoot, const SsidQuery& Query);
int FillLocalConnName(char* Buffer, const std::string& NetRoot);

} // namespace osmarin
