#pragma once
// Port number n is the entry COM<n> of the ports folder; without an entry it
// is /dev/ttyS<n-1>. Every program of the package finds the folder by one
// rule: $KRT_PORTS_DIR when set, otherwise the per-user folder
// $XDG_DATA_HOME/krt-zara/ports (~/.local/share/krt-zara/ports) for an
// installed program, otherwise ports/ in the start directory of a build.

#include <string>

namespace krt::serial {

struct PortsPlaces {
    std::string env;            // $KRT_PORTS_DIR
    std::string program;        // the running program's own path
    std::string xdgDataHome;    // $XDG_DATA_HOME
    std::string home;           // $HOME
    std::string startDirectory; // where the program started
};
[[nodiscard]] std::string PortsDirectoryFor(const PortsPlaces& places);
[[nodiscard]] std::string PortsDirectory();
// The folder the programs keep their files in, as the window chooses its
// start folder: the per-user folder $XDG_DATA_HOME/krt-zara
// (~/.local/share/krt-zara) for an installed program, otherwise the start
// directory. $KRT_PORTS_DIR does not move it: that names ports only.
[[nodiscard]] std::string DataFolderFor(const PortsPlaces& places);
[[nodiscard]] std::string DataFolder();
[[nodiscard]] std::string DevicePath(int comNumber);
// The same mapping over a given ports folder and device root ("/dev" for the above).
[[nodiscard]] std::string DevicePath(int comNumber, const std::string& portsDir,
                                     const std::string& devRoot);
// "\\.\COM12" style names (the bootloader library's) resolve the same way.
[[nodiscard]] std::string DevicePathForName(const std::string& name);

} // namespace krt::serial
