#pragma once
// The tool's picture of one controller: firmware version, parameters 0..10,
// the calibration data of axis 1 and the four extended-calibration point tables.

#include <array>
#include <string>

namespace krt::config {

inline constexpr int MaxPoints = 36;
inline constexpr int FirstTableItem = 14; // tables are items 14, 15 (axis 1), 16, 17 (axis 2)

struct DeviceConfig {
    // Group "Info".
    int FirmwareVersion = 0;
    std::string FirmwareText = "Firmware"; // label after "Firmware:"
    std::string BaudText = "Baudrate";     // label after "Baudrate:" in "Info"

    // Parameters. A list choice is its 0-based item index; -1 is no selection.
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
};

} // namespace krt::config
