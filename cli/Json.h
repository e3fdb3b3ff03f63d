#pragma once
// Just enough JSON for the machine-readable output: objects built key by key,
// text escaped, keys in the order they were added.

#include <string>
#include <string_view>
#include <vector>

namespace krt::cli {

[[nodiscard]] std::string JsonString(std::string_view text);
// The items, each already JSON, as an array.
[[nodiscard]] std::string JsonArray(const std::vector<std::string>& items);

class JsonObject {
public:
    JsonObject& Number(std::string_view key, long long value);
    JsonObject& Text(std::string_view key, std::string_view value);
    JsonObject& Bool(std::string_view key, bool value);
    JsonObject& Null(std::string_view key);
    JsonObject& Raw(std::string_view key, const std::string& json); // a nested value
    [[nodiscard]] std::string Str() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

} // namespace krt::cli
