#include "config/ConfigDiff.h"

#include <algorithm>

#include "config/ConfigFile.h"
#include "config/Parameters.h"
#include "config/StrToInt.h"

namespace krt::config {

namespace {

// The parameters in the order a file holds them.
constexpr const char* FileOrder[] = {"protocol",  "delay",          "offset",    "endstop-ccw",
                                     "endstop-cw", "tolerance",     "speed-function", "low-speed",
                                     "high-speed", "speed-angle"};

std::string RateText(const std::optional<int>& rate) { return rate ? std::to_string(*rate) : "?"; }

// A holder's text as its number, so that "007" and "7" are no change.
std::string Numeric(const std::string& text) {
    try {
        return std::to_string(ParseDecimal(text));
    } catch (const ConversionError&) {
        return text;
    }
}

// The points a configuration holds; a count that is no number holds none.
int HeldPoints(const DeviceConfig& c) {
    try {
        return BoundedPointCount(c);
    } catch (const ConversionError&) {
        return 0;
    }
}

} // namespace

std::optional<int> HostBaudRate(const DeviceConfig& c) {
    static constexpr int Rates[] = {4800, 9600, 19200, 38400};
    try {
        return ParseDecimal(c.BaudText);
    } catch (const ConversionError&) {
    }
    if (c.HostBaud >= 0 && c.HostBaud < 4)
        return Rates[c.HostBaud];
    return std::nullopt;
}

std::optional<int> ChosenHostBaudRate(const DeviceConfig& c) {
    static constexpr int Rates[] = {4800, 9600};
    if (c.HostBaud >= 0 && c.HostBaud < HostBaudListItems)
        return Rates[c.HostBaud];
    return HostBaudRate(c);
}

const char* CalibrationItemName(int item) {
    static constexpr const char* Names[] = {"mux", "adc-min", "adc-max", "bearing-ccw", "bearing-cw", "points"};
    return item >= 1 && item <= 6 ? Names[item - 1] : nullptr;
}

std::vector<ValueChange> ConfigChanges(const DeviceConfig& current, const DeviceConfig& file) {
    std::vector<ValueChange> changes;
    const auto differ = [&](ValueChange change) {
        if (change.current != change.file)
            changes.push_back(std::move(change));
    };
    differ({ValueChange::Kind::HostBaud, 1, 0, "baud", RateText(HostBaudRate(current)),
            RateText(ChosenHostBaudRate(file))});
    for (const char* name : FileOrder) {
        const ParameterInfo& p = *FindParameter(name);
        differ({ValueChange::Kind::Parameter, p.number, 0, p.name, ParameterText(p, ParameterValue(current, p.number)),
                ParameterText(p, ParameterValue(file, p.number))});
    }
    for (int item = 1; item <= 6; ++item)
        differ({ValueChange::Kind::Calibration, item, 0, CalibrationItemName(item),
                Numeric(*CalibrationItemText(current, item)), Numeric(*CalibrationItemText(file, item))});
    // The points the write sends are those of the file's count; beyond its
    // own count the controller holds none, whatever was read before.
    const int held = HeldPoints(current);
    for (int table = FirstTableItem; table < FirstTableItem + 4; ++table)
        for (int i = 1; i <= HeldPoints(file); ++i)
            differ({ValueChange::Kind::Point, table, i,
                    "point table " + std::to_string(table) + ", point " + std::to_string(i),
                    i <= held ? std::to_string(*PointEntry(current, table, i)) : "-",
                    std::to_string(*PointEntry(file, table, i))});
    return changes;
}

std::string ChangeLine(const std::string& name, const ValueChange& change) {
    // A point's name holds a comma of its own; the colon keeps it apart from the values.
    const char* separator = change.kind == ValueChange::Kind::Point ? ": " : " ";
    return name + separator + change.current + " → " + change.file;
}

std::string ChangeLine(const ValueChange& change) { return ChangeLine(change.name, change); }

} // namespace krt::config
