#pragma once
// The machine-readable output: objects keep their keys in the order they were
// added, so the printed text reads like the human output does.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace krt::cli {

using Json = nlohmann::ordered_json;

// One line of JSON. Text from outside (device paths, program names, firmware
// text) need not be UTF-8; invalid bytes become U+FFFD instead of an exception.
[[nodiscard]] std::string JsonLine(const Json& value);

// A text value that may be missing: null when it is not there.
[[nodiscard]] Json JsonOrNull(const std::optional<std::string>& text);

} // namespace krt::cli
