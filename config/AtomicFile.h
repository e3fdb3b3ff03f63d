#pragma once
// Whole-file reads and crash-safe replacement of files the tool writes.

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace krt::config {

// The file's bytes; nullopt when it cannot be read (`error` then says why).
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr);

// How the new file gets the old one's permissions; tests hand in one that fails.
using ChangeMode = int (*)(int fd, mode_t mode);

// Replaces `path` with `bytes`: they go to a temporary file in the same folder,
// which is flushed to the disk and renamed over the old file, so a crash, a
// full disk or a folder without write permission never leaves a half-written
// or emptied file. A symbolic link stays: the file it leads to is replaced, in
// that file's folder. An existing file keeps its permissions where the file
// system has them (vfat and exFAT refuse the change, which does not stop the
// save). Returns what went wrong (nothing is replaced then), or nullopt on
// success. A success also removes the temporary files of the replaced file
// that writers killed before their rename left behind (never one still being
// written).
[[nodiscard]] std::optional<std::string> ReplaceFile(const std::string& path, const std::string& bytes,
                                                     ChangeMode changeMode = ::fchmod);

} // namespace krt::config
