#pragma once
// Port number n is the entry COM<n> of the ports folder ($KRT_PORTS_DIR, else
// ports/ in the start directory); without an entry it is /dev/ttyS<n-1>.

#include <string>

namespace krt::serial {

[[nodiscard]] std::string PortsDirectory();
[[nodiscard]] std::string DevicePath(int comNumber);
// The same mapping over a given ports folder and device root ("/dev" for the above).
[[nodiscard]] std::string DevicePath(int comNumber, const std::string& portsDir, const std::string& devRoot);
// "\\.\COM12" style names (the bootloader library's) resolve the same way.
[[nodiscard]] std::string DevicePathForName(const std::string& name);

} // namespace krt::serial
