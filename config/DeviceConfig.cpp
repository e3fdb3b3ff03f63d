/*
 * Display texts, list indices and range-checked pointers derived from a DeviceConfig. Each
 * accessor returns nullptr outside its range, and each const overload reuses the mutable one.
 */
#include "config/DeviceConfig.h"

#include <algorithm>

#include "config/StrToInt.h"

namespace krt::config {

// Shows the first decimal digit, a dot, then the second digit if there is one: 11 gives "1.1", 123
// gives "1.2" and 5 gives "5.".
std::string FirmwareDisplay(int version) {
    const std::string digits = std::to_string(version);
    std::string text(1, digits[0]);
    text += '.';
    if (digits.size() > 1)
        text += digits[1];
    return text;
}

std::string RadiusDisplay(const DeviceConfig& config) {
    // Both holders go through StrToInt, so a non-numeric text raises ConversionError; CW "90" and
    // CCW "10" give "80°".
    return std::to_string(StrToInt(config.BearingCW) - StrToInt(config.BearingCCW)) + "°";
}

SpeedVisibility SpeedControlsVisibility(int speedFunction) {
    // Speed function 2 gives {false, true}.
    return {speedFunction == 1, speedFunction == 1 || speedFunction == 2};
}

std::optional<int> HostBaudIndexForRate(int baud) {
    switch (baud) {
    case 4800: return 0;
    case 9600: return 1;
    case 19200: return 2;
    case 38400: return 3;
    default: return std::nullopt;
    }
}

int HostBaudListSelection(int hostBaudIndex) {
    return hostBaudIndex >= 0 && hostBaudIndex < HostBaudListItems ? hostBaudIndex : -1;
}

std::string* CalibrationItemText(DeviceConfig& config, int item) {
    switch (item) {
    case 1: return &config.Mux;
    case 2: return &config.AdcMin;
    case 3: return &config.AdcMax;
    case 4: return &config.BearingCCW;
    case 5: return &config.BearingCW;
    case 6: return &config.PointCountText;
    default: return nullptr;
    }
}

const std::string* CalibrationItemText(const DeviceConfig& config, int item) {
    return CalibrationItemText(const_cast<DeviceConfig&>(config), item);
}

int BoundedPointCount(const DeviceConfig& config) {
    // A count of "40" gives 36 and "-3" gives 0.
    return std::clamp(StrToInt(config.PointCountText), 0, MaxPoints);
}

int* PointEntry(DeviceConfig& config, int table, int index) {
    if (table < FirstTableItem || table >= FirstTableItem + 4 || index < 1 || index > MaxPoints)
        return nullptr;
    // The row is the table item minus 14, so table 16 is row 2; column 0 is never reached.
    return &config.PointTable[table - FirstTableItem][index];
}

const int* PointEntry(const DeviceConfig& config, int table, int index) {
    return PointEntry(const_cast<DeviceConfig&>(config), table, index);
}

} // namespace krt::config
