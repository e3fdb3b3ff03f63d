/*
 * Prints a value as single-line JSON, and turns an optional text into a JSON string or null.
 */
#include "cli/Json.h"

namespace krt::cli {

std::string JsonLine(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json JsonOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

} // namespace krt::cli
