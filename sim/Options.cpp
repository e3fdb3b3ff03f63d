#include "sim/Options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace krt::sim {

namespace {

std::optional<int> toInt(std::string_view text, int min, int max)
{
    int value = 0;
    const auto* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || ec != std::errc{} || ptr != last || value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace

std::string usage()
{
    return "usage: krt-sim --ports-dir DIR --com N [options]\n"
           "  --ports-dir DIR   folder that gets the link COM<N> (created if missing)\n"
           "  --com N           port number, 1..32\n"
           "  --baud B          controller's host baud, 4800 or 9600 (default 9600)\n"
           "  --firmware V      firmware version number, 0..65535 (default 11)\n"
           "  --points N        extended calibration points per table, 0..36 (default 0)\n"
           "  --adc-ccw A       ADC reading at the counter-clockwise end, 0..65535 (default 112)\n"
           "  --adc-cw B        ADC reading at the clockwise end, 0..65535 (default 987)\n"
           "  --wire            take the time of a real serial line for every byte\n"
           "  --state FILE      load the configuration from FILE if it exists (it then wins over\n"
           "                    --baud and --points), save it there after every change\n"
           "  --silent          never answer\n"
           "  --split           send each reply in two pieces, 5 and 3 bytes, 20 ms apart\n"
           "  --stray K         K stray bytes before each reply, 0..255\n"
           "  --drop-every K    leave out every K-th reply, 1..65535\n"
           "  --delay MS        start each reply MS ms late, 0..60000\n";
}

std::variant<Options, std::string> parseCommandLine(const std::vector<std::string>& args)
{
    Options o;
    bool haveDir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        auto flag = [&](std::string_view n) { return name == n; };
        if (flag("--wire")) { o.controller.wire = true; continue; }
        if (flag("--silent")) { o.controller.faults.silent = true; continue; }
        if (flag("--split")) { o.controller.faults.split = true; continue; }

        static const char* const valued[] = {"--ports-dir", "--state", "--com", "--baud", "--firmware",
                                             "--points", "--adc-ccw", "--adc-cw", "--stray",
                                             "--drop-every", "--delay"};
        if (std::find_if(std::begin(valued), std::end(valued), flag) == std::end(valued))
            return "unknown option " + name;
        if (i + 1 >= args.size())
            return name + " needs a value";
        const std::string& value = args[++i];
        auto number = [&](int min, int max) -> std::optional<int> { return toInt(value, min, max); };
        std::optional<int> n;
        if (flag("--ports-dir")) {
            if (value.empty())
                return std::string("--ports-dir needs a folder");
            o.portsDir = value;
            haveDir = true;
            continue;
        }
        if (flag("--state")) {
            if (value.empty())
                return std::string("--state needs a file");
            o.stateFile = value;
            continue;
        }
        if (flag("--com") && (n = number(1, 32))) { o.com = *n; continue; }
        if (flag("--baud") && (n = number(4800, 9600)) && (*n == 4800 || *n == 9600)) {
            o.controller.seed.hostBaud = *n;
            continue;
        }
        if (flag("--firmware") && (n = number(0, 65535))) { o.controller.firmware = *n; continue; }
        if (flag("--points") && (n = number(0, ControllerState::kPointsPerTable))) {
            o.controller.seed.pointCount = *n;
            continue;
        }
        if (flag("--adc-ccw") && (n = number(0, 65535))) { o.controller.seed.adcCcw = *n; continue; }
        if (flag("--adc-cw") && (n = number(0, 65535))) { o.controller.seed.adcCw = *n; continue; }
        if (flag("--stray") && (n = number(0, 255))) { o.controller.faults.stray = *n; continue; }
        if (flag("--drop-every") && (n = number(1, 65535))) { o.controller.faults.dropEvery = *n; continue; }
        if (flag("--delay") && (n = number(0, 60000))) {
            o.controller.faults.delay = std::chrono::milliseconds(*n);
            continue;
        }
        return "bad value for " + name + ": " + value;
    }
    if (!haveDir)
        return std::string("--ports-dir is required");
    if (o.com == 0)
        return std::string("--com is required");
    return o;
}

}  // namespace krt::sim
