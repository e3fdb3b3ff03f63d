#pragma once
// Why a serial device cannot be had, or not alone: the programs that have it
// open (with a lock or without, this user's or another's), whether
// ModemManager or brltty runs and may have taken a USB adapter, and whether
// this user may open it. One answer for the window and for krt, so both name
// the same cause and the same fix.

#include "serial/DeviceAccess.h"

#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace krt::serial {

// The machine looked at: "" for this one; tests give a folder that holds the
// proc/, sys/, dev/ and var/lock/ of a machine of their making. The user is
// the one whose rights count.
struct SystemView {
    std::string root;
    uid_t uid = ::getuid();
    std::vector<gid_t> groups = CurrentGroups();
    [[nodiscard]] static std::vector<gid_t> CurrentGroups();
};

struct PortDiagnosis {
    std::string device;          // as the kernel names it, e.g. /dev/ttyUSB0
    bool present = false;        // the device node exists
    std::vector<Holder> holders; // have it open (seen in their /proc/<pid>/fd)
    // Other users' programs, whose descriptors cannot be seen, that may have it:
    // their command line names the device.
    std::vector<Holder> mayHold;
    std::vector<Holder> lockHolders; // claim it by a UUCP lock file
    std::vector<Holder> modemManager; // running, any user
    std::vector<Holder> brltty;       // running, any user
    bool usbAdapter = false;         // ttyUSB or ttyACM
    std::string usbVendor;           // four hex digits from sysfs, where known
    std::string usbProduct;
    bool mayOpen = true;  // its mode lets this user read and write it
    std::string advice;   // Forbidden: what the user can do (join a group, ...)
};

[[nodiscard]] PortDiagnosis DiagnosePort(const std::string& device, const SystemView& view = {});

// What the user is told, for the trouble met on the way in.
enum class PortTrouble {
    Busy,      // the open was refused: another program has it
    Forbidden, // the open was refused: no permission
    Gone,      // the device vanished (or never came) after plugging in
    NoReply,   // it opened, but nothing answered
};
// Sentences that name each cause found and its fix, or "" when nothing is found.
// Never advice to remove brltty, which a blind user needs: the fix for one
// adapter is a udev rule for that adapter.
[[nodiscard]] std::string Explanation(const PortDiagnosis& diagnosis, PortTrouble trouble);

// Where the package keeps the opt-in udev rules that the advice names.
inline constexpr char UdevExamplesFolder[] = "/usr/share/doc/krt-zara/examples";

} // namespace krt::serial
