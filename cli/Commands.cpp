/*
 * Carries out krt's controller commands. Each command opens a Connection (port target plus
 * Session) and follows the same pattern: check local input first, so that a bad file, name or
 * value sends nothing; then find or read the controller, act, and print either text or one JSON
 * line. Restore and defaults read the whole configuration and write a backup before changing
 * anything. Restore and set read back what they wrote and fail with Exit::Device when the
 * controller holds something else.
 */
#include "cli/Commands.h"

#include <memory>

#include "cli/Backup.h"
#include "cli/Errors.h"
#include "cli/Firmware.h"
#include "cli/Json.h"
#include "cli/Parameters.h"
#include "cli/PortTarget.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/Session.h"
#include "config/AtomicFile.h"
#include "config/ConfigDiff.h"
#include "config/ConfigFile.h"
#include "serial/PortDiagnosis.h"
#include "serial/PortDiscovery.h"

namespace krt::cli {

namespace {

// A session on the command's port, the device line and the frame log wired as -v asks.
struct Connection {
    // target is declared before session, so it is built first and its port and name exist when the
    // session is constructed from them; with -v, err becomes the frame log, otherwise nullptr is
    // passed.
    Connection(const CommonOptions& options, std::ostream& err)
        : target(options, err), session(target.Com(), target.Name(), options.verbose ? &err : nullptr) {
        session.SetDeviceLine(target.DeviceLine());
        session.SetRetries(options.retries);
    }
    PortTarget target;
    Session session;
};

} // namespace

void Identify(const CommonOptions& options, std::ostream& out, std::ostream& err) {
    Connection c(options, err);
    try {
        // A CliError other than Exit::Device passes on unchanged; only a controller that failed to
        // answer properly is looked into further.
        c.session.Find();
    } catch (const CliError& e) {
        // A controller whose update was cut short hears only its bootloader's sign text.
        if (e.exit() != Exit::Device)
            throw;
        // The session's port is closed first, so the checks below do not find krt's own session on
        // the line.
        c.session.Close();
        // A bootloader waiting for an update is given as the reason; failing that, a diagnosis of
        // the device may supply one; with neither, the original error is thrown as it was.
        if (const auto waiting = BootloaderWaiting(options, c.target, err))
            throw CliError(Exit::Device, e.what() + std::string(": ") + *waiting);
        // Silence has causes on this side too: another program on the line, a
        // modem manager probing a fresh adapter.
        const std::string why = serial::Explanation(serial::DiagnosePort(c.target.ResolvedDevice()),
                                                    serial::PortTrouble::NoReply);
        if (!why.empty())
            throw CliError(Exit::Device, e.what() + std::string(": ") + why);
        throw;
    }
    const auto& config = c.session.Config();
    if (options.json) {
        out << JsonLine({{"port", c.target.Name()},
                         {"firmware", config.FirmwareText},
                         {"firmware_version", config.FirmwareVersion},
                         {"baud", c.session.PortBaud()}})
            << '\n';
        return;
    }
    out << "KRT-Zara on " << c.target.Name() << ": firmware " << config.FirmwareText << ", " << c.session.PortBaud()
        << " baud\n";
}

void Read(const CommonOptions& options, const std::string& outputFile, std::ostream& out, std::ostream& err) {
    // "-" means the .krt text itself goes to stdout, which is why --json, also written to stdout,
    // is refused with it.
    const bool toStdout = outputFile == "-";
    if (toStdout && options.json)
        throw CliError(Exit::Usage, "read -o - writes the .krt file to standard output; --json cannot share it");
    Connection c(options, err);
    {
        // The bar exists only inside this block, so it is finished before anything is printed.
        ProgressBar bar(err, options.progress());
        c.session.OnReadProgress([&bar](int percent) { bar.Show(percent); });
        c.session.Connect();
    }
    const auto& config = c.session.Config();
    if (toStdout) {
        out << config::ConfigFileText(config) << std::flush;
        return;
    }
    if (!outputFile.empty()) {
        // ReplaceFile returns the error text, if any; a file that cannot be written counts as a
        // usage error, not a port failure.
        if (const auto error = config::ReplaceFile(outputFile, config::ConfigFileText(config)))
            throw CliError(Exit::Usage, outputFile + ": " + *error);
    }
    // With --json the configuration is printed even when it was also saved to a file.
    if (options.json) {
        Json o{{"port", c.target.Name()}};
        if (!outputFile.empty())
            o["file"] = outputFile;
        o["config"] = ConfigJson(config);
        out << JsonLine(o) << '\n';
        return;
    }
    if (!outputFile.empty()) {
        if (!options.quiet)
            out << "Saved the configuration of " << c.target.Name() << " to " << outputFile << '\n';
        return;
    }
    // With neither a file nor JSON, the configuration is printed as text.
    out << ConfigText(config);
}

namespace {

// Far above the largest file the tool writes (24 + 6 * 36 + 1 short lines).
constexpr std::size_t MaxConfigFileBytes = 64 * 1024;

std::string ConfigFileBytes(const std::string& path) {
    std::string why;
    // ReadWholeFile fills `why` when it returns nothing; a missing or unreadable file is a usage
    // error.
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

// A file named on the command line, checked whole before the port is touched: a bad file sends nothing.
std::string CheckedConfigFile(const std::string& path) {
    // Parsed over an empty DeviceConfig only to surface errors; the result is dropped, and the
    // file is parsed again over the controller's values once connected.
    std::string text = ConfigFileBytes(path);
    (void)ReadConfigFileAt(path, text, config::DeviceConfig{});
    return text;
}

// One object per differing value, holding its name, the controller's value and the file's.
Json ChangesJson(const std::vector<config::ValueChange>& changes) {
    Json list = Json::array();
    for (const config::ValueChange& change : changes)
        list.push_back(Json{{"name", change.name}, {"current", change.current}, {"file", change.file}});
    return list;
}

void PrintChanges(const std::vector<config::ValueChange>& changes, std::ostream& out) {
    for (const config::ValueChange& change : changes)
        out << config::ChangeLine(change) << '\n';
}

} // namespace

// The steps run in order: check the file, read the controller, let steps.check object, back up,
// write, read back and compare. steps.verified receives the backup path, which is empty when no
// backup was written.
void RestoreFile(const CommonOptions& options, const std::string& file, const std::string& action,
                 std::ostream& out, std::ostream& err, const RestoreSteps& steps) {
    const std::string text = CheckedConfigFile(file);
    Connection c(options, err);
    {
        ProgressBar bar(err, options.progress());
        c.session.OnReadProgress([&bar](int percent) { bar.Show(percent); });
        c.session.Connect();
    }
    if (steps.check)
        steps.check(c.target, c.session.Config());
    // The read the restore needs anyway is the state the backup keeps.
    const std::string backup = BackUpBefore(action, options, c.target, c.session.Config(), err, steps.note, {file});
    // The bar the callback refers to ended with its block above, so later reads must not call into
    // it.
    c.session.OnReadProgress(nullptr);
    // Set before writing, because from here on a stop leaves the controller only partly written.
    c.session.SetStopAdvice("the controller holds a partial configuration; run the restore again");
    // Taken over what the controller holds: a list without a selection in the
    // file keeps the controller's value, and so do the points it has none for.
    const config::DeviceConfig wanted = ReadConfigFileAt(file, text, c.session.Config());
    // Said before anything is written, so that a restore stopped half-way has told what it was about.
    const auto changes = config::ConfigChanges(c.session.Config(), wanted);
    if (!options.json && !options.quiet) {
        PrintChanges(changes, out);
        if (changes.empty())
            out << c.target.Name() << " already holds every value of " << file << "; it is written all the same.\n";
        out << std::flush;
    }
    c.session.WriteConfiguration(wanted);
    // Once the write is complete, a stop during the read-back means only the verification is
    // missing, so the advice changes.
    c.session.SetStopAdvice("all of " + file + " was written, but not read back to verify it");
    c.session.Read();
    const auto differences = Differences(wanted, c.session.Config());
    // Any difference fails with Exit::Device, even though every write was acknowledged; the
    // differences are joined with "; ".
    if (!differences.empty()) {
        std::string listed;
        for (const std::string& d : differences)
            listed += (listed.empty() ? "" : "; ") + d;
        throw CliError(Exit::Device, "after the restore the controller on " + c.target.Name() + " differs from " +
                                         file + ": " + listed);
    }
    if (steps.verified)
        steps.verified(backup);
    if (options.json) {
        out << JsonLine({{"port", c.target.Name()}, {"file", file}, {"changes", ChangesJson(changes)}, {"verified", true}})
            << '\n';
        return;
    }
    if (!options.quiet)
        out << "Restored " << file << " to " << c.target.Name() << "; read back and verified.\n";
}

void Restore(const CommonOptions& options, const std::string& file, bool dryRun, std::ostream& out,
             std::ostream& err) {
    // A dry run is a diff against the file; its result is dropped, so a dry run that finds changes
    // still ends with Exit::Done.
    if (dryRun)
        (void)Diff(options, file, out, err);
    else
        RestoreFile(options, file, "Restore", out, err);
}

// Returns true when the controller holds every value of the file; RunCli maps false to
// Exit::Differs.
bool Diff(const CommonOptions& options, const std::string& fileGiven, std::ostream& out, std::ostream& err) {
    std::string file = fileGiven;
    std::string text;
    // A named file is checked before the port is opened; the default backup can only be found once
    // the target is known, so it is checked afterwards.
    if (!file.empty())
        text = CheckedConfigFile(file);
    Connection c(options, err);
    if (file.empty()) {
        // The backup krt undo would take: what the controller held before its last bulk change.
        std::string why;
        const auto backup = UndoBackupPath(options, c.target, why);
        if (!backup)
            throw CliError(Exit::Usage, "no backup of " + c.target.Name() + " in " + options.historyFolder +
                                            " to compare with; name a file: krt diff FILE");
        file = *backup;
        // A non-empty `why` from UndoBackupPath is shown even with -q; otherwise the chosen file
        // is named unless quiet.
        if (!why.empty())
            err << "krt: " << why << '\n';
        else if (!options.quiet)
            err << "krt: comparing with " << file << '\n';
        text = CheckedConfigFile(file);
    }
    {
        ProgressBar bar(err, options.progress());
        c.session.OnReadProgress([&bar](int percent) { bar.Show(percent); });
        c.session.Connect();
    }
    // Parsed over the controller's values, as in RestoreFile, so list values and points that the
    // file lacks compare as equal.
    const config::DeviceConfig wanted = ReadConfigFileAt(file, text, c.session.Config());
    const auto changes = config::ConfigChanges(c.session.Config(), wanted);
    // With --json the result is one object, equal or not; as text, only the differing lines go to
    // out, and the note that all values match goes to err.
    if (options.json) {
        out << JsonLine({{"port", c.target.Name()},
                         {"file", file},
                         {"equal", changes.empty()},
                         {"changes", ChangesJson(changes)}})
            << '\n';
    } else {
        PrintChanges(changes, out);
        if (changes.empty() && !options.quiet)
            err << "krt: " << c.target.Name() << " holds every value of " << file << '\n';
    }
    return changes.empty();
}

namespace {

const ParameterInfo* NamedParameter(const std::string& name) {
    const ParameterInfo* parameter = FindParameter(name);
    // An unknown name is a usage error that lists every parameter name, separated by commas.
    if (!parameter) {
        std::string names;
        for (const ParameterInfo& p : Parameters())
            names += (names.empty() ? "" : ", ") + std::string(p.name);
        throw CliError(Exit::Usage, "no parameter '" + name + "'; the names are " + names);
    }
    return parameter;
}

} // namespace

void Get(const CommonOptions& options, const std::string& name, std::ostream& out, std::ostream& err) {
    const ParameterInfo* parameter = NamedParameter(name);
    Connection c(options, err);
    // Find only locates the controller; ReadParameter then reads this one parameter into the
    // session's configuration, from which ParameterValue takes it.
    c.session.Find();
    c.session.ReadParameter(parameter->number);
    const int held = ParameterValue(c.session.Config(), parameter->number);
    if (options.json) {
        out << JsonLine({{"port", c.target.Name()}, {"name", name}, {"value", ParameterJson(*parameter, held)}})
            << '\n';
        return;
    }
    // The value alone, as set takes it back; -q does not hide it: it is what was asked for.
    out << ParameterText(*parameter, held) << '\n';
}

void Set(const CommonOptions& options, const std::string& name, const std::string& text, std::ostream& out,
         std::ostream& err) {
    const ParameterInfo* parameter = NamedParameter(name);
    // The value is parsed before connecting, so a bad value sends nothing.
    const int value = ParseParameterValue(*parameter, text);
    Connection c(options, err);
    c.session.Find();
    c.session.WriteParameter(parameter->number, value);
    // An acknowledgement says the frame arrived; reading it back says it was kept.
    c.session.ReadParameter(parameter->number);
    const int held = ParameterValue(c.session.Config(), parameter->number);
    // A controller that acknowledges but keeps another value fails, and the message gives both
    // values in the notation set takes.
    if (held != value)
        throw CliError(Exit::Device, "the controller on " + c.target.Name() + " holds " + name + " " +
                                         ParameterText(*parameter, held) + " after writing " +
                                         ParameterText(*parameter, value));
    if (options.json) {
        out << JsonLine({{"port", c.target.Name()}, {"name", name}, {"value", ParameterJson(*parameter, value)}})
            << '\n';
        return;
    }
    if (!options.quiet)
        out << name << " = " << ParameterText(*parameter, value) << " on " << c.target.Name() << '\n';
}

void Baud(const CommonOptions& options, int baud, std::ostream& out, std::ostream& err) {
    // Checked here as well as by the parser's member check.
    if (baud != 4800 && baud != 9600)
        throw CliError(Exit::Usage, "the baud rate is 4800 or 9600, not " + std::to_string(baud));
    Connection c(options, err);
    c.session.Find();
    // From the switch on, a stop leaves the controller's rate unknown, hence the advice to
    // identify it.
    c.session.SetStopAdvice("run krt identify to find the rate it runs at");
    c.session.ChangeHostBaud(baud);
    if (options.json) {
        out << JsonLine({{"port", c.target.Name()}, {"baud", baud}}) << '\n';
        return;
    }
    if (!options.quiet)
        out << "The controller on " << c.target.Name() << " runs at " << baud << " baud\n";
}

namespace {
// The window's word for the same action, so both list it alike.
constexpr char DefaultsAction[] = "Default";
} // namespace

void Defaults(const CommonOptions& options, std::ostream& out, std::ostream& err) {
    // Held through a unique_ptr so that a connection whose read failed can be replaced by a new
    // one below.
    auto c = std::make_unique<Connection>(options, err);
    c->session.Find();
    // The read and the backup share one try: a device failure in either costs only the backup, and
    // the defaults are still restored.
    try {
        ProgressBar bar(err, options.progress());
        c->session.OnReadProgress([&bar](int percent) { bar.Show(percent); });
        c->session.Read();
        (void)BackUpBefore(DefaultsAction, options, c->target, c->session.Config(), err);
    } catch (const CliError& e) {
        // A signal ends the command as always; a read that failed costs only the backup.
        if (e.exit() != Exit::Device)
            throw;
        NoBackupBefore(DefaultsAction, "the controller could not be read: " + std::string(e.what()), err);
        // The failed read's session is spent; the command goes on in a fresh one.
        c.reset();
        c = std::make_unique<Connection>(options, err);
        c->session.Find();
    }
    // The bar from the try block is gone, so the callback that refers to it is dropped before the
    // next read.
    c->session.OnReadProgress(nullptr);
    c->session.SetStopAdvice("run krt read to see what it holds");
    {
        ProgressBar bar(err, options.progress());
        c->session.OnReadProgress([&bar](int percent) { bar.Show(percent); });
        // RestoreDefaults reports read progress through a bar of its own; afterwards Config()
        // holds the values printed below.
        c->session.RestoreDefaults();
    }
    if (options.json) {
        out << JsonLine({{"port", c->target.Name()}, {"config", ConfigJson(c->session.Config())}}) << '\n';
        return;
    }
    if (!options.quiet)
        out << "Factory settings restored on " << c->target.Name() << ":\n" << ConfigText(c->session.Config());
}

} // namespace krt::cli
