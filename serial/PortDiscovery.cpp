/*
 * Lists and probes the serial ports that the numbered COM<n> entries of the ports folder reach,
 * and creates new entries for devices and network addresses. A probe resolves an entry and rules
 * out ttyS placeholders without a UART. It attaches the serial/by-id name, opens the device
 * without changing its settings, takes an exclusive flock, and then consults the holders lookup.
 * Network entries are reported without connecting. The functions that handle many ports read the
 * by-id index once and pass it down. Assign reuses a number that already reaches the target;
 * otherwise it links the target as the first number that has no entry and reaches no available
 * device.
 */
#include "serial/PortDiscovery.h"

#include "serial/NetworkPort.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace krt::serial {
namespace {

// Device → its serial/by-id/ name.
using ByIdIndex = std::map<std::string, std::string>;

// Entries starting with '.' are skipped, which drops "." and "..", and a missing folder gives an
// empty list.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// ttyUSB2 before ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b) {
    // The trailing digits are compared first by their count, then as text. "ttyUSB2" splits to
    // ("ttyUSB", 1, "2") and "ttyUSB10" to ("ttyUSB", 2, "10"), so 2 sorts first. With an equal
    // prefix, a name without digits sorts before any numbered one.
    const auto split = [](const std::string& s) {
        std::size_t digits = s.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) {
            --digits;
        }
        const std::string number = s.substr(digits);
        return std::tuple(s.substr(0, digits), number.size(), number);
    };
    return split(a) < split(b);
}

ByIdIndex ReadByIdIndex(const std::string& devRoot) {
    const std::string folder = devRoot + "/serial/by-id";
    std::vector<std::string> names = Names(folder);
    // Sorting first makes the choice between two by-id names for one device independent of
    // directory order.
    std::sort(names.begin(), names.end());
    ByIdIndex index;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (const std::string device = ResolvedDevice(path); !device.empty()) {
            index.emplace(device, path); // the first name wins where a device has two
        }
    }
    return index;
}

// A name passes only when the prefix is followed by at least one character, all digits.
bool IsUsbSerialName(const std::string& name) {
    for (const char* prefix : {"ttyUSB", "ttyACM"}) {
        const std::size_t n = std::strlen(prefix);
        if (name.size() > n && name.compare(0, n, prefix) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(n), name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}

bool IsBuiltInSerialName(const std::string& name) {
    return name.size() > 4 && name.compare(0, 4, "ttyS") == 0 &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The kernel keeps ttyS0 to ttyS31 (or so) whether or not a UART is behind
// them; sysfs gives those without one the port type 0 (unknown). Such a device
// opens for nobody, so it is no port at all. Where sysfs says nothing, the
// device is taken as real.
bool IsPlaceholder(const std::string& entry, const std::string& device, const PortPlaces& places) {
    // The device's name is tried first; failing that, the entry's own name is checked for the ttyS
    // form.
    std::string name = std::filesystem::path(device).filename().string();
    if (!IsBuiltInSerialName(name)) {
        name = std::filesystem::path(entry).filename().string();
        if (!IsBuiltInSerialName(name)) {
            return false;
        }
    }
    std::ifstream typeFile(places.sysRoot + "/class/tty/" + name + "/type");
    std::string type;
    // Only a type file that reads exactly "0" marks a placeholder; a missing or unreadable file
    // leaves the device counted as real.
    return typeFile >> type && type == "0";
}

// Opened as the port itself opens it, but the line settings are left alone.
PortAccess AccessTo(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming our controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EBUSY:
            return PortAccess::Held;
        case EACCES:
        case EPERM:
            return PortAccess::Forbidden;
        default:
            // Any other error, ENOENT included, reports the port as absent.
            return PortAccess::Absent;
        }
    }
    PortAccess access = PortAccess::Free;
    // A plain file in the ports folder opens, but could only ever fail as a port.
    if (!::isatty(fd)) {
        access = PortAccess::Absent;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another process holds a flock on the device; any other flock failure
        // makes the port count as absent.
        access = errno == EWOULDBLOCK ? PortAccess::Held : PortAccess::Absent;
    }
    ::close(fd); // also releases the lock
    return access;
}

// What status.entry resolves to, and whether it can be had.
void ProbeEntry(PortStatus& status, const PortPlaces& places, const ByIdIndex& byId) {
    status.device = ResolvedDevice(status.entry);
    // When the entry does not resolve, nothing more is filled in.
    if (status.device.empty()) {
        return;
    }
    if (IsPlaceholder(status.entry, status.device, places)) {
        // Clearing the device makes the placeholder read as not present.
        status.device.clear();
        return;
    }
    if (const auto found = byId.find(status.device); found != byId.end()) {
        status.byId = found->second;
    }
    status.access = AccessTo(status.entry);
    // A Free result becomes Held when any process has the device open without a flock, since both
    // sides would then read each other's bytes.
    if (status.access == PortAccess::Held || status.access == PortAccess::Free) {
        status.holders = HoldersOf(status.device); // after our own descriptor is closed
        // Open without a lock (cat, a serial server): it would get our bytes and we its.
        if (!status.holders.empty()) {
            status.access = PortAccess::Held;
        }
    } else if (status.access == PortAccess::Forbidden) {
        // The group is looked up only when permission was refused.
        status.group = AccessGroupOf(status.device);
    }
}

PortStatus Probe(int number, const PortPlaces& places, const ByIdIndex& byId) {
    PortStatus status;
    status.number = number;
    // A number below 1 gives a status with only the number set.
    if (number < 1) {
        return status;
    }
    status.entry = DevicePath(number, places.portsDir, places.devRoot);
    // Connecting would take the server's one client place, and time; the open will tell.
    if (const auto address = NetworkTargetOf(status.entry)) {
        status.device = address->text;
        status.access = PortAccess::Network;
        return status;
    }
    ProbeEntry(status, places, byId);
    return status;
}

// Collects every device that any of COM1 to LastListedPort resolves to; entries that do not
// resolve add nothing.
std::set<std::string> ReachedDevices(const PortPlaces& places) {
    std::set<std::string> reached;
    for (int n = 1; n <= LastListedPort; ++n) {
        if (std::string device = ResolvedDevice(DevicePath(n, places.portsDir, places.devRoot)); !device.empty()) {
            reached.insert(std::move(device));
        }
    }
    return reached;
}

// Gives the lowest number whose entry resolves to the device, or 0 when none does, since 0 is
// never a port number.
int NumberReaching(const std::string& device, const PortPlaces& places) {
    for (int n = 1; n <= LastListedPort; ++n) {
        if (ResolvedDevice(DevicePath(n, places.portsDir, places.devRoot)) == device) {
            return n;
        }
    }
    return 0;
}

Assignment Failure(std::string error) {
    Assignment result;
    result.error = std::move(error);
    return result;
}

} // namespace

PortStatus ProbePort(int number, const PortPlaces& places) {
    // A single probe reads the by-id index just for itself; AvailablePorts reads it once for all
    // numbers.
    return Probe(number, places, ReadByIdIndex(places.devRoot));
}

// For a path given directly, no network address is checked and the number is left at its default.
PortStatus ProbeDevice(const std::string& path, const PortPlaces& places) {
    PortStatus status;
    status.entry = path;
    ProbeEntry(status, places, ReadByIdIndex(places.devRoot));
    return status;
}

std::vector<PortStatus> AvailablePorts(const PortPlaces& places) {
    const ByIdIndex byId = ReadByIdIndex(places.devRoot);
    std::vector<PortStatus> ports;
    for (int n = 1; n <= LastListedPort; ++n) {
        // Only statuses whose available() holds are listed.
        if (PortStatus status = Probe(n, places, byId); status.available()) {
            ports.push_back(std::move(status));
        }
    }
    return ports;
}

std::string Explain(const PortStatus& status) {
    switch (status.access) {
    case PortAccess::Free:
        return "Free";
    case PortAccess::Held:
        return status.holders.empty() ? "In use by another program"
                                      : "In use by " + DescribeHolders(status.holders);
    case PortAccess::Forbidden:
        return "No permission: " + PermissionAdvice(status.device);
    case PortAccess::Network:
        return status.device.rfind("tcp://", 0) == 0 ? "On the network (a raw stream at a fixed rate)"
                                                      : "On the network (RFC 2217)";
    case PortAccess::Absent:
        break;
    }
    return "Not present";
}

std::string ByIdName(const std::string& device, const std::string& devRoot) {
    const ByIdIndex index = ReadByIdIndex(devRoot);
    const auto found = index.find(device);
    return found == index.end() ? std::string() : found->second;
}

// Devices are keyed by their resolution, so two names for one device merge into one adapter, which
// keeps the naturally smallest path.
std::vector<UsbAdapter> UnassignedAdapters(const PortPlaces& places) {
    std::map<std::string, UsbAdapter> byDevice;
    for (const std::string& name : Names(places.devRoot)) {
        if (!IsUsbSerialName(name)) {
            continue;
        }
        const std::string path = places.devRoot + "/" + name;
        if (const std::string device = ResolvedDevice(path); !device.empty()) {
            UsbAdapter& adapter = byDevice[device];
            adapter.device = device;
            if (adapter.path.empty() || NaturalLess(path, adapter.path)) {
                adapter.path = path;
            }
        }
    }
    // The by-id names add their devices too, even ones with no ttyUSB or ttyACM name, which then
    // use the device itself as their path.
    for (const auto& [device, byId] : ReadByIdIndex(places.devRoot)) {
        UsbAdapter& adapter = byDevice[device];
        adapter.device = device;
        adapter.byId = byId;
        if (adapter.path.empty()) {
            adapter.path = device;
        }
    }
    const std::set<std::string> reached = ReachedDevices(places);
    std::vector<UsbAdapter> adapters;
    for (auto& [device, adapter] : byDevice) {
        // Any device already reached by a COM entry is left out.
        if (reached.count(device) == 0) {
            adapters.push_back(std::move(adapter));
        }
    }
    // The map's order follows the device strings, so the list is sorted again here in natural path
    // order.
    std::sort(adapters.begin(), adapters.end(),
              [](const UsbAdapter& a, const UsbAdapter& b) { return NaturalLess(a.path, b.path); });
    return adapters;
}

Assignment Assign(const std::string& target, const PortPlaces& places) {
    // The default range ends at LastListedPort.
    return Assign(target, LastListedPort, places);
}

namespace {

// No entry, and (a number without an entry may still reach a built-in ttyS port) no available device.
bool NumberFree(int n, const PortPlaces& places) {
    struct stat existing {};
    const std::string entry = places.portsDir + "/COM" + std::to_string(n);
    // lstat does not follow links, so even a dangling entry makes the number taken. Because of &&,
    // ProbePort runs only when no entry exists.
    return ::lstat(entry.c_str(), &existing) != 0 && !ProbePort(n, places).available();
}

// Links linkTarget as the first COM<n> of 1 to lastNumber that has no entry and
// reaches no available device.
Assignment LinkFirstFree(const std::string& linkTarget, int lastNumber, const PortPlaces& places) {
    std::error_code ec;
    // This also succeeds when the folder already exists.
    std::filesystem::create_directories(places.portsDir, ec);
    if (ec) {
        return Failure("Cannot create the ports folder " + places.portsDir + ": " + ec.message());
    }
    // Numbers are tried from 1 upward. Only EEXIST moves on to the next number; any other symlink
    // error stops at once.
    for (int n = 1; n <= lastNumber; ++n) {
        const std::string entry = places.portsDir + "/COM" + std::to_string(n);
        if (!NumberFree(n, places)) {
            continue;
        }
        // symlink() never replaces an entry: one made meanwhile only moves us on.
        if (::symlink(linkTarget.c_str(), entry.c_str()) == 0) {
            Assignment result;
            result.comNumber = n;
            result.created = true;
            return result;
        }
        if (errno != EEXIST) {
            return Failure("Cannot create " + entry + ": " + std::strerror(errno));
        }
    }
    // Reached when every number from 1 to lastNumber is taken.
    return Failure("No free port number: COM1 to COM" + std::to_string(lastNumber) +
                   " are all taken in " + places.portsDir);
}

// A network address gets a link of its own, unless a number names it already.
Assignment AssignAddress(const NetworkAddress& address, int lastNumber, const PortPlaces& places) {
    // The scan covers every listed number, not just up to lastNumber, and compares the written
    // text exactly, so the same host written differently gets a new link. A match returns its
    // number without setting created.
    for (int n = 1; n <= LastListedPort; ++n) {
        const auto named = NetworkTargetOf(places.portsDir + "/COM" + std::to_string(n));
        if (named && named->text == address.text) {
            Assignment result;
            result.comNumber = n;
            return result;
        }
    }
    // The address text itself becomes the link target.
    return LinkFirstFree(address.text, lastNumber, places);
}

} // namespace

int FirstFreeNumber(int lastNumber, const PortPlaces& places) {
    for (int n = 1; n <= lastNumber; ++n) {
        if (NumberFree(n, places)) {
            return n;
        }
    }
    return 0;
}

// By-id "usb-Maker_Model_X1_0042-if00-port0" loses "usb-", then "-if00-port0". Its last '_' splits
// off "0042", and the result is "Maker Model X1, serial 0042". A name not starting with "usb-"
// gives the device, or the path when no device is known.
std::string AdapterName(const UsbAdapter& adapter) {
    std::string name = std::filesystem::path(adapter.byId).filename().string();
    if (name.rfind("usb-", 0) != 0) {
        return adapter.device.empty() ? adapter.path : adapter.device;
    }
    name.erase(0, 4);
    // "-if00-port0", "-if00": the interface, not the adapter.
    if (const auto at = name.rfind("-if"); at != std::string::npos) {
        name.erase(at);
    }
    std::string serial;
    if (const auto at = name.rfind('_'); at != std::string::npos) {
        serial = name.substr(at + 1);
        name.erase(at);
    }
    std::replace(name.begin(), name.end(), '_', ' ');
    return serial.empty() ? name : name + ", serial " + serial;
}

Assignment Assign(const std::string& target, int lastNumber, const PortPlaces& places) {
    // Any "://" sends the target to the network parser, and an unparsable address is refused
    // outright.
    if (target.find("://") != std::string::npos) {
        const auto address = ParseNetworkAddress(target);
        if (!address) {
            return Failure(target + " is not a network port address (rfc2217://HOST:PORT or tcp://HOST:PORT)");
        }
        return AssignAddress(*address, lastNumber, places);
    }
    const std::string device = ResolvedDevice(target);
    struct stat st {};
    // The target must resolve, exist, and be a character device.
    if (device.empty() || ::stat(device.c_str(), &st) != 0) {
        return Failure(target + " does not exist");
    }
    if (!S_ISCHR(st.st_mode)) {
        return Failure(target + " is not a serial device");
    }
    // A device already reached by some number keeps that number, and created stays unset.
    if (const int existing = NumberReaching(device, places); existing != 0) {
        Assignment result;
        result.comNumber = existing;
        return result;
    }
    std::error_code ec;
    // A relative target would be read relative to the ports folder.
    const std::string linkTarget = std::filesystem::absolute(target, ec).string();
    if (ec) {
        return Failure("Cannot use " + target + ": " + ec.message());
    }
    // Only a new device reaches this point.
    return LinkFirstFree(linkTarget, lastNumber, places);
}

} // namespace krt::serial
