#pragma once
// krt's command line: parses the arguments, runs the subcommand and turns its
// outcome into the exit code, with one line on `err` for every error (and,
// with --json, one JSON object on `out` for it as well).

#include <ostream>

namespace krt::cli {

// `errIsTerminal`: progress bars are drawn on `err` (and only then).
[[nodiscard]] int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                         bool errIsTerminal = false);

} // namespace krt::cli
