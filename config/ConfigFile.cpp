#include "config/ConfigFile.h"

#include "config/StrToInt.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace krt::config {

namespace {

constexpr int PointTitleLine = 24; // "Extended calibration axis 1"
constexpr int FirstPointLine = PointTitleLine + 1;
constexpr std::size_t MaxLinesRead = PointTitleLine + 6 * MaxPoints + 1;
// What a 16-bit field holds as the read decodes it.
constexpr int Unsigned16Max = std::numeric_limits<std::uint16_t>::max();
constexpr int Signed16Min = std::numeric_limits<std::int16_t>::min();
constexpr int Signed16Max = std::numeric_limits<std::int16_t>::max();

// The list selection a held choice shows: the index, or -1 outside the list.
int ListSelection(int index, int items) {
    return index >= 0 && index < items ? index : -1;
}

struct Range {
    const char* what;
    int minimum;
    int maximum;
};

// Lines by their 1-based number; a line past the end reads as empty.
class FileLines {
public:
    explicit FileLines(std::string_view text) : lines_(SplitFileLines(text, MaxLinesRead)) {}

    [[nodiscard]] bool Has(int n) const { return n >= 1 && n <= static_cast<int>(lines_.size()); }
    [[nodiscard]] std::string Text(int n) const { return Has(n) ? lines_[n - 1] : std::string(); }

    [[nodiscard]] int Number(int n) const {
        try {
            return ParseDecimal(Text(n));
        } catch (const ConversionError&) {
            throw ConfigFileConversionError(n, Text(n));
        }
    }
    [[nodiscard]] int InRange(int n, const Range& range) const {
        const int value = Number(n);
        if (value < range.minimum || value > range.maximum)
            throw ConfigFileError(n, "the " + std::string(range.what) + " " + std::to_string(value) +
                                         " is outside " + std::to_string(range.minimum) + ".." +
                                         std::to_string(range.maximum) + ".");
        return value;
    }
    // An index outside the list is no selection: the held value stays.
    [[nodiscard]] int Choice(int n, int items, int held) const {
        const int value = Number(n);
        return value >= 0 && value < items ? value : held;
    }

    // A line of a point block, which the tool's own reader checks in words of its own.
    [[nodiscard]] int PointNumber(int n, int minimum, int maximum, const std::string& what) const {
        if (!Has(n))
            throw ConfigFileError(n, "the file ends before the " + what + ".");
        int value = 0;
        try {
            value = ParseDecimal(Text(n));
        } catch (const ConversionError&) {
            throw ConfigFileError(n, "'" + Text(n) + "' is no whole number (" + what + ").");
        }
        if (value < minimum || value > maximum)
            throw ConfigFileError(n, "the " + what + " " + std::to_string(value) + " is outside " +
                                         std::to_string(minimum) + ".." + std::to_string(maximum) + ".");
        return value;
    }

private:
    std::vector<std::string> lines_;
};

// The point blocks after line 24: for each of `points` points the axis-1
// block (index, table 15, table 14), then the axis-2 block (index, table 17,
// table 16), then "EOF". Each index counts up from 1.
void ReadPointBlocks(const FileLines& lines, int points, DeviceConfig& c) {
    int n = FirstPointLine;
    for (const auto& [first, second] : {std::pair{15, 14}, std::pair{17, 16}}) {
        const std::string axis = first == 15 ? "axis 1" : "axis 2";
        for (int i = 1; i <= points; ++i) {
            const std::string point = axis + " point " + std::to_string(i);
            (void)lines.PointNumber(n++, i, i, "index of " + point);
            for (const int table : {first, second})
                *PointEntry(c, table, i) =
                    lines.PointNumber(n++, 0, Unsigned16Max, "table " + std::to_string(table) + " entry of " + point);
        }
    }
    if (!lines.Has(n))
        throw ConfigFileError(n, "the file ends before its \"EOF\" line.");
    if (lines.Text(n) != "EOF")
        throw ConfigFileError(n, "\"EOF\" expected after " + std::to_string(points) + " points per axis, found '" +
                                     lines.Text(n) + "'.");
}

} // namespace

std::vector<std::string> SplitFileLines(std::string_view text, std::size_t limit) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() < limit) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start && text[end - 1] == '\r')
            --end;
        lines.emplace_back(text.substr(start, end - start));
        start = next;
    }
    return lines;
}

ConfigFileError::ConfigFileError(int line, const std::string& message)
    : std::runtime_error("Line " + std::to_string(line) + ": " + message), line_(line) {}

ConfigFileConversionError::ConfigFileConversionError(int line, const std::string& text)
    : ConversionError(text), line_(line), text_(text) {}

int ParseDecimal(const std::string& text) {
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        pos = 1;
    if (pos == text.size())
        throw ConversionError(text);
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        if (text[pos] < '0' || text[pos] > '9')
            throw ConversionError(text);
        magnitude = magnitude * 10 + (text[pos] - '0');
        if (magnitude > limit)
            throw ConversionError(text);
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

std::vector<std::string> ConfigFileLines(const DeviceConfig& c) {
    // Converted first: a holder that is no number (nothing read into it yet)
    // stops the save before anything is written, as the reader would refuse it.
    for (const std::string* holder : {&c.Mux, &c.AdcMin, &c.AdcMax, &c.BearingCCW, &c.BearingCW})
        static_cast<void>(StrToInt(*holder));
    const int points = std::min(StrToInt(c.PointCountText), MaxPoints);
    const auto number = [](int value) { return std::to_string(value); };
    std::vector<std::string> lines = {
        "General configuration",
        number(HostBaudListSelection(c.HostBaud)),
        number(ListSelection(c.Protocol, ProtocolItems)),
        "Configuration axis 1",
        number(c.Delay),
        number(c.AntennaOffset),
        number(c.EndStopCCW),
        number(c.EndStopCW),
        number(c.Tolerance),
        "Configuration AUX 1",
        number(ListSelection(c.SpeedFunction, SpeedFunctionItems)),
        number(ListSelection(c.LowSpeed, SpeedItems)),
        number(ListSelection(c.HighSpeed, SpeedItems)),
        number(ListSelection(c.SpeedAngle, SpeedItems)),
        "0",
        "0",
        "Calibration axis 1",
        c.Mux,
        c.AdcMin,
        c.AdcMax,
        c.BearingCCW,
        c.BearingCW,
        c.PointCountText,
        "Extended calibration axis 1",
    };
    // Axis 1 as table 15 then 14, axis 2 as table 17 then 16.
    for (const auto& [first, second] : {std::pair{15, 14}, std::pair{17, 16}}) {
        for (int i = 1; i <= points; ++i) {
            lines.push_back(number(i));
            lines.push_back(number(*PointEntry(c, first, i)));
            lines.push_back(number(*PointEntry(c, second, i)));
        }
    }
    lines.emplace_back("EOF");
    return lines;
}

std::string ConfigFileText(const DeviceConfig& config) {
    std::string text;
    for (const std::string& line : ConfigFileLines(config)) {
        text += line;
        text += "\r\n";
    }
    return text;
}

DeviceConfig ReadConfigFile(std::string_view text, const DeviceConfig& current) {
    const FileLines lines(text);
    // The calibration values go to the controller in the chained write as 16-bit fields.
    const auto item = [&](int n, const char* what) {
        (void)lines.InRange(n, {what, 0, Unsigned16Max});
        return lines.Text(n); // the holders keep the text as it stands
    };

    // In file order, so that the first bad line is the one reported.
    DeviceConfig c = current;
    c.HostBaud = lines.Choice(2, HostBaudListItems, current.HostBaud);
    c.Protocol = lines.Choice(3, ProtocolItems, current.Protocol);
    // The entries take any value their field carries: a controller may report
    // one outside the edit's range, and the load writes back what it reported.
    c.Delay = lines.InRange(5, {"delay before move", 0, Unsigned16Max});
    c.AntennaOffset = lines.InRange(6, {"antenna offset", Signed16Min, Signed16Max});
    c.EndStopCCW = lines.InRange(7, {"end stop CCW/DWN", Signed16Min, Signed16Max});
    c.EndStopCW = lines.InRange(8, {"end stop CW/UP", Signed16Min, Signed16Max});
    c.Tolerance = lines.InRange(9, {"tolerance", 0, Unsigned16Max});
    c.SpeedFunction = lines.Choice(11, SpeedFunctionItems, current.SpeedFunction);
    c.LowSpeed = lines.Choice(12, SpeedItems, current.LowSpeed);
    c.HighSpeed = lines.Choice(13, SpeedItems, current.HighSpeed);
    c.SpeedAngle = lines.Choice(14, SpeedItems, current.SpeedAngle);
    c.Mux = item(18, "mux value");
    c.AdcMin = item(19, "ADC minimum");
    c.AdcMax = item(20, "ADC maximum");
    c.BearingCCW = item(21, "bearing of the CCW end");
    c.BearingCW = item(22, "bearing of the CW end");
    c.PointCountText = item(23, "point count");
    c.RadiusText = RadiusDisplay(c);

    const int points = std::min(ParseDecimal(c.PointCountText), MaxPoints);
    if (points > 0 && lines.Has(FirstPointLine) && lines.Text(FirstPointLine) != "EOF")
        ReadPointBlocks(lines, points, c);
    return c;
}

} // namespace krt::config
