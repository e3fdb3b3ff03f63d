#pragma once
// A configuration as text for a person and as JSON for a script, and what
// differs between two of them.

#include <string>
#include <vector>

#include "cli/Json.h"
#include "cli/Parameters.h"
#include "config/DeviceConfig.h"

namespace krt::cli {

[[nodiscard]] std::string ConfigText(const config::DeviceConfig& config);
[[nodiscard]] Json ConfigJson(const config::DeviceConfig& config);

// A parameter's value: lists as {"index": i, "text": item or null}, numbers as numbers.
[[nodiscard]] Json ParameterJson(const ParameterInfo& parameter, int value);

// One entry per field that the controller (`got`) holds otherwise than `want`
// says, for every field a configuration file carries: the host baud, the
// parameters, calibration items 1 to 6 and the point-table entries.
[[nodiscard]] std::vector<std::string> Differences(const config::DeviceConfig& want, const config::DeviceConfig& got);

} // namespace krt::cli
