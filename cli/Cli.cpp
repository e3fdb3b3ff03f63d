/*
 * Turns krt's arguments into one call of a command function, and that call's outcome into an exit
 * code. RunCli declares the global options and subcommands with CLI11 as locals and gives every
 * subcommand a footer that repeats the global options; get and set also list the parameter names
 * and values. It checks the command word against the subcommands before parsing. After the parse
 * it answers help itself, then dispatches to exactly one command. CliError and any other
 * std::exception both end in Failed, which writes the stderr line and, with --json, the JSON error
 * object.
 */
#include "cli/Cli.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <memory>
#include <string_view>

#include "cli/Commands.h"
#include "cli/Errors.h"
#include "cli/Firmware.h"
#include "cli/Interrupt.h"
#include "cli/Json.h"
#include "cli/Parameters.h"
#include "config/History.h"
#include "serial/PortDiscovery.h"
#include "serial/PortNames.h"

namespace krt::cli {

namespace {

// The raw string keeps its line breaks and indentation exactly as printed under krt --help.
constexpr const char* Footer = R"(Examples:
  krt ports
  krt assign
  krt --port 3 identify
  krt --port 3 read -o backup.krt
  krt --port 3 read -o - | gzip > backup.krt.gz
  krt --device /dev/ttyUSB0 restore backup.krt
  krt --port 3 diff backup.krt
  krt --port 3 get tolerance
  krt --port 3 set offset -15
  krt --port 3 set speed-function Yaesu-Kenpro
  krt --port 3 --json read
  krt compile app12.hex app12.acy
  krt --port 3 flash app12.acy
  krt history
  krt --port 3 undo
  krt help read

Without --port and --device, the one port or USB adapter of the machine is used.

Before restore, defaults, flash and undo the controller's configuration is
saved in the history folder (krt history lists it, krt undo goes back).

Exit codes: 0 done, 1 the controller answered wrongly or not at all (for diff also:
it differs from the file), 2 bad usage, a bad input file, no backup to undo or diff
with or one of another controller, 3 the port cannot be had or failed,
128 + the signal's number when stopped by one (130 for Ctrl+C).)";

// Lists every parameter as "name: values" for the get and set footers. A list parameter shows its
// items, any other its minimum..maximum, so a parameter with minimum 0 and maximum 10 reads "name:
// 0..10".
std::string SetHelp() {
    std::string text = "Names and values:";
    for (const ParameterInfo& p : Parameters()) {
        text += "\n  " + std::string(p.name) + ": ";
        if (p.isList()) {
            // The separator goes before every item but the first, so three items read "a | b | c".
            for (std::size_t i = 0; i < p.items.size(); ++i)
                text += (i ? " | " : "") + std::string(p.items[i]);
        } else {
            text += std::to_string(p.minimum) + ".." + std::to_string(p.maximum);
        }
    }
    return text + "\nA list value is its text as the window shows it (\"-\" may stand for \"/\");"
                  "\na list of words also takes its 0-based index, a list of numbers only its numbers.";
}

// The options of krt itself, as a subcommand's help shows them: they may
// stand after the command too.
std::string GlobalOptionsHelp(const CLI::App& app) {
    std::string text = "Global options (before or after the command):";
    for (const CLI::Option* option : app.get_options()) {
        // get_name(false, true) joins all of an option's names with commas, e.g. "-v,--verbose",
        // which is also the form in which help and version are recognised and skipped.
        std::string name = option->get_name(false, true);
        if (name == "-h,--help" || name == "--version")
            continue;
        // A flag has type size 0 and shows no type name; an option that takes a value gets its
        // name, e.g. "--port N".
        if (option->get_type_size() != 0)
            name += " " + option->get_type_name();
        // Descriptions line up 28 characters after the indent: "--port N" (8 characters) gets 20
        // spaces of padding, and a name of 28 or more characters gets a single space.
        text += "\n  " + name + std::string(name.size() < 28 ? 28 - name.size() : 1, ' ') + option->get_description();
    }
    return text;
}

CLI::App* FindCommand(CLI::App& app, std::string_view name) {
    // An empty filter makes get_subcommands return every subcommand; the result is nullptr when no
    // name matches.
    for (CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == name)
            return sub;
    return nullptr;
}

// The options that take a value, so that the value is not taken for a command.
bool TakesValue(std::string_view arg) { return arg == "--port" || arg == "--device" || arg == "--retries"; }

// The first word that is no option: the command, as the user typed it.
std::string_view CommandWord(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // After "--" nothing more is an option, so the next argument is the command, or there is
        // none.
        if (arg == "--")
            return i + 1 < argc ? argv[i + 1] : "";
        // Steps over the option's value, so in "krt --port 3 read" the command is "read", not "3";
        // "--port=3" is a single argument and the dash test below skips it.
        if (TakesValue(arg)) {
            ++i;
            continue;
        }
        // Every other option, such as --json or -v, is skipped; a lone "-" starts with a dash and
        // is skipped too.
        if (!arg.empty() && arg[0] == '-')
            continue;
        return arg;
    }
    return {};
}

// Scans the raw arguments rather than the parsed flag, because a failed parse never sets
// common.json, yet its failure must still come out as JSON.
bool AskedForJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

// One line on stderr; with --json also the object a script reads on stdout.
int Failed(Exit exit, const std::string& message, bool json, std::ostream& out, std::ostream& err) {
    // The Exit value is both the process's exit code and the "exit" field of the JSON object.
    const int code = static_cast<int>(exit);
    err << "krt: " << message << '\n';
    if (json)
        out << JsonLine({{"error", message}, {"exit", code}}) << '\n';
    return code;
}

// CLI11 runs "Excludes: --device" between an option's name and its text; the
// texts say which options go together in words instead.
class HelpFormatter final : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        // A flag gets no text after its name; an option with a value shows its type name, and a
        // required one is followed by the REQUIRED label.
        if (option->get_type_size() == 0)
            return {};
        std::string text = option->get_type_name().empty() ? "" : " " + option->get_type_name();
        return option->get_required() ? text + " " + get_label("REQUIRED") : text;
    }
};

} // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool errIsTerminal) {
    CLI::App app{"krt: the KRT-Zara service tool on the command line", "krt"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(Footer);
    // Exactly one subcommand: none or two make a parse error, which ends in Exit::Usage.
    app.require_subcommand(1, 1);
    app.fallthrough(); // common options may stand before or after the subcommand
    // CLI11 raises the version flag as a ParseError with exit code 0, so it is handled below
    // together with --help.
    app.set_version_flag("--version", "krt " KRT_VERSION "\n" KRT_LICENCE_NOTICE);

    CommonOptions common;
    common.terminal = errIsTerminal;
    // Backups, history, undo and diff all find the folder through CommonOptions.
    common.historyFolder = config::HistoryFolder(serial::DataFolder());
    // Parsed into a local; CommonOptions gets the number only when --port was actually given.
    int port = 0;
    // Numbers outside 1..LastListedPort make a parse error; the empty description keeps the range
    // out of the help text.
    auto* portOption = app.add_option("--port", port, "Port number N: the entry COM<N> of the ports folder (not with --device)")
                           ->check(CLI::Range(1, serial::LastListedPort).description(""))
                           ->type_name("N");
    auto* deviceOption =
        app.add_option("--device", common.device, "Device path, e.g. /dev/ttyUSB0 (not with --port)")->type_name("PATH");
    portOption->excludes(deviceOption);
    app.add_flag("--json", common.json, "Machine-readable output; a failure too: {\"error\": ..., \"exit\": N}");
    auto* verbose = app.add_flag("-v,--verbose", common.verbose,
                                 "The port's device and every frame to stderr, as the window's log shows them (not with --quiet)");
    app.add_option("--retries", common.retries,
                   "Ask again up to N times for an answer lost on the line (default 3; 0: give up at once)")
        ->check(CLI::Range(0, 10).description(""))
        ->type_name("N");
    // Giving -q together with -v is a usage error, just as --port together with --device is.
    app.add_flag("-q,--quiet", common.quiet, "Only errors: no progress, no notes, no confirmation of a change (not with --verbose)")
        ->excludes(verbose);

    auto* ports = app.add_subcommand("ports", "The serial ports and the USB adapters without a number, and whether each is free");
    std::string assignDevice;
    auto* assign = app.add_subcommand("assign", "Give a USB adapter the first free port number and print it");
    assign->add_option("device", assignDevice, "DEVICE (default: the one adapter without a number)");
    auto* identify = app.add_subcommand("identify", "Find the controller (4800, then 9600 baud); show its firmware");
    std::string outputFile;
    auto* read = app.add_subcommand("read", "Read the whole configuration; print it or save it as a .krt file");
    read->add_option("-o,--output", outputFile, "Save to FILE.krt in the window's format; - writes it to stdout")
        ->type_name("FILE");
    std::string restoreFile;
    auto* restore = app.add_subcommand("restore", "Check a .krt file whole, write it with its point tables, verify");
    restore->add_option("file", restoreFile, "FILE.krt")->required();
    bool dryRun = false;
    restore->add_flag("--dry-run", dryRun, "Print the values the file would change, as diff does; write nothing");
    std::string diffFile;
    auto* diff = app.add_subcommand("diff", "Compare the controller with a .krt file: one line per value that differs");
    diff->add_option("file", diffFile, "FILE.krt (default: the backup undo would take)");
    std::string getName;
    auto* get = app.add_subcommand("get", "Read one parameter and print its value as set takes it");
    get->add_option("name", getName, "Parameter name")->required();
    std::string name;
    std::string value;
    auto* set = app.add_subcommand("set", "Write one parameter and read it back");
    set->add_option("name", name, "Parameter name")->required();
    set->add_option("value", value, "New value")->required();
    int baud = 0;
    auto* baudCommand = app.add_subcommand("baud", "Switch the controller's host baud rate");
    baudCommand->add_option("rate", baud, "4800 or 9600")->required()->check(CLI::IsMember({4800, 9600}));
    auto* defaults = app.add_subcommand("defaults", "Restore the controller's factory settings and show them");
    std::string image;
    auto* flash = app.add_subcommand("flash", "Replace the controller's firmware with an image file (.acy)");
    flash->add_option("image", image, "IMAGE.acy")->required();
    auto* history = app.add_subcommand("history", "List the backups made before bulk changes, newest first");
    bool undoList = false;
    auto* undo = app.add_subcommand("undo", "Restore the newest backup of the controller, after a backup of its own");
    undo->add_flag("--list", undoList, "Show the controller's backups and which one undo takes; change nothing");
    bool undoForce = false;
    undo->add_flag("--force", undoForce,
                   "Restore the backup even when it was made of another controller than the one on the port");
    std::string hex;
    std::string compiled;
    auto* compile = app.add_subcommand("compile", "Build an image file (.acy) from an Intel HEX file");
    compile->add_option("hex", hex, "FILE.hex")->required();
    compile->add_option("image", compiled, "IMAGE.acy")->required();
    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Show the help of krt, or of COMMAND (the same as krt COMMAND --help)");
    help->add_option("command", helpTopic, "COMMAND");

    // Every subcommand footer shows the global options, because fallthrough lets them stand after
    // the command; the get and set footers list the parameters first.
    const std::string global = GlobalOptionsHelp(app);
    for (CLI::App* sub : app.get_subcommands({}))
        sub->footer(sub == set || sub == get ? SetHelp() + "\n\n" + global : global);

    // Taken before the parse: afterwards the help of krt turns into the help of the command chosen.
    const std::string krtHelp = app.help();
    const bool json = AskedForJson(argc, argv);
    // An unknown command word is reported here, before parsing, with a pointer to krt --help; when
    // no command was typed at all, the parse's own error reports it.
    const std::string_view command = CommandWord(argc, argv);
    if (!command.empty() && !FindCommand(app, command))
        return Failed(Exit::Usage, "'" + std::string(command) + "' is not a krt command; see krt --help", json, out,
                      err);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // For these, app.exit prints the help or the version and returns 0; every other parse
        // error becomes a usage failure with a pointer to krt --help.
        if (e.get_exit_code() == 0)
            return app.exit(e, out, err); // --help, --version
        return Failed(Exit::Usage, std::string(e.what()) + " (see krt --help)", json, out, err);
    }
    // Copied only when given, so CommonOptions keeps its own default when --port is absent.
    if (portOption->count() > 0)
        common.port = port;

    // Help is answered without touching a port. Without a topic it prints krt's help as taken
    // before the parse; with a topic it prints that command's help under the name "krt".
    if (*help) {
        if (helpTopic.empty()) {
            out << krtHelp;
            return static_cast<int>(Exit::Done);
        }
        CLI::App* topic = FindCommand(app, helpTopic);
        if (!topic)
            return Failed(Exit::Usage, "'" + helpTopic + "' is not a krt command; see krt --help", json, out, err);
        out << topic->help("krt");
        return static_cast<int>(Exit::Done);
    }

    // ClearInterrupt runs first, and the handlers object lives until RunCli returns, so it spans
    // whichever command runs.
    ClearInterrupt();
    const InterruptHandlers handlers;
    try {
        // Exactly one branch runs, since the parse required one subcommand. Only diff turns its
        // result into an exit code of its own: Exit::Differs when the controller and the file
        // differ.
        if (*ports)
            ListPorts(common, out);
        else if (*assign)
            AssignPort(common, assignDevice, out);
        else if (*identify)
            Identify(common, out, err);
        else if (*read)
            Read(common, outputFile, out, err);
        else if (*restore)
            Restore(common, restoreFile, dryRun, out, err);
        else if (*diff)
            return static_cast<int>(Diff(common, diffFile, out, err) ? Exit::Done : Exit::Differs);
        else if (*get)
            Get(common, getName, out, err);
        else if (*set)
            Set(common, name, value, out, err);
        else if (*baudCommand)
            Baud(common, baud, out, err);
        else if (*defaults)
            Defaults(common, out, err);
        else if (*flash)
            Flash(common, image, out, err);
        else if (*history)
            History(common, out);
        else if (*undo)
            Undo(common, undoList, undoForce, out, err);
        else if (*compile)
            Compile(common, hex, compiled, out, err);
    } catch (const CliError& e) {
        // A CliError carries its own exit code; common.json is trustworthy here because the parse
        // has already succeeded.
        return Failed(e.exit(), e.what(), common.json, out, err);
    } catch (const std::exception& e) {
        // Any other std::exception is reported with its text and Exit::Device.
        return Failed(Exit::Device, e.what(), common.json, out, err);
    }
    return static_cast<int>(Exit::Done);
}

} // namespace krt::cli
