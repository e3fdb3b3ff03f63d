#include "cli/PortTarget.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "cli/Errors.h"
#include "serial/NetworkPort.h"
#include "serial/PortDiscovery.h"

namespace krt::cli {

namespace fs = std::filesystem;

namespace {

std::string Listed(const std::vector<serial::PortStatus>& ports, const std::vector<serial::UsbAdapter>& adapters) {
    std::string text;
    for (const serial::PortStatus& p : ports)
        text += (text.empty() ? "" : ", ") + ("COM" + std::to_string(p.number));
    for (const serial::UsbAdapter& a : adapters)
        text += (text.empty() ? "" : ", ") + a.LinkTarget();
    return text;
}

} // namespace

PortTarget::PortTarget(const CommonOptions& options, std::ostream& err) {
    std::optional<int> port = options.port;
    std::string device = options.device;
    if (!port && device.empty()) {
        // As a user with one adapter expects: no need to know its number first.
        const auto ports = serial::AvailablePorts(options.places);
        const auto adapters = serial::UnassignedAdapters(options.places);
        if (ports.empty() && adapters.empty())
            throw CliError(Exit::Port, "no serial port found in " + options.places.portsDir + " or " +
                                           options.places.devRoot + "; give one with --port N or --device PATH");
        if (ports.size() + adapters.size() > 1)
            throw CliError(Exit::Usage, "say which port: --port N or --device PATH (this machine has " +
                                            Listed(ports, adapters) + ")");
        if (!ports.empty()) {
            port = ports.front().number;
            if (!options.quiet)
                err << "krt: using COM" << *port << " (" << ports.front().device << "), the only port found\n";
        } else {
            device = adapters.front().LinkTarget();
            if (!options.quiet)
                err << "krt: using " << device
                    << ", the only serial adapter found (krt assign gives it a port number)\n";
        }
    }
    if (port) {
        com_ = *port;
        name_ = "COM" + std::to_string(*port);
        device_ = serial::DevicePath(*port, options.places.portsDir, options.places.devRoot);
        return;
    }
    useDevice(device);
}

void PortTarget::useDevice(const std::string& device) {
    // A serial server's address stands in the folder as it was given.
    const bool network = device.find("://") != std::string::npos;
    if (network && !serial::ParseNetworkAddress(device))
        throw CliError(Exit::Usage, device + " is not a network port address (rfc2217://HOST:PORT or tcp://HOST:PORT)");
    std::error_code missing;
    if (!network && !fs::exists(device, missing))
        throw CliError(Exit::Port, device + " does not exist");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/krt-ports-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw CliError(Exit::Port, "cannot make a folder for " + device + ": " + std::strerror(errno));
    privateDir_ = pattern;
    std::error_code ec;
    const fs::path target = network ? fs::path(device) : fs::absolute(device, ec);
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
    device_ = device;
}

std::string PortTarget::DeviceLine() const {
    std::string line = "COM" + std::to_string(com_) + " = " + device_;
    std::error_code error;
    if (const auto address = serial::NetworkTargetOf(device_); address && address->text != device_)
        line += " -> " + address->text;
    else if (const auto target = fs::canonical(device_, error); !error && target != device_)
        line += " -> " + target.string();
    return line;
}

std::string PortTarget::ResolvedDevice() const {
    if (const auto address = serial::NetworkTargetOf(device_))
        return address->text;
    std::error_code error;
    const auto target = fs::canonical(device_, error);
    return error ? device_ : target.string();
}

PortTarget::~PortTarget() {
    if (privateDir_.empty())
        return;
    std::error_code ignored;
    fs::remove_all(privateDir_, ignored);
}

} // namespace krt::cli
