#pragma once
// The controller's parameters by the names krt gives them ("tolerance",
// "speed-function", ...), with the window's ranges and list items. No Qt:
// `krt set`, `krt get` and the diff of a configuration file name a value alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/DeviceConfig.h"

namespace krt::config {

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

// The value Config holds for the parameter.
[[nodiscard]] int ParameterValue(const DeviceConfig& config, int number);

// The item text of a list index; nullopt outside the list.
[[nodiscard]] std::optional<std::string> ItemText(const ParameterInfo& parameter, int index);

// A value as `krt set` takes it: the number, or the list's item text
// ("(no choice: 255)" for an index the list does not offer).
[[nodiscard]] std::string ParameterText(const ParameterInfo& parameter, int value);

} // namespace krt::config
