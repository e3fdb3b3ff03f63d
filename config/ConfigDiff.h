#pragma once
// What a configuration file changes on a controller: one entry per value that
// the controller holds otherwise, for every value a file carries (the host
// baud, the parameters, calibration items 1 to 6 and the point tables). `krt
// diff`, `krt restore` and the window's "Load" all tell it from here.

#include <optional>
#include <string>
#include <vector>

#include "config/DeviceConfig.h"

namespace krt::config {

struct ValueChange {
    enum class Kind { HostBaud, Parameter, Calibration, Point };
    Kind kind = Kind::Parameter;
    int number = 0; // the parameter number, calibration item 1..6 or table item 14..17
    int point = 0;  // the point index 1..MaxPoints of a Point
    // As krt names it: "baud", "tolerance", "bearing-ccw", "point table 15, point 2".
    std::string name;
    // The values as `krt set` takes them ("5", "Yaesu/Kenpro"); "-" for a
    // point beyond the controller's point count, which it does not hold.
    std::string current;
    std::string file;
};

// What writing `file` changes on a controller that holds `current`. `file`
// is the file read over `current` (ReadConfigFile), so what the file leaves
// open is no change. Numbers are compared as numbers ("007" is 7). Listed in
// the file's order, the point tables by table and then point.
[[nodiscard]] std::vector<ValueChange> ConfigChanges(const DeviceConfig& current, const DeviceConfig& file);

// "tolerance 3 → 5", "point table 15, point 2: 1220 → 1230".
[[nodiscard]] std::string ChangeLine(const ValueChange& change);
// The same with another name for the value (the window's caption).
[[nodiscard]] std::string ChangeLine(const std::string& name, const ValueChange& change);

// The host baud a controller runs at: what it reported, else the list's
// choice; nullopt when neither is known.
[[nodiscard]] std::optional<int> HostBaudRate(const DeviceConfig& config);
// The host baud a file asks for: its list choice, else the rate it keeps.
[[nodiscard]] std::optional<int> ChosenHostBaudRate(const DeviceConfig& config);

// The names of calibration items 1..6, as krt names them ("mux", ...); nullptr for any other.
[[nodiscard]] const char* CalibrationItemName(int item);

} // namespace krt::config
