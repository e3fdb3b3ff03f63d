#pragma once

#include "sim/ControllerState.h"

#include <filesystem>
#include <optional>
#include <string>

namespace krt::sim {

struct LoadedState {
    std::optional<ControllerState> state;  // nothing when the file does not exist
    std::string error;                     // set when it exists but cannot be used
};

LoadedState loadStateFile(const std::filesystem::path& file);

// Writes a temporary file beside the target and renames it over the target,
// so a crash never leaves a half-written state. Returns an error text, or
// nothing on success.
std::optional<std::string> saveStateFile(const std::filesystem::path& file, const ControllerState& state);

}  // namespace krt::sim
