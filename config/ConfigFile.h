#pragma once
// Configuration files (".krt"): the host baud and protocol choices, the axis and
// speed parameters, the calibration values of axis 1 and the extended
// calibration points, one value per numbered line, CR LF, "EOF" last. This is
// the one reader and writer of the format; the window and krt both use it.
//
// Every file the tool writes loads again. A list line outside its list (the -1
// a save writes for a list without a selection) is "no selection": the load
// keeps the value the controller reported, so the write sends that back.
// A file is checked whole before anything takes it over: a numeric line that is
// not a decimal whole number raises ConfigFileConversionError with the line's
// text, and a value no controller can hold (outside the 16-bit field it
// travels in) or a broken point block raises ConfigFileError naming the line.

#include "config/DeviceConfig.h"
#include "config/StrToInt.h"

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

// The tool's conversion error "'<text>' ist kein gültiger Integerwert" for a
// line that should hold a whole number, with the line it stands on.
class ConfigFileConversionError : public ConversionError {
public:
    ConfigFileConversionError(int line, const std::string& text);
    [[nodiscard]] int line() const noexcept { return line_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

private:
    int line_;
    std::string text_;
};

// The file's lines, without line ends, for the configuration as the window
// shows it: a list without a selection is -1, the calibration holders are
// written as they stand, and at most MaxPoints points are written per block.
// Raises ConversionError when the point-count holder is not a whole number.
[[nodiscard]] std::vector<std::string> ConfigFileLines(const DeviceConfig& config);

// The lines joined with CR LF after each, as they go to disk.
[[nodiscard]] std::string ConfigFileText(const DeviceConfig& config);

// `current` (the controller's configuration as last read) with what the file
// holds taken over: lines 2 to 23, and the point tables' entries 1 to the
// point count when the file has its point blocks (a file that ends, or says
// "EOF", right after line 24 has none; the held entries stay then). A list
// choice outside its list keeps `current`'s value. Accepts CR LF or LF;
// nothing after the "EOF" that ends the point blocks is read. Raises
// ConfigFileConversionError or ConfigFileError.
[[nodiscard]] DeviceConfig ReadConfigFile(std::string_view text, const DeviceConfig& current);

// The text's lines without their CR LF or LF ends, at most `limit` of them.
[[nodiscard]] std::vector<std::string> SplitFileLines(std::string_view text, std::size_t limit);

// A decimal whole number as the file writes it: an optional "-" and digits,
// nothing else, within 32 bits. Raises ConversionError otherwise.
[[nodiscard]] int ParseDecimal(const std::string& text);

} // namespace krt::config
