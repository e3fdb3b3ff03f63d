#pragma once
// Whole-file reads and crash-safe replacement of files the tool writes.

#include <optional>
#include <string>

namespace krt::config {

// The file's bytes; nullopt when it cannot be read (`error` then says why).
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr);

// Replaces `path` with `bytes`: they go to a temporary file in the same folder,
// which is flushed to the disk and renamed over the old file, so a crash, a
// full disk or a folder without write permission never leaves a half-written
// or emptied file. An existing file keeps its permissions. Returns what went
// wrong (nothing is replaced then), or nullopt on success. A success also
// removes the temporary files of `path` that writers killed before their
// rename left behind (never one still being written).
[[nodiscard]] std::optional<std::string> ReplaceFile(const std::string& path, const std::string& bytes);

} // namespace krt::config
