#pragma once
// Reading a whole ".krt" file for a restore: the window's checks of lines 1 to
// 23, plus the point blocks after them, which the window's load leaves unread.

#include <array>
#include <string>
#include <string_view>

#include "config/DeviceConfig.h"

namespace krt::cli {

using PointTables = std::array<std::array<int, config::MaxPoints + 1>, 4>;

// Lines 25 onwards: for min(pointCount, MaxPoints) points the axis-1 block
// (index, table 15, table 14), then the axis-2 block (index, table 17, table
// 16), then "EOF"; anything after "EOF" is not read. Each index must count up
// from 1 and each entry fit a 16-bit field. Raises config::ConfigFileError
// naming the line. Tables are indexed as DeviceConfig::PointTable.
[[nodiscard]] PointTables ReadPointBlocks(std::string_view text, int pointCount);

// The configuration the file holds, point tables included, checked whole.
// The protocol must be one of the list's items, since a restore writes it.
// Raises CliError(Usage) with the file name and the line at fault.
[[nodiscard]] config::DeviceConfig ReadKrtFile(const std::string& path);

} // namespace krt::cli
