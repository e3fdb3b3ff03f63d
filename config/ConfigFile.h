#pragma once
// Configuration files (".krt"): the host baud and protocol choices, the axis and
// speed parameters, the calibration values of axis 1 and the extended
// calibration points, one value per numbered line, CR LF, "EOF" last.
//
// A file is checked whole before anything takes it over: a line that is not a
// decimal whole number where one is expected raises ConversionError with the
// line's text, and a value the load would send to the controller that lies
// outside its control's range or list raises ConfigFileError naming the line.

#include "config/DeviceConfig.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace krt::config {

class ConfigFileError : public std::runtime_error {
public:
    ConfigFileError(int line, const std::string& message);
    [[nodiscard]] int line() const noexcept { return line_; }

private:
    int line_;
};

// The file's lines, without line ends, for the configuration as the window
// shows it: a list without a selection is -1, the calibration holders are
// written as they stand, and at most MaxPoints points are written per block.
// Raises ConversionError when the point-count holder is not a whole number.
[[nodiscard]] std::vector<std::string> ConfigFileLines(const DeviceConfig& config);

// The lines joined with CR LF after each, as they go to disk.
[[nodiscard]] std::string ConfigFileText(const DeviceConfig& config);

// `current` with the values of the file's lines 2 to 23 taken over (the point
// tables are not read; they stay as they are). Accepts CR LF or LF; lines after
// line 23 are not looked at. Raises ConversionError or ConfigFileError.
[[nodiscard]] DeviceConfig ReadConfigFile(std::string_view text, const DeviceConfig& current);

// The text's lines without their CR LF or LF ends, at most `limit` of them.
[[nodiscard]] std::vector<std::string> SplitFileLines(std::string_view text, std::size_t limit);

// A decimal whole number as the file writes it: an optional "-" and digits,
// nothing else, within 32 bits. Raises ConversionError otherwise.
[[nodiscard]] int ParseDecimal(const std::string& text);

} // namespace krt::config
