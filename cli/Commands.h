#pragma once
// The subcommands of krt, apart from the parsing of the command line, so that
// each is a plain function over its options and two output streams.

#include <optional>
#include <ostream>
#include <string>

namespace krt::cli {

struct CommonOptions {
    std::optional<int> port; // the ports-folder number
    std::string device;      // or a device path
    bool json = false;
    bool verbose = false;    // every frame to `err` as the window's log shows it
};

// Each raises CliError; what they print goes to `out`, frames to `err`.
void ListPorts(const CommonOptions& options, std::ostream& out);
void Identify(const CommonOptions& options, std::ostream& out, std::ostream& err);
void Read(const CommonOptions& options, const std::string& outputFile, std::ostream& out, std::ostream& err);
void Restore(const CommonOptions& options, const std::string& file, std::ostream& out, std::ostream& err);
void Set(const CommonOptions& options, const std::string& name, const std::string& value, std::ostream& out,
         std::ostream& err);
void Baud(const CommonOptions& options, int baud, std::ostream& out, std::ostream& err);
void Defaults(const CommonOptions& options, std::ostream& out, std::ostream& err);

} // namespace krt::cli
