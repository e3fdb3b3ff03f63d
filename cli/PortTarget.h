#pragma once
// The port a command talks to. A port number is used as it is; a device path
// is reached through a private ports folder that holds only COM1 -> the
// device, so the port component resolves it the way it resolves every port.
// With neither, the one port or USB adapter the machine has is taken, and
// said so on `err` (unless --quiet).

#include <optional>
#include <ostream>
#include <string>

#include "cli/Commands.h"

namespace krt::cli {

class PortTarget {
public:
    // Raises CliError(Usage) when no port is given and the machine has
    // several, CliError(Port) when it has none or when the private folder
    // cannot be made.
    PortTarget(const CommonOptions& options, std::ostream& err);
    ~PortTarget();
    PortTarget(const PortTarget&) = delete;
    PortTarget& operator=(const PortTarget&) = delete;

    [[nodiscard]] int Com() const { return com_; }
    // "COM3", or the device path as given.
    [[nodiscard]] const std::string& Name() const { return name_; }
    // As the window logs a port it opens: "COM3 = ports/COM3 -> /dev/ttyUSB0".
    [[nodiscard]] std::string DeviceLine() const;
    // The device the port stands for at its end ("/dev/ttyUSB0"), or a server's address.
    [[nodiscard]] std::string ResolvedDevice() const;

private:
    void useDevice(const std::string& device);

    int com_ = 0;
    std::string name_;
    std::string device_; // what the number stands for
    std::string privateDir_;
};

} // namespace krt::cli
