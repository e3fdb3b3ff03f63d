#include "cli/Cli.h"

#include <CLI/CLI.hpp>

#include "cli/Commands.h"
#include "cli/Errors.h"
#include "cli/Firmware.h"
#include "cli/Parameters.h"
#include "serial/PortDiscovery.h"

namespace krt::cli {

namespace {

constexpr const char* Footer = R"(Examples:
  krt ports
  krt --port 3 identify
  krt --port 3 read -o backup.krt
  krt --device /dev/ttyUSB0 restore backup.krt
  krt --port 3 set offset -15
  krt --port 3 set speed-function Yaesu-Kenpro
  krt --port 3 --json read
  krt compile app12.hex app12.acy
  krt --port 3 flash app12.acy

Exit codes: 0 done, 1 the controller answered wrongly or not at all,
2 bad usage or a bad input file, 3 the port cannot be had or failed.)";

std::string SetHelp() {
    std::string text = "Names and values:";
    for (const ParameterInfo& p : Parameters()) {
        text += "\n  " + std::string(p.name) + ": ";
        if (p.isList()) {
            for (std::size_t i = 0; i < p.items.size(); ++i)
                text += (i ? " | " : "") + std::string(p.items[i]);
        } else {
            text += std::to_string(p.minimum) + ".." + std::to_string(p.maximum);
        }
    }
    return text + "\nA list value is its text as the window shows it (\"-\" may stand for \"/\");"
                  "\na list of words also takes its 0-based index, a list of numbers only its numbers.";
}

} // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"krt: the KRT-Zara service tool on the command line", "krt"};
    app.footer(Footer);
    app.require_subcommand(1, 1);
    app.fallthrough(); // common options may stand before or after the subcommand

    CommonOptions common;
    int port = 0;
    auto* portOption = app.add_option("--port", port, "Port number N: the entry COM<N> of the ports folder")
                           ->check(CLI::Range(1, serial::LastListedPort));
    auto* deviceOption = app.add_option("--device", common.device, "Device path, e.g. /dev/ttyUSB0");
    portOption->excludes(deviceOption);
    app.add_flag("--json", common.json, "Machine-readable output");
    app.add_flag("-v,--verbose", common.verbose, "Every frame to stderr, as the window's log shows it");

    auto* ports = app.add_subcommand("ports", "The serial ports of this machine and whether each is free");
    auto* identify = app.add_subcommand("identify", "Find the controller (4800, then 9600 baud); show its firmware");
    std::string outputFile;
    auto* read = app.add_subcommand("read", "Read the whole configuration; print it or save it as a .krt file");
    read->add_option("-o,--output", outputFile, "Save to FILE.krt in the window's format");
    std::string restoreFile;
    auto* restore = app.add_subcommand("restore", "Check a .krt file whole, write it with its point tables, verify");
    restore->add_option("file", restoreFile, "FILE.krt")->required();
    std::string name;
    std::string value;
    auto* set = app.add_subcommand("set", "Write one parameter and read it back");
    set->footer(SetHelp());
    set->add_option("name", name, "Parameter name")->required();
    set->add_option("value", value, "New value")->required();
    int baud = 0;
    auto* baudCommand = app.add_subcommand("baud", "Switch the controller's host baud rate");
    baudCommand->add_option("rate", baud, "4800 or 9600")->required()->check(CLI::IsMember({4800, 9600}));
    auto* defaults = app.add_subcommand("defaults", "Restore the controller's factory settings and show them");
    std::string image;
    auto* flash = app.add_subcommand("flash", "Replace the controller's firmware with an image file (.acy)");
    flash->add_option("image", image, "IMAGE.acy")->required();
    std::string hex;
    std::string compiled;
    auto* compile = app.add_subcommand("compile", "Build an image file (.acy) from an Intel HEX file");
    compile->add_option("hex", hex, "FILE.hex")->required();
    compile->add_option("image", compiled, "IMAGE.acy")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e, out, err); // --help
        err << "krt: " << e.what() << " (see krt --help)\n";
        return static_cast<int>(Exit::Usage);
    }
    if (portOption->count() > 0)
        common.port = port;

    try {
        if (*ports)
            ListPorts(common, out);
        else if (*identify)
            Identify(common, out, err);
        else if (*read)
            Read(common, outputFile, out, err);
        else if (*restore)
            Restore(common, restoreFile, out, err);
        else if (*set)
            Set(common, name, value, out, err);
        else if (*baudCommand)
            Baud(common, baud, out, err);
        else if (*defaults)
            Defaults(common, out, err);
        else if (*flash)
            Flash(common, image, out, err);
        else if (*compile)
            Compile(common, hex, compiled, out, err);
    } catch (const CliError& e) {
        err << "krt: " << e.what() << '\n';
        return static_cast<int>(e.exit());
    } catch (const std::exception& e) {
        err << "krt: " << e.what() << '\n';
        return static_cast<int>(Exit::Device);
    }
    return static_cast<int>(Exit::Done);
}

} // namespace krt::cli
