/*
 * Keeps one table of the controller's named parameters and turns their values into names.
 * FindParameter looks a typed name up in that table, ParameterValue reads the DeviceConfig field
 * for the table's "Q" number, and ParameterText turns that value into the text `krt set` takes,
 * through ItemText for list parameters.
 */
#include "config/Parameters.h"

namespace krt::config {

const std::vector<ParameterInfo>& Parameters() {
    // Built once on the first call and kept to the end of the program, so the pointers
    // FindParameter returns stay valid. List entries carry 0 as minimum and maximum; their item
    // list is their range.
    static const std::vector<ParameterInfo> parameters = {
        {"delay", 4, 0, 5000, {}},
        {"offset", 7, -180, 180, {}},
        {"endstop-ccw", 9, 0, 179, {}},
        {"endstop-cw", 8, 0, 179, {}},
        {"tolerance", 10, 0, 10, {}},
        {"protocol", 0, 0, 0, {"GS232A", "GS232B", "DCU1"}},
        {"speed-function", 2, 0, 0, {"none", "Yaesu/Kenpro", "Create"}},
        {"low-speed", 3, 0, 0, {"1", "2", "3", "4"}},
        {"high-speed", 5, 0, 0, {"1", "2", "3", "4"}},
        {"speed-angle", 6, 0, 0, {"0", "10", "20", "30"}},
    };
    return parameters;
}

const ParameterInfo* FindParameter(std::string_view name) {
    for (const ParameterInfo& p : Parameters())
        if (name == p.name)
            return &p;
    return nullptr;
}

int ParameterValue(const DeviceConfig& c, int number) {
    switch (number) {
    case 0: return c.Protocol;
    case 2: return c.SpeedFunction;
    case 3: return c.LowSpeed;
    case 4: return c.Delay;
    case 5: return c.HighSpeed;
    case 6: return c.SpeedAngle;
    case 7: return c.AntennaOffset;
    case 8: return c.EndStopCW;
    case 9: return c.EndStopCCW;
    case 10: return c.Tolerance;
    // A number the table lacks, such as 1, reads as 0.
    default: return 0;
    }
}

std::optional<std::string> ItemText(const ParameterInfo& p, int index) {
    if (index < 0 || index >= static_cast<int>(p.items.size()))
        return std::nullopt;
    return p.items[static_cast<std::size_t>(index)];
}

std::string ParameterText(const ParameterInfo& p, int value) {
    if (!p.isList())
        return std::to_string(value);
    const auto text = ItemText(p, value);
    // For "low-speed" with items "1".."4", the value 2 gives "3" and 255 gives "(no choice: 255)".
    return text ? *text : "(no choice: " + std::to_string(value) + ")";
}

} // namespace krt::config
