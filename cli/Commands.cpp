#include "cli/Commands.h"

#include <memory>

#include "cli/Errors.h"
#include "cli/Json.h"
#include "cli/Parameters.h"
#include "cli/PortTarget.h"
#include "cli/Report.h"
#include "cli/Session.h"
#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "serial/PortDiscovery.h"

namespace krt::cli {

namespace {

// A connected session: the controller found and, unless the command needs
// no more than that, its configuration read.
struct Connection {
    enum class Reach { Found, Read };
    Connection(const CommonOptions& options, std::ostream& err, Reach reach = Reach::Read)
        : target(options.port, options.device),
          session(target.Com(), target.Name(), options.verbose ? &err : nullptr) {
        if (reach == Reach::Read)
            session.Connect();
        else
            session.Find();
    }
    PortTarget target;
    Session session;
};

const char* AccessName(serial::PortAccess access) {
    switch (access) {
    case serial::PortAccess::Free: return "free";
    case serial::PortAccess::Held: return "held";
    case serial::PortAccess::Forbidden: return "forbidden";
    case serial::PortAccess::Absent: break;
    }
    return "absent";
}

} // namespace

void ListPorts(const CommonOptions& options, std::ostream& out) {
    const auto ports = serial::AvailablePorts();
    if (options.json) {
        std::vector<std::string> items;
        for (const serial::PortStatus& p : ports) {
            std::vector<std::string> holders;
            for (const serial::Holder& h : p.holders)
                holders.push_back(JsonObject().Number("pid", h.pid).Text("program", h.program).Str());
            items.push_back(JsonObject()
                                .Number("number", p.number)
                                .Text("entry", p.entry)
                                .Text("device", p.device)
                                .Text("by_id", p.byId)
                                .Text("access", AccessName(p.access))
                                .Raw("holders", JsonArray(holders))
                                .Text("group", p.group)
                                .Str());
        }
        out << JsonObject().Raw("ports", JsonArray(items)).Str() << '\n';
        return;
    }
    if (ports.empty())
        out << "No serial ports found.\n";
    for (const serial::PortStatus& p : ports) {
        out << "COM" << p.number << "  " << (p.device.empty() ? p.entry : p.device);
        if (!p.byId.empty())
            out << "  " << p.byId;
        out << "  " << serial::Explain(p) << '\n';
    }
}

void Identify(const CommonOptions& options, std::ostream& out, std::ostream& err) {
    Connection c(options, err, Connection::Reach::Found);
    const auto& config = c.session.Config();
    if (options.json) {
        out << JsonObject()
                   .Text("port", c.target.Name())
                   .Text("firmware", config.FirmwareText)
                   .Number("firmware_version", config.FirmwareVersion)
                   .Number("baud", c.session.PortBaud())
                   .Str()
            << '\n';
        return;
    }
    out << "KRT-Zara on " << c.target.Name() << ": firmware " << config.FirmwareText << ", " << c.session.PortBaud()
        << " baud\n";
}

void Read(const CommonOptions& options, const std::string& outputFile, std::ostream& out, std::ostream& err) {
    Connection c(options, err);
    const auto& config = c.session.Config();
    if (!outputFile.empty()) {
        if (const auto error = config::ReplaceFile(outputFile, config::ConfigFileText(config)))
            throw CliError(Exit::Usage, outputFile + ": " + *error);
    }
    if (options.json) {
        JsonObject o;
        o.Text("port", c.target.Name());
        if (!outputFile.empty())
            o.Text("file", outputFile);
        out << o.Raw("config", ConfigJson(config)).Str() << '\n';
        return;
    }
    if (!outputFile.empty()) {
        out << "Saved the configuration of " << c.target.Name() << " to " << outputFile << '\n';
        return;
    }
    out << ConfigText(config);
}

namespace {

// Far above the largest file the tool writes (24 + 6 * 36 + 1 short lines).
constexpr std::size_t MaxConfigFileBytes = 64 * 1024;

std::string ConfigFileBytes(const std::string& path) {
    std::string why;
    const auto text = config::ReadWholeFile(path, &why);
    if (!text)
        throw CliError(Exit::Usage, path + ": " + why);
    if (text->size() > MaxConfigFileBytes)
        throw CliError(Exit::Usage, path + ": too large for a configuration file");
    return *text;
}

// The file's configuration over `current`, or the usage error that names the line at fault.
config::DeviceConfig ReadConfigFileAt(const std::string& path, const std::string& text,
                                      const config::DeviceConfig& current) {
    try {
        return config::ReadConfigFile(text, current);
    } catch (const config::ConfigFileError& e) {
        throw CliError(Exit::Usage, path + ": " + e.what());
    } catch (const config::ConfigFileConversionError& e) {
        const std::string line = "Line " + std::to_string(e.line()) + ": ";
        if (e.text().empty())
            throw CliError(Exit::Usage, path + ": " + line + "a whole number is missing.");
        throw CliError(Exit::Usage, path + ": " + line + "'" + e.text() + "' is no whole number.");
    }
}

} // namespace

void Restore(const CommonOptions& options, const std::string& file, std::ostream& out, std::ostream& err) {
    // Checked whole before the port is touched: a bad file sends nothing.
    const std::string text = ConfigFileBytes(file);
    (void)ReadConfigFileAt(file, text, config::DeviceConfig{});
    Connection c(options, err);
    // Taken over what the controller holds: a list without a selection in the
    // file keeps the controller's value, and so do the points it has none for.
    const config::DeviceConfig wanted = ReadConfigFileAt(file, text, c.session.Config());
    c.session.WriteConfiguration(wanted);
    c.session.Read();
    const auto differences = Differences(wanted, c.session.Config());
    if (!differences.empty()) {
        std::string listed;
        for (const std::string& d : differences)
            listed += (listed.empty() ? "" : "; ") + d;
        throw CliError(Exit::Device, "after the restore the controller on " + c.target.Name() + " differs from " +
                                         file + ": " + listed);
    }
    if (options.json) {
        out << JsonObject().Text("port", c.target.Name()).Text("file", file).Bool("verified", true).Str() << '\n';
        return;
    }
    out << "Restored " << file << " to " << c.target.Name() << "; read back and verified.\n";
}

void Set(const CommonOptions& options, const std::string& name, const std::string& text, std::ostream& out,
         std::ostream& err) {
    const ParameterInfo* parameter = FindParameter(name);
    if (!parameter) {
        std::string names;
        for (const ParameterInfo& p : Parameters())
            names += (names.empty() ? "" : ", ") + std::string(p.name);
        throw CliError(Exit::Usage, "no parameter '" + name + "'; the names are " + names);
    }
    const int value = ParseParameterValue(*parameter, text);
    Connection c(options, err, Connection::Reach::Found);
    c.session.WriteParameter(parameter->number, value);
    // An acknowledgement says the frame arrived; reading it back says it was kept.
    c.session.ReadParameter(parameter->number);
    const int held = ParameterValue(c.session.Config(), parameter->number);
    if (held != value)
        throw CliError(Exit::Device, "the controller on " + c.target.Name() + " holds " + name + " " +
                                         ParameterText(*parameter, held) + " after writing " +
                                         ParameterText(*parameter, value));
    if (options.json) {
        out << JsonObject()
                   .Text("port", c.target.Name())
                   .Text("name", name)
                   .Raw("value", ParameterJson(*parameter, value))
                   .Str()
            << '\n';
        return;
    }
    out << name << " = " << ParameterText(*parameter, value) << " on " << c.target.Name() << '\n';
}

void Baud(const CommonOptions& options, int baud, std::ostream& out, std::ostream& err) {
    if (baud != 4800 && baud != 9600)
        throw CliError(Exit::Usage, "the baud rate is 4800 or 9600, not " + std::to_string(baud));
    Connection c(options, err, Connection::Reach::Found);
    c.session.ChangeHostBaud(baud);
    if (options.json) {
        out << JsonObject().Text("port", c.target.Name()).Number("baud", baud).Str() << '\n';
        return;
    }
    out << "The controller on " << c.target.Name() << " runs at " << baud << " baud\n";
}

void Defaults(const CommonOptions& options, std::ostream& out, std::ostream& err) {
    // The defaults command's answer starts the read that shows them.
    Connection c(options, err, Connection::Reach::Found);
    c.session.RestoreDefaults();
    if (options.json) {
        out << JsonObject().Text("port", c.target.Name()).Raw("config", ConfigJson(c.session.Config())).Str() << '\n';
        return;
    }
    out << "Factory settings restored on " << c.target.Name() << ":\n" << ConfigText(c.session.Config());
}

} // namespace krt::cli
