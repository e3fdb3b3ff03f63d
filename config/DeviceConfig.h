#pragma once
// The tool's picture of one controller: firmware version, parameters 0..10,
// the calibration data of axis 1 and the four extended-calibration point tables.

#include <array>
#include <optional>
#include <string>

namespace krt::config {

inline constexpr int MaxPoints = 36;
inline constexpr int FirstTableItem = 14; // tables are items 14, 15 (axis 1), 16, 17 (axis 2)

struct DeviceConfig {
    // Group "Info".
    int FirmwareVersion = 0;
    std::string FirmwareText = "Firmware"; // label after "Firmware:"
    std::string BaudText = "Baudrate";     // label after "Baudrate:" in "Info"

    // Parameters. A list choice is its 0-based item index. A value outside the
    // list (-1 before the first read, or what a controller reported that the
    // list does not offer, such as 255 for an unused slot) shows no selection
    // and is written back as it is.
    int Protocol = -1;      // 0 "GS232A", 1 "GS232B", 2 "DCU1"
    int HostBaud = -1;      // 0 "4800", 1 "9600" (2 and 3 for 19200/38400 show no selection)
    int SpeedFunction = -1; // 0 "none", 1 "Yaesu/Kenpro", 2 "Create"
    int LowSpeed = -1;      // items "1".."4"
    int Delay = 0;          // ms, 0..5000
    int HighSpeed = -1;     // items "1".."4"
    int SpeedAngle = -1;    // items "0", "10", "20", "30"
    int AntennaOffset = 0;  // degrees, -180..180
    int EndStopCW = 0;      // degrees, 0..179
    int EndStopCCW = 0;     // degrees, 0..179
    int Tolerance = 0;      // degrees, 0..10

    // Calibration items 1..6 of axis 1, held as the text they show.
    std::string Mux = "Mux";
    std::string AdcMin = "min";
    std::string AdcMax = "max";
    std::string BearingCCW = "0";
    std::string BearingCW = "0";
    std::string PointCountText = "0";
    std::string RadiusText = "max"; // label after "Radius:"

    // PointTable[t - 14][i] for table item t and point index i (1..36; 0 unused).
    std::array<std::array<int, MaxPoints + 1>, 4> PointTable{};

    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// Derived values and bounded access. Functions that read a calibration text
// raise ConversionError (config/StrToInt.h) when it is not a whole number.

// "1.1" for 11, "5." for 5; a third digit is not shown.
[[nodiscard]] std::string FirmwareDisplay(int version);

// Bearing of the clockwise end minus that of the counter-clockwise end, with "°".
[[nodiscard]] std::string RadiusDisplay(const DeviceConfig& config);

struct SpeedVisibility {
    bool lowAndHigh; // "low-speed " and "high-speed" with their lists
    bool angle;      // "Speed angle" with its list
};
// Speed function 1 shows all three, 2 only the angle, anything else none.
[[nodiscard]] SpeedVisibility SpeedControlsVisibility(int speedFunction);

// The number of items of the protocol, speed-function and speed lists.
inline constexpr int ProtocolItems = 3;
inline constexpr int SpeedFunctionItems = 3;
inline constexpr int SpeedItems = 4; // low speed, high speed and speed angle

// The host-baud list offers "4800" and "9600"; a read of 19200 or 38400 gives
// index 2 or 3, which the list shows as no selection.
inline constexpr int HostBaudListItems = 2;
// Index 0..3 for 4800, 9600, 19200, 38400; nullopt for any other rate.
[[nodiscard]] std::optional<int> HostBaudIndexForRate(int baud);
// The list selection an index shows: the index itself, or -1 for none.
[[nodiscard]] int HostBaudListSelection(int hostBaudIndex);

// Calibration items 1..6 (mux, ADC minimum, ADC maximum, bearing CCW, bearing CW,
// point count) as held text; nullptr for any other item.
[[nodiscard]] std::string* CalibrationItemText(DeviceConfig& config, int item);
[[nodiscard]] const std::string* CalibrationItemText(const DeviceConfig& config, int item);

// The number of points every table loop runs over: the held count, taken as
// 0..MaxPoints so no loop leaves the table storage.
[[nodiscard]] int BoundedPointCount(const DeviceConfig& config);

// Entry `index` (1..MaxPoints) of table item `table` (14..17); nullptr outside.
[[nodiscard]] int* PointEntry(DeviceConfig& config, int table, int index);
[[nodiscard]] const int* PointEntry(const DeviceConfig& config, int table, int index);

} // namespace krt::config
