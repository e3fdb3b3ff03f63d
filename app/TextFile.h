#pragma once
// The tool's text files (settings, language table, log): ISO-8859-1 on disk,
// CR LF written, CR LF or LF read; QString in memory.

#include <QString>
#include <QStringList>

#include <optional>

namespace krt::app {

// The file's lines without their line ends; nullopt when it cannot be read.
[[nodiscard]] std::optional<QStringList> ReadTextLines(const QString& path);

// Replaces the file with the lines, each ended by CR LF. The lines go to a
// temporary file in the same folder that is renamed over the old one, so a
// failed write or a crash leaves the old file whole (config::ReplaceFile); a
// link is followed. Characters outside ISO-8859-1 are written as '?'. Returns
// false when nothing was replaced.
[[nodiscard]] bool WriteTextLines(const QString& path, const QStringList& lines);

} // namespace krt::app
