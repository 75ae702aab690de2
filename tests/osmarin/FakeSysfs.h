// A tree laid out like /sys/class/net with the devices it links to, built in a private temporary
// directory and removed with the object.
#pragma once

#include <string>
#include <vector>

struct FakeInterface {
    std::string Name;
    std::string Type = "1";         // ARPHRD_ETHER
    std::string Flags = "0x1003";   // IFF_UP | IFF_BROADCAST | IFF_MULTICAST
    std::string Carrier = "1";      // kReadFails: reading it fails, as for a down interface
    bool Device = true;             // a "device" link to a PCI device
    bool Virtual = false;           // lives under devices/virtual
    std::vector<std::string> Extra; // more entries: "wireless", "phy80211", "bridge", "bonding"

    static const char* const kReadFails;
};

class FakeSysfs {
public:
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    void Add(const FakeInterface& Iface);
    // The directory that stands for /sys/class/net.
    std::string NetRoot() const { return Root + "/class/net"; }

private:
    std::string Root;
};
