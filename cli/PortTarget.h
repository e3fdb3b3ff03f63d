#pragma once
// The port a command talks to. A port number is used as it is; a device path
// is reached through a private ports folder that holds only COM1 -> the
// device, so the port component resolves it the way it resolves every port.

#include <optional>
#include <string>

namespace krt::cli {

class PortTarget {
public:
    // Raises CliError(Usage) without a port or a device, CliError(Port) when
    // the private folder cannot be made.
    PortTarget(const std::optional<int>& port, const std::string& device);
    ~PortTarget();
    PortTarget(const PortTarget&) = delete;
    PortTarget& operator=(const PortTarget&) = delete;

    [[nodiscard]] int Com() const { return com_; }
    // "COM3", or the device path as given.
    [[nodiscard]] const std::string& Name() const { return name_; }

private:
    int com_ = 0;
    std::string name_;
    std::string privateDir_;
};

} // namespace krt::cli
