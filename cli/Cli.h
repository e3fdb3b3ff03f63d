#pragma once
// krt's command line: parses the arguments, runs the subcommand and turns its
// outcome into the exit code, with one line on `err` for every error.

#include <ostream>

namespace krt::cli {

[[nodiscard]] int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace krt::cli
