/*
 * Builds a throwaway copy of the sysfs network layout in a fresh temporary directory for tests.
 * The constructor makes the root and the fixed PCI, virtual and phy directories. Add then places
 * each interface under one of these, links it from class/net and writes its attribute files. The
 * destructor removes the whole tree. Adding one name twice throws, because the class/net link
 * already exists.
 */
#include "FakeSysfs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

// Compared by content, not by pointer: any Carrier holding this text gets a directory instead of a
// file.
const char* const FakeInterface::kReadFails = "<read fails>";

namespace {

void WriteFile(const fs::path& Path, const std::string& Text)
{
    std::ofstream out(Path);
    // The trailing newline matches how the kernel's sysfs files end.
    out << Text << "\n";
    // Checked after writing, so a failed open or write throws rather than leaving a missing or
    // empty file.
    if (!out)
        throw std::runtime_error("cannot write " + Path.string());
}

} // namespace

FakeSysfs::FakeSysfs()
{
    std::string pattern = (fs::temp_directory_path() / "osmarin-sysfs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so Root takes the real name only after it succeeds.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    Root = pattern;
    fs::create_directories(NetRoot());
    fs::create_directories(Root + "/devices/pci0000:00/0000:00:03.0");
    fs::create_directories(Root + "/devices/virtual/net");
    fs::create_directories(Root + "/class/ieee80211/phy0");
}

FakeSysfs::~FakeSysfs()
{
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    fs::remove_all(Root, ec);
}

void FakeSysfs::Add(const FakeInterface& Iface)
{
    // As in the kernel's tree: the class entry is a link to the interface's place under devices.
    const fs::path dir = Iface.Virtual ? fs::path(Root) / "devices/virtual/net" / Iface.Name
                                       : fs::path(Root) / "devices/pci0000:00/0000:00:03.0/net" / Iface.Name;
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, fs::path(NetRoot()) / Iface.Name);
    WriteFile(dir / "type", Iface.Type);
    WriteFile(dir / "flags", Iface.Flags);
    if (Iface.Carrier == FakeInterface::kReadFails)
        fs::create_directory(dir / "carrier");  // opens, but read() fails
    else
        WriteFile(dir / "carrier", Iface.Carrier);
    if (Iface.Device)
        fs::create_directory_symlink(fs::path(Root) / "devices/pci0000:00/0000:00:03.0", dir / "device");
    for (const std::string& extra : Iface.Extra) {
        // Only phy80211 points somewhere real; every other extra is an empty directory whose
        // presence is all it gives.
        if (extra == "phy80211")
            fs::create_directory_symlink(fs::path(Root) / "class/ieee80211/phy0", dir / extra);
        else
            fs::create_directory(dir / extra);
    }
}
