#pragma once
// Which port numbers reach a serial device on this machine, what each resolves
// to and whether it can be had; the USB serial adapters that no number reaches
// yet, and giving one a number. No Qt: the command line uses this as well.

#include "serial/DeviceAccess.h"
#include "serial/PortNames.h"

#include <string>
#include <vector>

namespace krt::serial {

constexpr int LastListedPort = 50;
// The window's port list offers the numbers 1 to this; a number given to a new
// adapter for the window stays within them.
constexpr int LastOfferedPort = 32;

// Where ports and devices live and where the kernel describes its terminals;
// tests point all three at temporary folders.
struct PortPlaces {
    std::string portsDir = PortsDirectory();
    std::string devRoot = "/dev";
    std::string sysRoot = "/sys";
};

enum class PortAccess {
    Absent,    // no device behind the number, or not a terminal: not offered
    Free,      // it opened and was closed again
    Held,      // another program has it (busy, or its lock is taken)
    Forbidden, // the user may not open it
    Network,   // the entry names a server (rfc2217:// or tcp://); reached only when opened
};

struct PortStatus {
    int number = 0;
    std::string entry;  // the ports-folder entry, else <devRoot>/ttyS<n-1>
    std::string device; // what the entry resolves to (e.g. /dev/ttyUSB0, rfc2217://mast:7000); empty: nothing
    std::string byId;   // the <devRoot>/serial/by-id/ name of the same device, if any
    PortAccess access = PortAccess::Absent;
    std::vector<Holder> holders; // Held: the programs holding it, where /proc tells
    std::string group;           // Forbidden: the group whose members may open it, if any
    [[nodiscard]] bool available() const { return access != PortAccess::Absent; }
};

// Opens the port's device without touching its line settings and closes it again.
[[nodiscard]] PortStatus ProbePort(int number, const PortPlaces& places = {});
// The same for a device path that no number reaches (an adapter); number stays 0.
[[nodiscard]] PortStatus ProbeDevice(const std::string& path, const PortPlaces& places = {});
// It can be opened now: free, or a server that the open will reach.
[[nodiscard]] inline bool Usable(const PortStatus& status) {
    return status.access == PortAccess::Free || status.access == PortAccess::Network;
}
// The available ports among 1 to LastListedPort, in ascending order.
[[nodiscard]] std::vector<PortStatus> AvailablePorts(const PortPlaces& places = {});
// One line for the user: "Free", "In use by ModemManager, pid 812", ...
[[nodiscard]] std::string Explain(const PortStatus& status);

struct UsbAdapter {
    std::string device; // resolved, e.g. /dev/ttyUSB0
    std::string path;   // as found under the device root (ttyUSB*, ttyACM*)
    std::string byId;   // its serial/by-id/ name, if any
    // The by-id name survives replugging adapters in another order; the kernel name does not.
    [[nodiscard]] const std::string& LinkTarget() const { return byId.empty() ? path : byId; }
};

// The <devRoot>/serial/by-id/ name of `device` (resolved, e.g. /dev/ttyUSB0); empty when it has none.
[[nodiscard]] std::string ByIdName(const std::string& device, const std::string& devRoot = "/dev");

// USB serial adapters present that no port number 1 to LastListedPort reaches.
[[nodiscard]] std::vector<UsbAdapter> UnassignedAdapters(const PortPlaces& places = {});

struct Assignment {
    int comNumber = 0;    // the number that reaches the device; 0 on failure
    bool created = false; // false when a number already reached it
    std::string error;
    [[nodiscard]] bool ok() const { return error.empty(); }
};

// The number Assign(target, lastNumber, places) would give a new device now; 0 when none is free.
[[nodiscard]] int FirstFreeNumber(int lastNumber, const PortPlaces& places = {});
// What a user knows the adapter by: "FTDI FT232R USB UART, serial A1B2C3" from
// its by-id name, else its device path.
[[nodiscard]] std::string AdapterName(const UsbAdapter& adapter);

// Links target as COM<n> in the ports folder for the first n that has no entry
// and reaches no available device, creating the folder if needed. An existing
// entry is never replaced. A target that a number already reaches keeps it.
// The target may be a network address (rfc2217://HOST:PORT, tcp://HOST:PORT).
[[nodiscard]] Assignment Assign(const std::string& target, const PortPlaces& places = {});
// The same with n at most lastNumber (LastOfferedPort: only numbers the window's
// list offers); when none of them is free, nothing is linked and error says so.
[[nodiscard]] Assignment Assign(const std::string& target, int lastNumber, const PortPlaces& places = {});

} // namespace krt::serial
