#pragma once
// The parameters `krt set` writes, by readable name, with the window's ranges
// and lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/DeviceConfig.h"

namespace krt::cli {

struct ParameterInfo {
    const char* name;               // as typed: "delay", "speed-function", ...
    int number;                     // "Q" parameter number
    int minimum;                    // numeric parameters only
    int maximum;
    std::vector<const char*> items; // list parameters: the window's item texts
    [[nodiscard]] bool isList() const { return !items.empty(); }
};

[[nodiscard]] const std::vector<ParameterInfo>& Parameters();
[[nodiscard]] const ParameterInfo* FindParameter(std::string_view name);

// The value to send for `text`: a whole number within the range, or for a list
// an item text (case does not matter, "-" stands for "/") or else, for a list
// of words, a 0-based index; a list of numbers takes only the numbers it shows.
// Raises CliError(Usage) naming what is allowed.
[[nodiscard]] int ParseParameterValue(const ParameterInfo& parameter, const std::string& text);

// The value Config holds for the parameter.
[[nodiscard]] int ParameterValue(const config::DeviceConfig& config, int number);

// The item text of a list index; nullopt outside the list.
[[nodiscard]] std::optional<std::string> ItemText(const ParameterInfo& parameter, int index);

} // namespace krt::cli
