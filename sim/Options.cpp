/*
 * Turns command-line words into Options and supplies the help text. Parsing walks the arguments
 * once. Bare flags set a boolean, and every other known name takes the next word as its value,
 * which is checked by range or form. The first unknown name, missing value or bad value ends
 * parsing with a message instead of Options. After the loop it checks that the application area is
 * whole pages within flash, and unless --make-hex was given, it requires --ports-dir and --com.
 */
#include "sim/Options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace krt::sim {

namespace {

// The whole text must be a decimal int within [min, max]. from_chars takes no leading "+" or
// blanks, so "+5" and " 5" fail, while "-3" parses and is then range-checked.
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
    // Ranges listed here are not derived from the checks in parseCommandLine, so changing a limit
    // means changing both.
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
           "  --delay MS        start each reply MS ms late, 0..60000\n"
           "  --noise P         P % of the replies get 1..4 random bytes before, inside or after them\n"
           "  --split-random P  P % of the replies come in two pieces cut at a random byte\n"
           "  --drop-random P   P % of the replies are not sent\n"
           "  --wrong-rate P    P % of the replies go out at twice or half the host baud\n"
           "  --seed S          seed of the random faults, 0..2147483647 (default 1)\n"
           "  --forget-writes N acknowledge writes of parameter N (0..21) but keep the old value\n"
           "bootloader:\n"
           "  --erased          no application in flash: start in the bootloader\n"
           "  --flash B         flash size in bytes (default 32768)\n"
           "  --app-flash B     application area in bytes, whole pages (default 30720)\n"
           "  --page-size B     flash page size, a power of two 16..1024 (default 128)\n"
           "  --eeprom B        EEPROM size (default 1024)\n"
           "  --sram B          SRAM size (default 2048)\n"
           "  --sram-start A    SRAM start address (default 256)\n"
           "  --signature HEX   device signature, six hex digits (default 1E950F)\n"
           "  --name TEXT       device name\n"
           "  --info TEXT       info text\n"
           "  --drop-byte P     lose a data byte of page P the first time it comes\n"
           "  --corrupt-byte P  damage a data byte of page P the first time it comes\n"
           "  --die-after N     power fails after N page writes (the process ends)\n"
           "  --die-at-unmark   power fails right after the verified mark is cleared, before the\n"
           "                    first page is written (the process ends)\n"
           "  --boot-protocol N bootloader protocol version: 1 as in the field (a verified\n"
           "                    application starts at once), 2 with page checksums and a\n"
           "                    listening time after each reset (default 2)\n"
           "  --deaf-app        the application never answers the sign text: only a power\n"
           "                    cycle (SIGUSR1) reaches the bootloader\n"
           "SIGUSR1 switches the controller off and on.\n"
           "test firmware:\n"
           "  krt-sim --make-hex FILE [--firmware V] [--app-flash B]\n"
           "                    write an Intel HEX application whose version word is V\n";
}

std::variant<Options, std::string> parseCommandLine(const std::vector<std::string>& args)
{
    Options o;
    bool haveDir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Names must match exactly, so a form such as "--wire=1" is reported as an unknown option.
        auto flag = [&](std::string_view n) { return name == n; };
        if (flag("--wire")) { o.controller.wire = true; continue; }
        if (flag("--silent")) { o.controller.faults.silent = true; continue; }
        if (flag("--split")) { o.controller.faults.split = true; continue; }
        if (flag("--erased")) { o.controller.erased = true; continue; }
        if (flag("--deaf-app")) { o.controller.boot.deafApplication = true; continue; }
        if (flag("--die-at-unmark")) { o.controller.boot.faults.dieAtUnmark = true; continue; }

        // This list only decides whether a name takes a value; each name also needs its own branch
        // below, or every value given for it is reported as bad.
        static const char* const valued[] = {"--ports-dir", "--state", "--com", "--baud", "--firmware",
                                             "--points", "--adc-ccw", "--adc-cw", "--stray",
                                             "--drop-every", "--delay", "--noise", "--split-random",
                                             "--drop-random", "--wrong-rate", "--seed", "--forget-writes", "--flash", "--app-flash", "--page-size",
                                             "--eeprom", "--sram", "--sram-start", "--signature", "--name",
                                             "--info", "--drop-byte", "--corrupt-byte", "--die-after",
                                             "--make-hex", "--boot-protocol"};
        if (std::find_if(std::begin(valued), std::end(valued), flag) == std::end(valued))
            return "unknown option " + name;
        // A valued option given as the last word has no value and ends parsing.
        if (i + 1 >= args.size())
            return name + " needs a value";
        // The next word is always taken as the value, even one that looks like an option: "--state
        // --wire" names a state file "--wire".
        const std::string& value = args[++i];
        auto number = [&](int min, int max) -> std::optional<int> { return toInt(value, min, max); };
        std::optional<int> n;
        if (flag("--ports-dir")) {
            if (value.empty())
                return std::string("--ports-dir needs a folder");
            // A repeated option overwrites the earlier value, here and for every other option.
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
        if (flag("--make-hex")) {
            if (value.empty())
                return std::string("--make-hex needs a file");
            o.makeHex = value;
            continue;
        }
        auto& device = o.controller.boot.device;
        auto& boot = o.controller.boot.faults;
        if (flag("--name") || flag("--info")) {
            // Names and info texts may hold at most 32 characters, each from space to tilde.
            if (value.size() > 32 || std::any_of(value.begin(), value.end(), [](char c) { return c < 32 || c > 126; }))
                return name + " takes up to 32 printable ASCII characters";
            (flag("--name") ? device.name : device.info) = value;
            continue;
        }
        if (flag("--signature")) {
            unsigned signature = 0;
            const auto* last = value.data() + value.size();
            // Base 16 accepts both upper- and lowercase digits, but no "0x" prefix. Exactly six
            // characters are required, so "1E950F" is accepted and "E950F" is not.
            const auto [ptr, ec] = std::from_chars(value.data(), last, signature, 16);
            if (value.size() != 6 || ec != std::errc{} || ptr != last)
                return "bad value for " + name + ": " + value;
            device.signature = signature;
            continue;
        }
        // Each branch below has the form name && (n = number(...)). When the name matches but the
        // value is out of range, the condition is false, control falls past every later branch,
        // and the loop ends with "bad value".
        if (flag("--flash") && (n = number(1024, 1 << 20))) { device.flashSize = static_cast<std::uint32_t>(*n); continue; }
        if (flag("--app-flash") && (n = number(2, 1 << 20))) { device.appFlashSize = static_cast<std::uint32_t>(*n); continue; }
        // n & (n - 1) is zero only for a power of two: 128 & 127 is 0, while 96 & 95 is 64, so 96
        // is rejected.
        if (flag("--page-size") && (n = number(16, 1024)) && (*n & (*n - 1)) == 0) {
            device.pageSize = static_cast<std::uint16_t>(*n);
            continue;
        }
        if (flag("--eeprom") && (n = number(0, 65535))) { device.eepromSize = static_cast<std::uint16_t>(*n); continue; }
        if (flag("--sram") && (n = number(0, 65535))) { device.sramSize = static_cast<std::uint16_t>(*n); continue; }
        if (flag("--sram-start") && (n = number(0, 65535))) { device.sramStart = static_cast<std::uint16_t>(*n); continue; }
        if (flag("--drop-byte") && (n = number(0, 65535))) { boot.dropBytePage = *n; continue; }
        if (flag("--corrupt-byte") && (n = number(0, 65535))) { boot.corruptBytePage = *n; continue; }
        if (flag("--die-after") && (n = number(1, 65535))) { boot.dieAfterPages = *n; continue; }
        // The highest protocol accepted is firmware::proto::kProtocolVersion.
        if (flag("--boot-protocol") && (n = number(1, firmware::proto::kProtocolVersion))) {
            o.controller.boot.protocol = *n;
            continue;
        }
        if (flag("--com") && (n = number(1, 32))) { o.com = *n; continue; }
        // --baud accepts only 4800 and 9600; 7200 passes the range check but fails the second
        // test. A state file may still carry any rate that isHostBaud accepts.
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
        // --drop-every starts at 1, so the default of 0 keeps meaning that no reply is left out.
        if (flag("--drop-every") && (n = number(1, 65535))) { o.controller.faults.dropEvery = *n; continue; }
        if (flag("--noise") && (n = number(0, 100))) { o.controller.faults.noisePercent = *n; continue; }
        if (flag("--split-random") && (n = number(0, 100))) { o.controller.faults.splitPercent = *n; continue; }
        if (flag("--drop-random") && (n = number(0, 100))) { o.controller.faults.dropPercent = *n; continue; }
        if (flag("--wrong-rate") && (n = number(0, 100))) { o.controller.faults.wrongRatePercent = *n; continue; }
        // The upper limit fits both int and unsigned, so the cast keeps the value.
        if (flag("--seed") && (n = number(0, 2147483647))) { o.controller.faults.seed = static_cast<unsigned>(*n); continue; }
        // Parameters are numbered 0 to kParameterCount - 1, that is 0..21.
        if (flag("--forget-writes") && (n = number(0, ControllerState::kParameterCount - 1))) {
            o.controller.faults.forgetParameter = *n;
            continue;
        }
        if (flag("--delay") && (n = number(0, 60000))) {
            o.controller.faults.delay = std::chrono::milliseconds(*n);
            continue;
        }
        // Reached when a known valued option fails its check.
        return "bad value for " + name + ": " + value;
    }
    const auto& device = o.controller.boot.device;
    // Checked after the loop, so option order does not matter. The defaults pass: 30720 is 240
    // pages of 128 bytes within 32768.
    if (device.appFlashSize % device.pageSize != 0 || device.appFlashSize > device.flashSize)
        return std::string("--app-flash must be whole pages within --flash");
    // Writing a HEX file needs no port, so --ports-dir and --com are not required then.
    if (o.makeHex)
        return o;
    if (!haveDir)
        return std::string("--ports-dir is required");
    // --com accepts only 1..32, so a value of 0 cannot come from it.
    if (o.com == 0)
        return std::string("--com is required");
    return o;
}

}  // namespace krt::sim
