/*
 * Picks the port a command talks to and makes a device path or network address reachable as COM1.
 * The constructor takes --port or --device from the options. With neither, it scans the numbered
 * ports and unassigned USB adapters, keeps those this user can open, and insists on exactly one. A
 * device goes to useDevice, which makes a temporary folder holding a COM1 symlink and points
 * KRT_PORTS_DIR at it; the destructor removes that folder.
 */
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

// Names usable ports as COMn and adapters by their link target, separated by commas, for the
// message asking the user to choose.
std::string Listed(const std::vector<serial::PortStatus>& ports, const std::vector<serial::UsbAdapter>& adapters) {
    std::string text;
    for (const serial::PortStatus& p : ports)
        text += (text.empty() ? "" : ", ") + ("COM" + std::to_string(p.number));
    for (const serial::UsbAdapter& a : adapters)
        text += (text.empty() ? "" : ", ") + a.LinkTarget();
    return text;
}

// "COM1 (/dev/ttyS0): No permission: ...; /dev/ttyUSB1: In use by cat, pid 812"
std::string WhyNot(const std::vector<std::pair<std::string, serial::PortStatus>>& unusable) {
    std::string text;
    for (const auto& [name, status] : unusable)
        text += (text.empty() ? "" : "; ") + name + ": " + serial::Explain(status);
    return text;
}

} // namespace

PortTarget::PortTarget(const CommonOptions& options, std::ostream& err) {
    std::optional<int> port = options.port;
    std::string device = options.device;
    if (!port && device.empty()) {
        // As a user with one adapter expects: no need to know its number first.
        // Only what this user can open now counts; the rest is named with the reason.
        std::vector<serial::PortStatus> ports;
        std::vector<serial::UsbAdapter> adapters;
        std::vector<std::pair<std::string, serial::PortStatus>> unusable;
        // Numbered ports that cannot be opened are kept for the message, labelled with their
        // number and device.
        for (serial::PortStatus& p : serial::AvailablePorts(options.places)) {
            if (serial::Usable(p))
                ports.push_back(std::move(p));
            else
                unusable.emplace_back("COM" + std::to_string(p.number) + " (" + p.device + ")", std::move(p));
        }
        // Adapters have no number, so each one is probed through its link target to learn whether
        // this user can open it.
        for (serial::UsbAdapter& a : serial::UnassignedAdapters(options.places)) {
            serial::PortStatus status = serial::ProbeDevice(a.LinkTarget(), options.places);
            if (serial::Usable(status))
                adapters.push_back(std::move(a));
            else
                unusable.emplace_back(a.LinkTarget(), std::move(status));
        }
        // Empty when nothing was unusable, so it can be appended to each message below without a
        // check.
        const std::string notUsable = unusable.empty() ? "" : "; cannot be used: " + WhyNot(unusable);
        if (ports.empty() && adapters.empty()) {
            if (unusable.empty())
                throw CliError(Exit::Port, "no serial port found in " + options.places.portsDir + " or " +
                                               options.places.devRoot + "; give one with --port N or --device PATH");
            throw CliError(Exit::Port, "no serial port that this user can open" + notUsable);
        }
        // Two usable candidates of either kind are already ambiguous; this is a usage error rather
        // than a port error.
        if (ports.size() + adapters.size() > 1)
            throw CliError(Exit::Usage, "say which port: --port N or --device PATH (this machine has " +
                                            Listed(ports, adapters) + notUsable + ")");
        if (!ports.empty()) {
            port = ports.front().number;
            if (!options.quiet)
                err << "krt: using COM" << *port << " (" << ports.front().device << "), the only usable port found"
                    << notUsable << "\n";
        } else {
            device = adapters.front().LinkTarget();
            if (!options.quiet)
                err << "krt: using " << device
                    << ", the only usable serial adapter found (krt assign gives it a port number)" << notUsable
                    << "\n";
        }
    }
    // A port number, whether given or found, is used through the shared ports folder; only a
    // device goes through useDevice.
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
    // mkdtemp replaces XXXXXX in place, so pattern names the created folder afterwards; an empty
    // or unset TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/krt-ports-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw CliError(Exit::Port, "cannot make a folder for " + device + ": " + std::strerror(errno));
    privateDir_ = pattern;
    std::error_code ec;
    // A local device is linked by its absolute path, since a relative link target would resolve
    // against the private folder; a network address is stored as the link's text.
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
    // For a network port, the line shows the server address when it differs from the given text;
    // otherwise a local path is followed through links and shown only if it ends somewhere else.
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
    // A path that cannot be resolved, for example one that no longer exists, is returned as
    // stored.
    return error ? device_ : target.string();
}

PortTarget::~PortTarget() {
    // Only a target set up through useDevice owns a folder; a numbered port leaves privateDir_
    // empty.
    if (privateDir_.empty())
        return;
    std::error_code ignored;
    fs::remove_all(privateDir_, ignored);
}

} // namespace krt::cli
