#include "cli/KrtFile.h"

#include <algorithm>
#include <vector>

#include "cli/Errors.h"
#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"

namespace krt::cli {

namespace {

constexpr int FixedLines = 24; // the last one the block title
// The protocol sits on this 1-based line and must be one of ProtocolItems choices, 0 to 2.
constexpr int ProtocolLine = 3;
constexpr int ProtocolItems = 3;
// Far above the largest file the window writes (24 + 6 * 36 + 1 short lines).
constexpr std::size_t MaxFileBytes = 64 * 1024;
// Largest value a point-table entry may hold, the top of an unsigned 16-bit field.
constexpr int MaxEntry = 0xFFFF;

// Parses 1-based line n as a decimal and checks it lies within minimum..maximum; each failure
// becomes a ConfigFileError on line n, with `what` naming the item. Giving the same value for
// minimum and maximum, as the index lines do, demands exactly that number.
int NumberOnLine(const std::vector<std::string>& lines, int n, int minimum, int maximum, const std::string& what) {
    // n is 1-based, so n equal to lines.size() is still the last line; anything beyond it means
    // the file is too short.
    if (n > static_cast<int>(lines.size()))
        throw config::ConfigFileError(n, "the file ends before the " + what + ".");
    int value = 0;
    try {
        value = config::ParseDecimal(lines[n - 1]);
    } catch (const config::ConversionError&) {
        throw config::ConfigFileError(n, "'" + lines[n - 1] + "' is no whole number (" + what + ").");
    }
    if (value < minimum || value > maximum)
        throw config::ConfigFileError(n, "the " + what + " " + std::to_string(value) + " is outside " +
                                             std::to_string(minimum) + ".." + std::to_string(maximum) + ".");
    return value;
}

// The line a conversion error of the window's reader stands for: the first
// numeric line of 2..23 that is no whole number.
int FirstNonNumericLine(std::string_view text) {
    // Only these lines are checked; the other lines between 2 and 23 are not parsed by this scan.
    static constexpr int Numeric[] = {2, 3, 5, 6, 7, 8, 9, 11, 12, 13, 14, 18, 19, 20, 21, 22, 23};
    const auto lines = config::SplitFileLines(text, FixedLines);
    for (int n : Numeric) {
        try {
            // A file cut short before a numeric line also counts as that line being at fault.
            if (n > static_cast<int>(lines.size()))
                return n;
            (void)config::ParseDecimal(lines[n - 1]);
        } catch (const config::ConversionError&) {
            return n;
        }
    }
    // 0 when every listed line parses, so the caller cannot name a line.
    return 0;
}

} // namespace

PointTables ReadPointBlocks(std::string_view text, int pointCount) {
    // A negative count reads no points, and one above MaxPoints reads only MaxPoints.
    const int points = std::clamp(pointCount, 0, config::MaxPoints);
    // For 3 points, needed is 24 + 18 + 1 = 43: three lines per point on each of two axes, plus
    // the EOF line.
    const std::size_t needed = FixedLines + 6 * static_cast<std::size_t>(points) + 1;
    const auto lines = config::SplitFileLines(text, needed);
    PointTables tables{};
    // The 1-based line being read; it advances once per line consumed, through both axes.
    int n = FixedLines + 1;
    // Axis 1 is written as table 15 then 14, axis 2 as table 17 then 16.
    for (const auto& [first, second] : {std::pair{15, 14}, std::pair{17, 16}}) {
        const std::string axis = first == 15 ? "axis 1" : "axis 2";
        for (int i = 1; i <= points; ++i) {
            const std::string point = axis + " point " + std::to_string(i);
            (void)NumberOnLine(lines, n++, i, i, "index of " + point);
            // Tables are indexed by table number minus config::FirstTableItem and by 1-based
            // point, so slot 0 of each table stays zero.
            tables[first - config::FirstTableItem][i] = NumberOnLine(lines, n++, 0, MaxEntry, "table " + std::to_string(first) + " entry of " + point);
            tables[second - config::FirstTableItem][i] = NumberOnLine(lines, n++, 0, MaxEntry, "table " + std::to_string(second) + " entry of " + point);
        }
    }
    // After the last point, n is the line that must read EOF; with 3 points that is 25 + 18 = 43.
    if (n > static_cast<int>(lines.size()))
        throw config::ConfigFileError(n, "the file ends before its \"EOF\" line.");
    if (lines[n - 1] != "EOF")
        throw config::ConfigFileError(n, "\"EOF\" expected after " + std::to_string(points) +
                                             " points per axis, found '" + lines[n - 1] + "'.");
    return tables;
}

config::DeviceConfig ReadKrtFile(const std::string& path) {
    std::string why;
    // On failure, ReadWholeFile leaves a reason in `why`, which is reported after the path.
    const auto text = config::ReadWholeFile(path, &why);
    if (!text)
        throw CliError(Exit::Usage, path + ": " + why);
    if (text->size() > MaxFileBytes)
        throw CliError(Exit::Usage, path + ": too large for a configuration file");
    try {
        // Starts from a default DeviceConfig; ReadConfigFile may raise ConfigFileError or
        // ConversionError, and both are caught below.
        config::DeviceConfig c = config::ReadConfigFile(*text, config::DeviceConfig{});
        if (c.Protocol < 0 || c.Protocol >= ProtocolItems)
            throw config::ConfigFileError(ProtocolLine, std::to_string(c.Protocol) +
                                                            " is no protocol choice; allowed are 0 (GS232A), 1 (GS232B) or 2 (DCU1).");
        // The point count is taken from the text already read; ReadPointBlocks clamps it to
        // 0..MaxPoints.
        c.PointTable = ReadPointBlocks(*text, config::StrToInt(c.PointCountText));
        return c;
    } catch (const config::ConfigFileError& e) {
        throw CliError(Exit::Usage, path + ": " + e.what());
    } catch (const config::ConversionError&) {
        // A ConversionError names no line, so the file is scanned again. A result of 0 means no
        // line was found, and a line past the end means the file is short.
        const int line = FirstNonNumericLine(*text);
        const auto lines = config::SplitFileLines(*text, FixedLines);
        if (line == 0)
            throw CliError(Exit::Usage, path + ": a value is no whole number.");
        if (line > static_cast<int>(lines.size()))
            throw CliError(Exit::Usage, path + ": Line " + std::to_string(line) + ": the file ends here; a whole number is missing.");
        throw CliError(Exit::Usage, path + ": Line " + std::to_string(line) + ": '" + lines[static_cast<std::size_t>(line - 1)] + "' is no whole number.");
    }
}

} // namespace krt::cli
