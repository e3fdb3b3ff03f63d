#pragma once
// Whole-file reads with a size bound, and replacement through a temporary file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace krt::firmware {

// The file's bytes, or why they cannot be had (missing, unreadable, larger than maxBytes).
[[nodiscard]] std::variant<std::vector<std::uint8_t>, std::string> readFileBounded(const std::filesystem::path& file,
                                                                                    std::size_t maxBytes);

// Writes a temporary file beside `file`, flushes it to the disk and renames it
// over `file`, so a failure never leaves half a file. An error text, or nothing.
[[nodiscard]] std::optional<std::string> replaceFile(const std::filesystem::path& file,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace krt::firmware
