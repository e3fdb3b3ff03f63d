// "krt ports" and "krt assign": the machine's ports by number, the USB
// adapters no number reaches yet, and giving one a number.
#include "cli/Commands.h"
#include "cli/Errors.h"
#include "cli/Json.h"

namespace krt::cli {

namespace {

// JSON spelling of each access state; a value outside the enumerators falls through to "absent",
// as Absent itself does.
const char* AccessName(serial::PortAccess access) {
    switch (access) {
    case serial::PortAccess::Free: return "free";
    case serial::PortAccess::Held: return "held";
    case serial::PortAccess::Forbidden: return "forbidden";
    case serial::PortAccess::Network: return "network";
    case serial::PortAccess::Absent: break;
    }
    return "absent";
}

// Shown after every unassigned adapter in the text listing only.
constexpr char NoNumberYet[] = "No port number yet: krt assign gives it one";

} // namespace

// Lists numbered ports, then unassigned adapters, either as one JSON line or as one text line per
// entry. The text form says when both lists are empty, while JSON prints empty arrays.
void ListPorts(const CommonOptions& options, std::ostream& out) {
    const auto ports = serial::AvailablePorts(options.places);
    const auto adapters = serial::UnassignedAdapters(options.places);
    if (options.json) {
        Json listed = Json::array();
        for (const serial::PortStatus& p : ports) {
            Json holders = Json::array();
            for (const serial::Holder& h : p.holders)
                holders.push_back({{"pid", h.pid}, {"program", h.program}});
            listed.push_back({{"number", p.number},
                              {"entry", p.entry},
                              {"device", p.device},
                              {"by_id", p.byId},
                              {"access", AccessName(p.access)},
                              {"holders", holders},
                              {"group", p.group}});
        }
        Json unassigned = Json::array();
        for (const serial::UsbAdapter& a : adapters)
            unassigned.push_back({{"device", a.device},
                                  {"path", a.path},
                                  {"by_id", a.byId},
                                  {"access", AccessName(serial::ProbeDevice(a.LinkTarget(), options.places).access)}});
        out << JsonLine({{"ports", listed}, {"adapters", unassigned}}) << '\n';
        return;
    }
    if (ports.empty() && adapters.empty())
        out << "No serial ports found.\n";
    for (const serial::PortStatus& p : ports) {
        // Falls back to the folder entry when no device is known for the number.
        out << "COM" << p.number << "  " << (p.device.empty() ? p.entry : p.device);
        if (!p.byId.empty())
            out << "  " << p.byId;
        out << "  " << serial::Explain(p) << '\n';
    }
    for (const serial::UsbAdapter& a : adapters) {
        out << "-  " << a.path;
        if (!a.byId.empty())
            out << "  " << a.byId;
        out << "  " << NoNumberYet;
        // One that cannot be opened says why before it is given a number.
        if (const serial::PortStatus status = serial::ProbeDevice(a.LinkTarget(), options.places); !serial::Usable(status))
            out << "; " << serial::Explain(status);
        out << '\n';
    }
}

// Gives a port number to the named device or, with none named, to the single unassigned adapter
// found. Finding none or several is an error that says what to do next.
void AssignPort(const CommonOptions& options, const std::string& device, std::ostream& out) {
    std::string target = device;
    if (target.empty()) {
        const auto adapters = serial::UnassignedAdapters(options.places);
        if (adapters.empty())
            throw CliError(Exit::Port, "every USB serial adapter found has a port number already (krt ports lists them)");
        if (adapters.size() > 1) {
            std::string listed;
            for (const serial::UsbAdapter& a : adapters)
                listed += (listed.empty() ? "" : ", ") + a.LinkTarget();
            throw CliError(Exit::Usage, "say which adapter: krt assign DEVICE (found " + listed + ")");
        }
        target = adapters.front().LinkTarget();
    }
    // The window's port list must be able to show the number given.
    const serial::Assignment assigned = serial::Assign(target, serial::LastOfferedPort, options.places);
    // A failed assignment's error text is passed on unchanged, with the port exit code.
    if (!assigned.ok())
        throw CliError(Exit::Port, assigned.error);
    if (options.json) {
        // created is false when the device already had that number; the text form says so in
        // words.
        out << JsonLine({{"port", "COM" + std::to_string(assigned.comNumber)},
                         {"number", assigned.comNumber},
                         {"device", target},
                         {"created", assigned.created}})
            << '\n';
        return;
    }
    out << "COM" << assigned.comNumber << " = " << target
        << (assigned.created ? "" : " (it had that number already)") << '\n';
}

} // namespace krt::cli
