#include "cli/Parameters.h"

#include <algorithm>
#include <cctype>

#include "cli/Errors.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"

namespace krt::cli {

namespace {

std::string Folded(std::string_view text) {
    std::string folded;
    for (char c : text)
        folded += c == '-' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

std::optional<int> Decimal(const std::string& text) {
    try {
        return config::ParseDecimal(text);
    } catch (const config::ConversionError&) {
        return std::nullopt;
    }
}

// A list of numbers ("0", "10", "20", "30") is set by the number the window
// shows: a position would be mistaken for a value.
bool NumberList(const ParameterInfo& p) {
    return std::all_of(p.items.begin(), p.items.end(), [](const char* item) { return Decimal(item).has_value(); });
}

std::string AllowedItems(const ParameterInfo& p) {
    std::string text;
    for (std::size_t i = 0; i < p.items.size(); ++i)
        text += (i ? ", " : "") + std::string(p.items[i]) + (NumberList(p) ? "" : " (" + std::to_string(i) + ")");
    return text;
}

} // namespace

const std::vector<ParameterInfo>& Parameters() {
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

int ParseParameterValue(const ParameterInfo& p, const std::string& text) {
    if (!p.isList()) {
        const auto value = Decimal(text);
        if (!value || *value < p.minimum || *value > p.maximum)
            throw CliError(Exit::Usage, std::string(p.name) + " takes a whole number from " +
                                            std::to_string(p.minimum) + " to " + std::to_string(p.maximum) +
                                            ", not '" + text + "'");
        return *value;
    }
    // The item text comes first: for "low-speed", "1" is the item "1", not index 1.
    for (std::size_t i = 0; i < p.items.size(); ++i)
        if (Folded(text) == Folded(p.items[i]))
            return static_cast<int>(i);
    if (const auto index = Decimal(text);
        !NumberList(p) && index && *index >= 0 && *index < static_cast<int>(p.items.size()))
        return *index;
    throw CliError(Exit::Usage, std::string(p.name) + " is one of " + AllowedItems(p) + ", not '" + text + "'");
}

int ParameterValue(const config::DeviceConfig& c, int number) {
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
    default: return 0;
    }
}

std::optional<std::string> ItemText(const ParameterInfo& p, int index) {
    if (index < 0 || index >= static_cast<int>(p.items.size()))
        return std::nullopt;
    return p.items[static_cast<std::size_t>(index)];
}

} // namespace krt::cli
