#pragma once
// Runs the built krt binary as a process and collects what it printed.

#include <string>
#include <vector>

namespace krt::cli::test {

struct KrtResult {
    int exitCode = -1; // 128 + signal number when killed
    std::string out;
    std::string err;
};

// Runs KRT_CLI_PATH with `args` to its end (killed after 60 s so a hang fails
// instead of blocking the test run).
KrtResult RunKrt(const std::vector<std::string>& args);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

} // namespace krt::cli::test
