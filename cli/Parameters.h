#pragma once
// The parameters `krt set` writes, by readable name, with the window's ranges
// and lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/Parameters.h"

namespace krt::cli {

// The table itself is shared with the window's diff of a loaded file.
using config::FindParameter;
using config::ItemText;
using config::ParameterInfo;
using config::ParameterText;
using config::ParameterValue;
using config::Parameters;

// The value to send for `text`: a whole number within the range, or for a list
// an item text (case does not matter, "-" stands for "/") or else, for a list
// of words, a 0-based index; a list of numbers takes only the numbers it shows.
// Raises CliError(Usage) naming what is allowed.
[[nodiscard]] int ParseParameterValue(const ParameterInfo& parameter, const std::string& text);

} // namespace krt::cli
