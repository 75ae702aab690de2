// The system-information library: which interface counts as the wired connection and which as
// Wi-Fi, on trees of our own; the buffer contract; the kernel queries; and the real library
// against what this machine's kernel shows.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeSysfs.h"
#include "NetInterfaces.h"
#include "Osmarin.h"
#include "WirelessQuery.h"

namespace {

namespace fs = std::filesystem;

// A zeroed buffer of exactly the size the caller hands over, on the heap so that ASan sees
// every byte written past its end.
std::unique_ptr<char[]> ZeroedBuffer()
{
    // The trailing () value-initialises every byte to zero. The buffer cases below assume room for
    // 1023 bytes plus a terminator.
    return std::unique_ptr<char[]>(new char[OSMARIN_BUFFER_SIZE]());
}

// Loopback as sysfs shows it: under devices/virtual, with no device link, and with its own type
// and flags values.
FakeInterface Lo()
{
    FakeInterface lo;
    lo.Name = "lo";
    lo.Type = "772";
    lo.Flags = "0x9";
    lo.Device = false;
    lo.Virtual = true;
    return lo;
}

FakeInterface Eth(const std::string& Name)
{
    FakeInterface eth;
    eth.Name = Name;
    return eth;
}

// Takes the interface by value and returns the changed copy. Capture-free lambdas convert to the
// function pointer.
FakeInterface With(FakeInterface Iface, void (*Change)(FakeInterface&))
{
    Change(Iface);
    return Iface;
}

// ---------------------------------------------------------------------------------------------
// Sysfs trees

struct Scenario {
    const char* Title;
    std::vector<FakeInterface> Interfaces;
    // Empty when no interface should qualify.
    std::string LocalConn;          // expected wired connection
    std::vector<std::string> WiFi;  // the Wi-Fi interfaces, in the order they are asked
};

// Each scenario is checked three ways: the string result, the buffer result with its returned
// length, and which interfaces FindSsid hands to its callback.
TEST(SysfsTest, WiredConnectionAndWiFiInterfaces)
{
    // In "several wired", eth1 is added before eth0 but eth0 is expected, so the choice follows
    // the name and not the order of creation.
    const Scenario scenarios[] = {
        {"no interfaces", {}, "", {}},
        {"loopback only", {Lo()}, "", {}},
        {"wired interface up with carrier", {Lo(), Eth("eth0")}, "eth0", {}},
        {"one down, one without carrier",
         {With(Eth("eth0"), [](FakeInterface& i) { i.Flags = "0x1002"; i.Carrier = FakeInterface::kReadFails; }),
          With(Eth("eth1"), [](FakeInterface& i) { i.Carrier = "0"; })},
         "", {}},
        // Each of these is up with a carrier and fails exactly one test; all sort before wan0.
        {"bridge, bond, virtual, tunnel and deviceless interfaces ignored",
         {With(Eth("br0"), [](FakeInterface& i) { i.Extra = {"bridge"}; }),
          With(Eth("bond0"), [](FakeInterface& i) { i.Extra = {"bonding"}; }),
          With(Eth("tun0"), [](FakeInterface& i) { i.Type = "65534"; }),
          With(Eth("usb0"), [](FakeInterface& i) { i.Device = false; }),
          With(Eth("veth0"), [](FakeInterface& i) { i.Virtual = true; }),
          Eth("wan0")},
         "wan0", {}},
        {"wireless interfaces are Wi-Fi, never the wired connection",
         {Lo(), With(Eth("wlan0"), [](FakeInterface& i) { i.Extra = {"wireless"}; }),
          With(Eth("wlp3s0"), [](FakeInterface& i) { i.Extra = {"phy80211"}; })},
         "", {"wlan0", "wlp3s0"}},
        {"Wi-Fi and wired side by side",
         {With(Eth("wlan0"), [](FakeInterface& i) { i.Extra = {"phy80211", "wireless"}; }), Eth("eth0")},
         "eth0", {"wlan0"}},
        {"several wired: the first by name", {Eth("eth1"), Eth("eth0")}, "eth0", {}},
        {"the longest name a file system takes", {Eth(std::string(255, 'e'))}, std::string(255, 'e'), {}},
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.Title);
        // A fresh tree per scenario, removed at the end of each pass, so no interface leaks into
        // the next case.
        FakeSysfs tree;
        for (const FakeInterface& iface : s.Interfaces)
            tree.Add(iface);

        EXPECT_EQ(osmarin::FindLocalConnName(tree.NetRoot()), s.LocalConn);
        auto buffer = ZeroedBuffer();
        // The returned length must equal the string's size, for example 4 for eth0 and 0 when
        // nothing qualifies.
        EXPECT_EQ(osmarin::FillLocalConnName(buffer.get(), tree.NetRoot()), static_cast<int>(s.LocalConn.size()));
        EXPECT_EQ(std::string(buffer.get()), s.LocalConn);

        // Nowhere associated: every Wi-Fi interface is asked, and nothing else.
        std::vector<std::string> asked;
        // The callback answers empty for every name, so FindSsid has to go on through every Wi-Fi
        // interface and finally give "". That makes the recorded list the full set it considers.
        EXPECT_EQ(osmarin::FindSsid(tree.NetRoot(), [&](const std::string& name) {
            asked.push_back(name);
            return std::string();
        }), "");
        EXPECT_EQ(asked, s.WiFi);
        // Here every name gets an answer, so the first Wi-Fi interface wins: "Wi-Fi and wired side
        // by side" gives net-wlan0.
        const std::string ssid = osmarin::FindSsid(tree.NetRoot(), [](const std::string& name) { return "net-" + name; });
        EXPECT_EQ(ssid, s.WiFi.empty() ? "" : "net-" + s.WiFi.front());
    }
}

TEST(SysfsTest, SsidOfTheFirstAssociatedWiFiInterface)
{
    FakeSysfs tree;
    // wlan0 answers empty and wlan1 answers Home, so an unassociated interface is passed over, not
    // taken as the result.
    tree.Add(With(Eth("wlan0"), [](FakeInterface& i) { i.Extra = {"phy80211"}; }));
    tree.Add(With(Eth("wlan1"), [](FakeInterface& i) { i.Extra = {"phy80211"}; }));
    const std::string ssid = osmarin::FindSsid(tree.NetRoot(), [](const std::string& name) {
        return name == "wlan1" ? std::string("Home") : std::string();
    });
    EXPECT_EQ(ssid, "Home");
}

TEST(SysfsTest, MissingTreeGivesNothing)
{
    // A path that cannot exist, so every entry point must cope with opening the directory failing.
    const std::string missing = "/nonexistent/osmarin/class/net";
    EXPECT_TRUE(osmarin::ListInterfaces(missing).empty());
    EXPECT_EQ(osmarin::FindLocalConnName(missing), "");
    EXPECT_EQ(osmarin::FindSsid(missing, [](const std::string&) { return std::string("x"); }), "");
}

// ---------------------------------------------------------------------------------------------
// The caller's buffer

TEST(BufferTest, SsidIsCutToFitAndAlwaysTerminated)
{
    FakeSysfs tree;
    // A single Wi-Fi interface whose callback returns each case's SSID unchanged.
    tree.Add(With(Eth("wlan0"), [](FakeInterface& i) { i.Extra = {"wireless"}; }));

    const struct {
        std::string Ssid, Expected;
    } cases[] = {
        {"", ""},
        {"H", "H"},
        {"\xE5\xAE\xB6\xE9\x87\x8C\xE7\x9A\x84Wi-Fi", "\xE5\xAE\xB6\xE9\x87\x8C\xE7\x9A\x84Wi-Fi"},  // bytes above 0x7F pass as they are
        {std::string("ab\0cd", 5), "ab"},  // the reader stops at the first zero
        {std::string(1022, 's'), std::string(1022, 's')},
        {std::string(1023, 's'), std::string(1023, 's')},
        {std::string(1024, 's'), std::string(1023, 's')},
        {std::string(5000, 's'), std::string(1023, 's')},
    };
    // Worked edges: 1022 and 1023 bytes pass whole. 1024 and 5000 are cut to 1023, the last byte
    // being kept for the terminator.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Ssid.size());
        auto buffer = ZeroedBuffer();
        const int written = osmarin::FillSsidName(buffer.get(), tree.NetRoot(), [&](const std::string&) { return c.Ssid; });
        EXPECT_EQ(written, static_cast<int>(c.Expected.size()));
        EXPECT_EQ(std::string(buffer.get()), c.Expected);
    }
}

TEST(BufferTest, CopyOverwritesWhatTheBufferHeld)
{
    // The caller zeroes the buffer, but the terminator must not depend on that.
    std::unique_ptr<char[]> buffer(new char[OSMARIN_BUFFER_SIZE]);
    // Filling with 'x' makes a missing terminator show up as a longer string.
    std::memset(buffer.get(), 'x', OSMARIN_BUFFER_SIZE);
    EXPECT_EQ(osmarin::CopyName("eth0", buffer.get()), 4);
    EXPECT_STREQ(buffer.get(), "eth0");
    std::memset(buffer.get(), 'x', OSMARIN_BUFFER_SIZE);
    // 2000 bytes give 1023 copied, with the terminator written at index 1023 even though the
    // buffer held no zero.
    EXPECT_EQ(osmarin::CopyName(std::string(2000, 'n'), buffer.get()), 1023);
    EXPECT_EQ(buffer[1023], '\0');
}

TEST(BufferTest, NullBufferIsRefused)
{
    FakeSysfs tree;
    tree.Add(Eth("eth0"));
    // A null buffer gives -1 from the helpers and from both exported calls alike.
    EXPECT_EQ(osmarin::FillLocalConnName(nullptr, tree.NetRoot()), -1);
    EXPECT_EQ(osmarin::FillSsidName(nullptr, tree.NetRoot(), [](const std::string&) { return std::string("x"); }), -1);
    EXPECT_EQ(RZ_GetSsidName(nullptr), -1);
    EXPECT_EQ(RZ_GetLocalConnName(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// The kernel queries, asked about interfaces that are not Wi-Fi

TEST(KernelQueryTest, NoWiFiInterfaceGivesNoSsid)
{
    // Empty, loopback, a name no interface has, exactly IF_NAMESIZE characters (too long to fit
    // with its terminator), and far beyond that.
    const std::string names[] = {"", "lo", "osmarin-none", std::string(IF_NAMESIZE, 'w'), std::string(300, 'w')};
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(osmarin::QueryNl80211Ssid(name), "");
        EXPECT_EQ(osmarin::QueryWextSsid(name), "");
        EXPECT_EQ(osmarin::QueryKernelSsid(name), "");
    }
    // Every wait on the kernel is bounded; a generous limit for 15 queries on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A tree that claims loopback is Wi-Fi: the kernel is asked and knows better.
    FakeSysfs tree;
    tree.Add(With(Lo(), [](FakeInterface& i) { i.Extra = {"phy80211", "wireless"}; }));
    // FindSsid passes "lo" to the real kernel query because the fake tree marks it as Wi-Fi. The
    // kernel's empty answer must come back unchanged.
    EXPECT_EQ(osmarin::FindSsid(tree.NetRoot(), osmarin::QueryKernelSsid), "");
}

TEST(KernelQueryTest, SsidFromTheInterfaceMessage)
{
    // The kernel's answer to an interface request, as nl80211 lays it out; this machine may have
    // no Wi-Fi to produce one.
    const struct {
        const char* Title;
        bool HasSsid;
        std::string Ssid;
    } cases[] = {
        {"associated", true, "Office-5G"},
        {"raw bytes, the longest an SSID can be", true, std::string("\xE5\xAE\xB6\xFF") + std::string(28, 'x')},
        {"not associated: no SSID attribute", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // nlmsg_free is the deleter, so every early ASSERT return still frees the message.
        std::unique_ptr<nl_msg, void (*)(nl_msg*)> msg(nlmsg_alloc(), nlmsg_free);
        ASSERT_TRUE(msg);
        // A generic netlink header carrying NL80211_CMD_NEW_INTERFACE, the command of an interface
        // reply.
        ASSERT_TRUE(genlmsg_put(msg.get(), 0, 1, 0x20, 0, 0, NL80211_CMD_NEW_INTERFACE, 1));
        ASSERT_EQ(nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 3), 0);
        ASSERT_EQ(nla_put_u32(msg.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION), 0);
        if (c.HasSsid) {
            // The SSID goes in as raw bytes with no terminator. The longest case is 4 + 28 = 32
            // bytes, including 0xFF.
            ASSERT_EQ(nla_put(msg.get(), NL80211_ATTR_SSID, static_cast<int>(c.Ssid.size()), c.Ssid.data()), 0);
        }
        // An attribute after the SSID, so the parser must pick the SSID out from among others, not
        // read only the last one.
        ASSERT_EQ(nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_FREQ, 5180), 0);
        EXPECT_EQ(osmarin::SsidFromInterfaceReply(msg.get()), c.Ssid);
    }
}

// ---------------------------------------------------------------------------------------------
// The real library on this machine

bool SysfsEntry(const std::string& Name, const char* Entry)
{
    std::error_code ec;
    // symlink_status counts a link even when its target is missing. The error_code form turns an
    // absent path into false.
    return fs::exists(fs::symlink_status("/sys/class/net/" + Name + "/" + Entry, ec));
}

std::string SysfsText(const std::string& Name, const char* Entry)
{
    std::ifstream in("/sys/class/net/" + Name + "/" + Entry);
    std::string text;
    // Only the first line is read, without its newline, so "1\n" compares equal to "1".
    std::getline(in, text);
    return text;
}

// The wired connections as the routing socket reports their flags, checked against sysfs.
std::set<std::string> ConnectedWiredInterfaces()
{
    // Written out as a number; it is tested against ifa_flags below.
    constexpr unsigned kLowerUp = 0x10000;  // IFF_LOWER_UP: the carrier
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return names;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        const std::string name = a->ifa_name;
        if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & kLowerUp) || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        std::error_code ec;
        // canonical follows the class/net link. A target under /sys/devices/virtual marks a
        // virtual interface, as in the fake tree.
        const std::string real = fs::canonical("/sys/class/net/" + name, ec).string();
        if (ec || real.rfind("/sys/devices/virtual/", 0) == 0)
            continue;
        // The same tests the fake scenarios exercise, one by one: type 1, a device link, and no
        // wireless, phy80211, bridge or bonding entry.
        if (SysfsText(name, "type") != "1" || !SysfsEntry(name, "device") || SysfsEntry(name, "wireless")
            || SysfsEntry(name, "phy80211") || SysfsEntry(name, "bridge") || SysfsEntry(name, "bonding"))
            continue;
        // getifaddrs lists an interface once per address, so the set also drops duplicates. It
        // keeps names sorted, so begin() is the first by name.
        names.insert(name);
    }
    freeifaddrs(list);
    return names;
}

bool AnyWiFiInSysfs()
{
    std::error_code ec;
    // The error_code overloads end the loop quietly if /sys/class/net is missing or unreadable.
    for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (SysfsEntry(name, "wireless") || SysfsEntry(name, "phy80211"))
            return true;
    }
    return false;
}

struct Answers {
    std::string Ssid, LocalConn;
    bool operator==(const Answers& o) const { return Ssid == o.Ssid && LocalConn == o.LocalConn; }
};

Answers AskTheLibrary()
{
    // Both exported calls, each into its own zeroed buffer. Each returned length is checked
    // against the string actually written.
    auto ssid = ZeroedBuffer(), local = ZeroedBuffer();
    const int ssidLength = RZ_GetSsidName(ssid.get());
    const int localLength = RZ_GetLocalConnName(local.get());
    Answers a{ssid.get(), local.get()};
    EXPECT_EQ(ssidLength, static_cast<int>(a.Ssid.size()));
    EXPECT_EQ(localLength, static_cast<int>(a.LocalConn.size()));
    return a;
}

TEST(RealLibraryTest, MatchesWhatTheKernelShows)
{
    // Two calls in a row must agree, so neither call may depend on leftover state.
    const Answers first = AskTheLibrary();
    const Answers second = AskTheLibrary();
    EXPECT_EQ(first.Ssid, second.Ssid);
    EXPECT_EQ(first.LocalConn, second.LocalConn);

    const std::set<std::string> wired = ConnectedWiredInterfaces();
    // Nothing connected means an empty name; otherwise it must be the first connected wired
    // interface by name.
    EXPECT_EQ(first.LocalConn, wired.empty() ? "" : *wired.begin());
    // The SSID is only certain when no interface is Wi-Fi. Otherwise it depends on association,
    // which this test cannot know.
    if (!AnyWiFiInSysfs()) {
        EXPECT_EQ(first.Ssid, "");
    }
}

TEST(RealLibraryTest, CallsFromSeveralThreadsAgree)
{
    // Taken on the main thread first. Each thread writes only its own slot, and the results are
    // read only after every join.
    const Answers expected = AskTheLibrary();
    std::vector<Answers> got(4);
    std::vector<std::thread> threads;
    for (Answers& slot : got)
        threads.emplace_back([&slot] { slot = AskTheLibrary(); });
    for (std::thread& t : threads)
        t.join();
    for (const Answers& a : got)
        EXPECT_TRUE(a == expected);
}

TEST(RealLibraryTest, ExportsOnlyTheTwoCalls)
{
    // nm -D --defined-only lists the symbols the shared library defines for dynamic linking.
    // pclose is the deleter, so the pipe is closed on every path.
    std::unique_ptr<FILE, int (*)(FILE*)> nm(popen("nm -D --defined-only '" OSMARIN_LIBRARY_PATH "'", "r"), pclose);
    ASSERT_TRUE(nm);
    std::set<std::string> exported;
    char line[4096];
    while (std::fgets(line, sizeof line, nm.get())) {
        char type = 0;
        char name[4000] = {};
        // Skips the address, reads the type letter and a name bounded to the buffer, and leaves
        // out absolute ('A') symbols.
        if (std::sscanf(line, "%*s %c %3999s", &type, name) == 2 && type != 'A')
            exported.insert(name);
    }
    // Any other exported symbol, or a missing call, fails here.
    EXPECT_EQ(exported, (std::set<std::string>{"RZ_GetLocalConnName", "RZ_GetSsidName"}));
}

} // namespace
