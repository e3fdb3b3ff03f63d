#include "config/ConfigFile.h"

#include "config/StrToInt.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace krt::config {

namespace {

constexpr int FixedLines = 23;

// The list selection a held choice shows: the index, or -1 outside the list.
int ListSelection(int index, int items) {
    return index >= 0 && index < items ? index : -1;
}

struct Range {
    const char* what;
    int minimum;
    int maximum;
};

struct Choice {
    const char* what;
    std::vector<const char*> items;
};

std::string Allowed(const Choice& choice) {
    std::string text;
    for (std::size_t i = 0; i < choice.items.size(); ++i) {
        if (i > 0)
            text += i + 1 == choice.items.size() ? " or " : ", ";
        text += std::to_string(i) + " (" + choice.items[i] + ")";
    }
    return text;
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
    // Converted first: a holder that is no number stops the save before anything is written.
    const int points = std::min(StrToInt(c.PointCountText), MaxPoints);
    const auto number = [](int value) { return std::to_string(value); };
    std::vector<std::string> lines = {
        "General configuration",
        number(HostBaudListSelection(c.HostBaud)),
        number(ListSelection(c.Protocol, 3)),
        "Configuration axis 1",
        number(c.Delay),
        number(c.AntennaOffset),
        number(c.EndStopCCW),
        number(c.EndStopCW),
        number(c.Tolerance),
        "Configuration AUX 1",
        number(ListSelection(c.SpeedFunction, 3)),
        number(ListSelection(c.LowSpeed, 4)),
        number(ListSelection(c.HighSpeed, 4)),
        number(ListSelection(c.SpeedAngle, 4)),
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
    std::vector<std::string> lines = SplitFileLines(text, FixedLines);
    // A file that ends early reads as empty lines, which are no whole numbers.
    lines.resize(FixedLines);
    const auto line = [&](int n) -> const std::string& { return lines[n - 1]; };

    const auto inRange = [&](int n, const Range& range) {
        const int value = ParseDecimal(line(n));
        if (value < range.minimum || value > range.maximum)
            throw ConfigFileError(n, "the " + std::string(range.what) + " " + std::to_string(value) +
                                         " is outside " + std::to_string(range.minimum) + ".." +
                                         std::to_string(range.maximum) + ".");
        return value;
    };
    const auto chosen = [&](int n, const Choice& choice) {
        const int value = ParseDecimal(line(n));
        if (value < 0 || value >= static_cast<int>(choice.items.size()))
            throw ConfigFileError(n, std::to_string(value) + " is no " + choice.what + " choice; allowed are " +
                                         Allowed(choice) + ".");
        return value;
    };
    // The calibration values go to the controller in the chained write as 16-bit fields.
    const auto item = [&](int n, const char* what) {
        (void)inRange(n, {what, 0, std::numeric_limits<std::uint16_t>::max()});
        return line(n); // the holders keep the text as it stands
    };

    DeviceConfig c = current;
    c.HostBaud = chosen(2, {"baud rate", {"4800", "9600"}});
    // The protocol is not sent by a load; a choice outside the list shows no selection.
    c.Protocol = ParseDecimal(line(3));
    c.Delay = inRange(5, {"delay before move", 0, 5000});
    c.AntennaOffset = inRange(6, {"antenna offset", -180, 180});
    c.EndStopCCW = inRange(7, {"end stop CCW/DWN", 0, 179});
    c.EndStopCW = inRange(8, {"end stop CW/UP", 0, 179});
    c.Tolerance = inRange(9, {"tolerance", 0, 10});
    c.SpeedFunction = chosen(11, {"speed function", {"none", "Yaesu/Kenpro", "Create"}});
    c.LowSpeed = chosen(12, {"low-speed", {"1", "2", "3", "4"}});
    c.HighSpeed = chosen(13, {"high-speed", {"1", "2", "3", "4"}});
    c.SpeedAngle = chosen(14, {"speed angle", {"0", "10", "20", "30"}});
    c.Mux = item(18, "mux value");
    c.AdcMin = item(19, "ADC minimum");
    c.AdcMax = item(20, "ADC maximum");
    c.BearingCCW = item(21, "bearing of the CCW end");
    c.BearingCW = item(22, "bearing of the CW end");
    c.PointCountText = item(23, "point count");
    c.RadiusText = RadiusDisplay(c);
    return c;
}

} // namespace krt::config
