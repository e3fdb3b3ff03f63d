#pragma once

#include "sim/ControllerState.h"
#include "sim/Flash.h"

#include <filesystem>
#include <optional>
#include <string>

namespace krt::sim {

struct LoadedState {
    std::optional<ControllerState> state;  // nothing when the file does not exist
    std::optional<FlashState> flash;       // nothing when the file has no flash lines (older files)
    std::string error;                     // set when it exists but cannot be used
};

// The flash lines must fit an application area of appSize bytes.
LoadedState loadStateFile(const std::filesystem::path& file, std::size_t appSize = 30720);

// Writes a temporary file beside the target and renames it over the target,
// so a crash never leaves a half-written state. Returns an error text, or
// nothing on success.
// With flash, its lines follow the configuration's.
std::optional<std::string> saveStateFile(const std::filesystem::path& file, const ControllerState& state,
                                         const FlashState* flash = nullptr);

}  // namespace krt::sim
