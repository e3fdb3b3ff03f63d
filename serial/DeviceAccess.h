#pragma once
// Why a serial device cannot be had: the programs that hold it (from /proc) and
// the group whose members may open it. Used by the port list and by the port's
// own open errors, so both name the same culprit.

#include <optional>
#include <string>
#include <vector>

namespace krt::serial {

struct Holder {
    int pid = 0;
    std::string program; // the name the process was started by (its command line's first word)
};

// What a path finally names after all links (e.g. /dev/ttyUSB0); empty when it
// names nothing.
[[nodiscard]] std::string ResolvedDevice(const std::string& path);

// Other processes with the device open, found through <proc>/<pid>/fd; this
// process is left out, and so is the other end of a pseudo-terminal (the
// process holding its master, e.g. an emulator): that is the device, not a
// rival. Empty where /proc does not tell (other users' processes are hidden
// from an unprivileged user).
[[nodiscard]] std::vector<Holder> HoldersOf(const std::string& device, const std::string& proc = "/proc");

// The name a process was started by, whole, from /proc/<pid>/cmdline, else its
// executable, else its (cut) command name.
[[nodiscard]] std::string ProgramName(const std::string& pidDir);

// The live process that holds the device through a UUCP lock file
// (<lockDir>/LCK..ttyUSB0); nothing for a stale lock or none.
[[nodiscard]] std::optional<Holder> UucpLockHolder(const std::string& device, const std::string& lockDir = "/var/lock");

// "ModemManager, pid 812; minicom, pid 900"
[[nodiscard]] std::string DescribeHolders(const std::vector<Holder>& holders);

// The group whose members may read and write the device (e.g. "dialout"), or
// empty when its mode grants no such group (or only root's).
[[nodiscard]] std::string AccessGroupOf(const std::string& device);

// What the user can do about a device that refuses them: join its group, or
// nothing short of root where only the owner may open it. A device that cannot
// be examined gets the usual advice for serial devices (the dialout group).
[[nodiscard]] std::string PermissionAdvice(const std::string& device);

} // namespace krt::serial
