#pragma once

#include "sim/Controller.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace krt::sim {

struct Options {
    std::filesystem::path portsDir;
    int com = 0;
    std::optional<std::filesystem::path> stateFile;
    // Set: write an Intel HEX file of the application with version
    // controller.firmware and exit, serving nothing.
    std::optional<std::filesystem::path> makeHex;
    ControllerOptions controller;
};

// The command line's usage text, one option per line.
std::string usage();

// Either the options or what is wrong with the command line.
std::variant<Options, std::string> parseCommandLine(const std::vector<std::string>& args);

}  // namespace krt::sim
