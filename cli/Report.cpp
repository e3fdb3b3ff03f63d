/*
 * Builds two views of a device configuration: ConfigJson as an ordered JSON object and ConfigText
 * as aligned caption and value lines. Both read parameters through the shared parameter table.
 * Calibration texts that are not whole numbers become null in JSON but are printed as they stand
 * in the text view. Differences compares a wanted configuration with the one read back and words
 * each change.
 */
#include "cli/Report.h"

#include <optional>

#include "cli/Json.h"
#include "config/ConfigDiff.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"

namespace krt::cli {

namespace {

// The name must be in the parameter table, because FindParameter's result is dereferenced
// directly.
const ParameterInfo& Parameter(const char* name) { return *FindParameter(name); }

std::optional<int> Number(const std::string& text) {
    try {
        return config::ParseDecimal(text);
    } catch (const config::ConversionError&) {
        return std::nullopt;
    }
}

Json NumberJson(const std::string& text) {
    const auto value = Number(text);
    return value ? Json(*value) : Json(nullptr);
}

// Pairs a JSON key with the DeviceConfig text member it is read from, so one loop fills the
// calibration block.
struct Item {
    const char* key;
    std::string config::DeviceConfig::*field;
};
const Item CalibrationItems[] = {
    {"mux", &config::DeviceConfig::Mux},
    {"adc_min", &config::DeviceConfig::AdcMin},
    {"adc_max", &config::DeviceConfig::AdcMax},
    {"bearing_ccw", &config::DeviceConfig::BearingCCW},
    {"bearing_cw", &config::DeviceConfig::BearingCW},
    {"point_count", &config::DeviceConfig::PointCountText},
};

// The span from the CCW bearing to the CW bearing, e.g. 0 and 450 give 450; missing when either
// text does not parse.
std::optional<int> Radius(const config::DeviceConfig& c) {
    const auto ccw = Number(c.BearingCCW);
    const auto cw = Number(c.BearingCW);
    if (!ccw || !cw)
        return std::nullopt;
    return *cw - *ccw;
}

} // namespace

// A range parameter becomes a bare number. A list parameter becomes an object holding its index
// and item text, with the text null when ItemText has none.
Json ParameterJson(const ParameterInfo& p, int value) {
    if (!p.isList())
        return value;
    return {{"index", value}, {"text", JsonOrNull(ItemText(p, value))}};
}

Json ConfigJson(const config::DeviceConfig& c) {
    Json o;
    o["firmware"] = c.FirmwareText;
    o["firmware_version"] = c.FirmwareVersion;
    const auto rate = config::HostBaudRate(c);
    o["host_baud"] = rate ? Json(*rate) : Json(nullptr);
    for (const ParameterInfo& p : Parameters()) {
        // JSON keys use '_' where parameter names use '-', so endstop-ccw becomes endstop_ccw.
        std::string key = p.name;
        for (char& ch : key)
            ch = ch == '-' ? '_' : ch;
        o[key] = ParameterJson(p, ParameterValue(c, p.number));
    }
    Json calibration;
    for (const Item& item : CalibrationItems)
        calibration[item.key] = NumberJson(c.*item.field);
    const auto radius = Radius(c);
    calibration["radius"] = radius ? Json(*radius) : Json(nullptr);
    o["calibration"] = calibration;
    Json points = Json::object();
    // Four point tables, numbered from FirstTableItem and keyed by that number as text; each one
    // lists the entries for points 1 to BoundedPointCount.
    for (int table = config::FirstTableItem; table < config::FirstTableItem + 4; ++table) {
        Json entries = Json::array();
        for (int i = 1; i <= config::BoundedPointCount(c); ++i)
            entries.push_back(*config::PointEntry(c, table, i));
        points[std::to_string(table)] = entries;
    }
    o["points"] = points;
    return o;
}

std::string ConfigText(const config::DeviceConfig& c) {
    std::string text;
    const auto line = [&](const std::string& caption, const std::string& value) {
        // Captions are padded to 20 columns, and a longer caption gets a single space, so the
        // value never touches it.
        text += caption + std::string(caption.size() < 20 ? 20 - caption.size() : 1, ' ') + value + "\n";
    };
    const auto parameter = [&](const char* name) {
        const ParameterInfo& p = Parameter(name);
        return ParameterText(p, ParameterValue(c, p.number));
    };
    const auto rate = config::HostBaudRate(c);
    line("Firmware:", c.FirmwareText);
    line("Host baud:", rate ? std::to_string(*rate) : "?");
    line("Protocol:", parameter("protocol"));
    line("Delay before move:", parameter("delay") + " ms");
    line("Antenna offset:", parameter("offset") + "°");
    line("Endstop CCW/DWN:", parameter("endstop-ccw") + "°");
    line("Endstop CW/UP:", parameter("endstop-cw") + "°");
    line("Tolerance:", parameter("tolerance") + "°");
    line("Speed function:", parameter("speed-function"));
    line("Low speed:", parameter("low-speed"));
    line("High speed:", parameter("high-speed"));
    line("Speed angle:", parameter("speed-angle"));
    line("Mux:", c.Mux + "  (calibration item 1: the firmware's own; kept and written back unchanged)");
    line("ADC min / max:", c.AdcMin + " / " + c.AdcMax);
    const auto radius = Radius(c);
    line("Bearings CCW / CW:", c.BearingCCW + " / " + c.BearingCW +
                                   (radius ? "  (radius " + std::to_string(*radius) + "°)" : std::string()));
    line("Points:", c.PointCountText);
    for (int table = config::FirstTableItem; table < config::FirstTableItem + 4; ++table) {
        std::string entries;
        for (int i = 1; i <= config::BoundedPointCount(c); ++i)
            entries += (i > 1 ? " " : "") + std::to_string(*config::PointEntry(c, table, i));
        // A table with no points shows "-" so its line is not left blank.
        line("Table " + std::to_string(table) + ":", entries.empty() ? "-" : entries);
    }
    return text;
}

std::vector<std::string> Differences(const config::DeviceConfig& want, const config::DeviceConfig& got) {
    std::vector<std::string> differences;
    // Called with got before want; each change is worded "NAME is CURRENT, not FILE".
    for (const config::ValueChange& change : config::ConfigChanges(got, want))
        differences.push_back(change.name + " is " + change.current + ", not " + change.file);
    return differences;
}

} // namespace krt::cli
