// What a configuration file changes on a controller, as krt diff and the
// window's "Load" tell it: each case is a file saved from the controller's
// configuration, altered, and read back over it as a load reads it.
#include "config/ConfigDiff.h"
#include "config/ConfigFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace krt::config {
namespace {

using Lines = std::vector<std::string>;

// A controller as a read leaves it: at 4800 baud, with two points and an
// entry 3 left over from an earlier read of more points.
DeviceConfig Controller() {
    // Sets every field a read fills. HostBaud 0 goes with BaudText "4800", matching the case where
    // HostBaud 1 prints as 9600.
    DeviceConfig c;
    c.HostBaud = 0;
    c.BaudText = "4800";
    c.Protocol = 0;
    c.Delay = 300;
    c.AntennaOffset = -45;
    c.EndStopCCW = 7;
    c.EndStopCW = 5;
    c.Tolerance = 3;
    c.SpeedFunction = 0;
    c.LowSpeed = 0;
    c.HighSpeed = 3;
    c.SpeedAngle = 1;
    c.Mux = "1";
    c.AdcMin = "120";
    c.AdcMax = "900";
    c.BearingCCW = "10";
    c.BearingCW = "370";
    c.PointCountText = "2";
    // Each of the four tables gets entries 1 to 3 as table*100 + point*10, so table 16 point 1 is
    // 1610, the value the "several" case changes to 1.
    for (int table = FirstTableItem; table < FirstTableItem + 4; ++table)
        for (int i = 1; i <= 3; ++i)
            *PointEntry(c, table, i) = table * 100 + i * 10;
    *PointEntry(c, 15, 2) = 1220;
    *PointEntry(c, 14, 3) = 9999; // not held: the count is 2
    // Entry 3 stays set though PointCountText says 2; a file with three points then shows it as "-
    // → 9999", a value the controller does not hold.
    return c;
}

// One scenario: first a change to the configuration before saving, then raw edits to the saved
// lines, then the change lines expected from the load.
struct Case {
    const char* what;
    std::function<void(DeviceConfig&)> alter;   // the configuration the file is saved from
    // Line numbers are 1-based. Changes indexes with at(line - 1), so a line past the file's end
    // throws instead of writing out of bounds.
    std::vector<std::pair<int, std::string>> lines; // then these file lines (1-based) replaced
    Lines expected;
};

// Runs a load end to end. It copies the controller, alters the copy, saves it to lines, patches
// them, joins them with CRLF, reads the text over the untouched controller, and formats each
// difference.
Lines Changes(const Case& c) {
    const DeviceConfig controller = Controller();
    DeviceConfig saved = controller;
    if (c.alter)
        c.alter(saved);
    // Patches apply to the lines as saved, so they can put in text a DeviceConfig could not
    // produce, such as "0300".
    Lines file = ConfigFileLines(saved);
    for (const auto& [line, text] : c.lines)
        file.at(static_cast<std::size_t>(line - 1)) = text;
    std::string text;
    for (const std::string& line : file)
        text += line + "\r\n";
    Lines shown;
    // The controller is both the base the file is read over and the side it is compared with.
    // Anything the file leaves open falls back to the controller's value and shows no change.
    for (const ValueChange& change : ConfigChanges(controller, ReadConfigFile(text, controller)))
        shown.push_back(ChangeLine(change));
    return shown;
}

// A case with no alteration and no patched lines must give an empty list: a file saved from the
// controller changes nothing.
TEST(ConfigDiff, EachValueTheFileChangesIsOneLineWithItsNameAndBothValues) {
    const Case cases[] = {
        {"the controller's own file", nullptr, {}, {}},
        {"a parameter", [](DeviceConfig& c) { c.Tolerance = 5; }, {}, {"tolerance 3 → 5"}},
        {"a signed parameter", [](DeviceConfig& c) { c.AntennaOffset = 45; }, {}, {"offset -45 → 45"}},
        {"a list by its item text", [](DeviceConfig& c) { c.SpeedFunction = 1; }, {},
         {"speed-function none → Yaesu/Kenpro"}},
        {"the host baud", [](DeviceConfig& c) { c.HostBaud = 1; }, {}, {"baud 4800 → 9600"}},
        {"a calibration item", [](DeviceConfig& c) { c.BearingCCW = "0"; }, {}, {"bearing-ccw 10 → 0"}},
        {"a point", [](DeviceConfig& c) { *PointEntry(c, 15, 2) = 1230; }, {},
         {"point table 15, point 2: 1220 → 1230"}},
        {"lists the file leaves open keep the controller's values", nullptr,
         {{2, "-1"}, {3, "-1"}, {11, "-1"}, {14, "-1"}}, {}},
        {"numbers are compared as numbers", nullptr, {{5, "0300"}, {18, "001"}, {19, "0120"}}, {}},
        {"several, in the file's order",
         [](DeviceConfig& c) {
             // The fields are altered here in an order unlike the expected lines, to show the
             // output follows the file's line order.
             c.BearingCW = "360";
             c.Delay = 0;
             c.Protocol = 1;
             *PointEntry(c, 16, 1) = 1;
             *PointEntry(c, 14, 2) = 2;
         },
         {},
         {"protocol GS232A → GS232B", "delay 300 → 0", "bearing-cw 370 → 360", "point table 14, point 2: 1420 → 2",
          "point table 16, point 1: 1610 → 1"}},
        {"a point the controller does not hold has no current value",
         [](DeviceConfig& c) { c.PointCountText = "3"; },
         {},
         {"points 2 → 3", "point table 14, point 3: - → 9999", "point table 15, point 3: - → 1530",
          "point table 16, point 3: - → 1630", "point table 17, point 3: - → 1730"}},
        {"fewer points: only the count changes", [](DeviceConfig& c) { c.PointCountText = "1"; }, {},
         {"points 2 → 1"}},
    };
    // The whole list is compared, so both a missing line and an extra one fail the case.
    for (const Case& c : cases)
        EXPECT_EQ(Changes(c), c.expected) << c.what;
}

// Compares two configurations directly, without a file, to check the fields a change carries
// besides its text.
TEST(ConfigDiff, AChangeCarriesWhatTheWindowNamesItBy) {
    DeviceConfig file = Controller();
    file.Tolerance = 5;
    file.AdcMax = "950";
    *PointEntry(file, 17, 2) = 7;
    // Results come in file order: the parameter, then the calibration item, then the point,
    // whatever order the fields were changed in.
    const auto changes = ConfigChanges(Controller(), file);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, ValueChange::Kind::Parameter);
    EXPECT_EQ(changes[0].number, 10);
    EXPECT_EQ(changes[1].kind, ValueChange::Kind::Calibration);
    EXPECT_EQ(changes[1].number, 3);
    EXPECT_EQ(changes[1].name, "adc-max");
    EXPECT_EQ(changes[2].kind, ValueChange::Kind::Point);
    EXPECT_EQ(changes[2].number, 17);
    EXPECT_EQ(changes[2].point, 2);
    // The two-argument ChangeLine puts the given label in place of the file's name but keeps the
    // same "old → new" form.
    EXPECT_EQ(ChangeLine("Tolerance", changes[0]), "Tolerance 3 → 5");
    EXPECT_EQ(ChangeLine("Table 17, point 2", changes[2]), "Table 17, point 2: 1720 → 7");
}

} // namespace
} // namespace krt::config
