#pragma once
// What a command ends with: the exit code scripts test, and one line for stderr.

#include <stdexcept>
#include <string>

namespace krt::cli {

enum class Exit : int {
    Done = 0,
    Device = 1, // the controller answered wrongly or not at all
    Differs = 1, // krt diff: the controller holds otherwise than the file, as diff(1) says it
    Usage = 2,  // bad usage or a bad input file
    Port = 3,   // the port cannot be had or failed
};

class CliError : public std::runtime_error {
public:
    CliError(Exit exit, const std::string& message) : std::runtime_error(message), exit_(exit) {}
    [[nodiscard]] Exit exit() const noexcept { return exit_; }

private:
    Exit exit_;
};

} // namespace krt::cli
