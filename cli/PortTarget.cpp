#include "cli/PortTarget.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "cli/Errors.h"

namespace krt::cli {

namespace fs = std::filesystem;

PortTarget::PortTarget(const std::optional<int>& port, const std::string& device) {
    if (port) {
        com_ = *port;
        name_ = "COM" + std::to_string(*port);
        return;
    }
    if (device.empty())
        throw CliError(Exit::Usage, "say which port: --port N or --device PATH");
    std::error_code missing;
    if (!fs::exists(device, missing))
        throw CliError(Exit::Port, device + " does not exist");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/krt-ports-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw CliError(Exit::Port, "cannot make a folder for " + device + ": " + std::strerror(errno));
    privateDir_ = pattern;
    std::error_code ec;
    const fs::path target = fs::absolute(device, ec);
    if (!ec)
        fs::create_symlink(target, fs::path(privateDir_) / "COM1", ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(privateDir_, ignored); // no destructor runs for a throwing constructor
        throw CliError(Exit::Port, "cannot reach " + device + ": " + ec.message());
    }
    // Read by the port component at every open.
    ::setenv("KRT_PORTS_DIR", privateDir_.c_str(), 1);
    com_ = 1;
    name_ = device;
}

PortTarget::~PortTarget() {
    if (privateDir_.empty())
        return;
    std::error_code ignored;
    fs::remove_all(privateDir_, ignored);
}

} // namespace krt::cli
