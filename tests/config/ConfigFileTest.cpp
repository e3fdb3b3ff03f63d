/*
 * Covers the configuration file in both directions: ConfigFileLines and ConfigFileText write it
 * from a DeviceConfig, and ReadConfigFile reads it back over a configuration already held. A file
 * is 24 fixed lines (FixedPart) of headings and values. Then come two point blocks, for axis 1 and
 * axis 2, of three lines per point, and an "EOF" line. A load starts from the held configuration
 * and takes over only what the file selects. It throws on the first bad line, with its number.
 * ParseDecimal accepts plain decimal integers only and is checked on its own at the end.
 */
#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"
#include "fixtures/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace krt::config {
namespace {

using Lines = std::vector<std::string>;

// Every line, the last one included, gets `end` behind it. The default CRLF matches what a save
// writes, and "\n" shows that a load accepts bare line feeds.
std::string Joined(const Lines& lines, const char* end = "\r\n") {
    std::string text;
    for (const auto& line : lines)
        text += line + end;
    return text;
}

// A configuration as a read leaves it, with two points.
DeviceConfig ReadConfiguration() {
    // All MaxPoints entries of tables 14 to 17 are filled as table*100 + point, such as 1502 for
    // table 15 point 2. With a count of 2, a save writes only points 1 and 2, and a load can show
    // which entries it left alone.
    DeviceConfig c;
    c.HostBaud = 1;
    c.Protocol = 2;
    c.Delay = 300;
    c.AntennaOffset = -45;
    c.EndStopCCW = 7;
    c.EndStopCW = 5;
    c.Tolerance = 2;
    c.SpeedFunction = 1;
    c.LowSpeed = 0;
    c.HighSpeed = 3;
    c.SpeedAngle = 2;
    c.Mux = "1";
    c.AdcMin = "200";
    c.AdcMax = "800";
    c.BearingCCW = "10";
    c.BearingCW = "370";
    c.PointCountText = "2";
    for (int t = 14; t <= 17; ++t)
        for (int i = 1; i <= MaxPoints; ++i)
            *PointEntry(c, t, i) = t * 100 + i;
    return c;
}

const Lines FixedPart = {
    "General configuration", "1", "2", "Configuration axis 1", "300", "-45", "7", "5", "2",
    "Configuration AUX 1", "1", "0", "3", "2", "0", "0", "Calibration axis 1",
    "1", "200", "800", "10", "370", "2", "Extended calibration axis 1",
};

// Such a file could never be loaded again (its calibration lines are no numbers).
TEST(ConfigFileSave, RightAfterStartUpNothingIsWritten) {
    // A default DeviceConfig has calibration texts that are no numbers, so the save throws instead
    // of producing lines. The cast only drops the unused result.
    EXPECT_THROW((void)ConfigFileLines(DeviceConfig{}), ConversionError);
    DeviceConfig c = ReadConfiguration();
    // One unparsable calibration text is enough to refuse the whole text.
    c.AdcMax = "max";
    EXPECT_THROW((void)ConfigFileText(c), ConversionError);
}

TEST(ConfigFileSave, WritesBothPointBlocksForTheAxisOnePointCount) {
    Lines expected = FixedPart;
    for (const auto& more : Lines{"1", "1501", "1401", "2", "1502", "1402",   // tables 15, 14
                                  "1", "1701", "1601", "2", "1702", "1602",   // tables 17, 16
                                  "EOF"})
        expected.push_back(more);
    EXPECT_EQ(ConfigFileLines(ReadConfiguration()), expected);
}

// A list value outside its list saves as -1, and the last valid item saves as itself. The point
// blocks are capped at 36 points even when the count line says more.
TEST(ConfigFileSave, ListsWithoutAUsableSelectionAreMinusOneAndPointsStopAtThirtySix) {
    struct Case {
        const char* what;
        int DeviceConfig::*field;
        int value;
        int line;
        const char* saved;
    };
    // HostBaud 2 saves as -1 while 1 is kept, so the baud list here ends at item 1. A value equal
    // to a list's size is already outside it.
    const Case cases[] = {
        {"19200 read", &DeviceConfig::HostBaud, 2, 2, "-1"},
        {"last baud item", &DeviceConfig::HostBaud, 1, 2, "1"},
        {"protocol 7", &DeviceConfig::Protocol, 7, 3, "-1"},
        {"protocol the list's size", &DeviceConfig::Protocol, ProtocolItems, 3, "-1"},
        {"last protocol", &DeviceConfig::Protocol, ProtocolItems - 1, 3, "2"},
        {"speed function the list's size", &DeviceConfig::SpeedFunction, SpeedFunctionItems, 11, "-1"},
        {"low speed the list's size", &DeviceConfig::LowSpeed, SpeedItems, 12, "-1"},
        {"high speed of an unused slot", &DeviceConfig::HighSpeed, 255, 13, "-1"},
        {"speed angle the list's size", &DeviceConfig::SpeedAngle, SpeedItems, 14, "-1"},
        {"last speed angle", &DeviceConfig::SpeedAngle, SpeedItems - 1, 14, "3"},
    };
    for (const Case& c : cases) {
        DeviceConfig config = ReadConfiguration();
        // Each case changes one field on a fresh configuration and reads its 1-based line.
        config.*c.field = c.value;
        EXPECT_EQ(ConfigFileLines(config)[c.line - 1], c.saved) << c.what;
    }

    DeviceConfig c = ReadConfiguration();
    c.PointCountText = "40";
    const Lines lines = ConfigFileLines(c);
    // The count line keeps the text "40" although only 36 points per axis follow.
    EXPECT_EQ(lines[22], "40");
    // 24 fixed lines, plus two axes of 3 lines for each of the 36 points, plus "EOF": 24 + 216 + 1
    // = 241.
    ASSERT_EQ(lines.size(), 24u + 6 * 36 + 1);
    // Axis 1's point k starts at index 24 + 3*(k-1); for k = 36 that is 129, whose index line
    // reads "36".
    EXPECT_EQ(lines[24 + 3 * 35], "36");
    EXPECT_EQ(lines.back(), "EOF");
}

TEST(ConfigFileSave, APointCountThatIsNoNumberStopsBeforeAnythingIsWritten) {
    // Only the count is unparsable here, yet the save still throws, so the count is converted
    // before any point line is built.
    DeviceConfig c;
    c.PointCountText = "x";
    EXPECT_THROW((void)ConfigFileText(c), ConversionError);
}

TEST(ConfigFileLoad, TakesOverEveryLineAndThePointsTheFileHas) {
    // Entries 1 and 3 of table 14 are set so the test can show that the file overwrites the first
    // and leaves the third.
    DeviceConfig current;
    *PointEntry(current, 14, 1) = 99;
    *PointEntry(current, 14, 3) = 98;
    const DeviceConfig loaded = ReadConfigFile(ConfigFileText(ReadConfiguration()), current);
    const DeviceConfig read = ReadConfiguration();
    EXPECT_EQ(loaded.HostBaud, 1);
    EXPECT_EQ(loaded.Protocol, 2);
    EXPECT_EQ(loaded.Delay, 300);
    EXPECT_EQ(loaded.AntennaOffset, -45);
    EXPECT_EQ(loaded.EndStopCCW, 7);
    EXPECT_EQ(loaded.EndStopCW, 5);
    EXPECT_EQ(loaded.Tolerance, 2);
    EXPECT_EQ(loaded.SpeedFunction, 1);
    EXPECT_EQ(loaded.LowSpeed, 0);
    EXPECT_EQ(loaded.HighSpeed, 3);
    EXPECT_EQ(loaded.SpeedAngle, 2);
    EXPECT_EQ(loaded.Mux, read.Mux);
    EXPECT_EQ(loaded.AdcMin, read.AdcMin);
    EXPECT_EQ(loaded.AdcMax, read.AdcMax);
    EXPECT_EQ(loaded.BearingCCW, "10");
    EXPECT_EQ(loaded.BearingCW, "370");
    // RadiusText is no file line; the load fills it, here as "360°" for bearings 10 and 370.
    EXPECT_EQ(loaded.RadiusText, "360°");
    EXPECT_EQ(loaded.PointCountText, "2");
    // Points 1 and 2 are the file's; the file has no third, so the held one stays.
    for (int t = 14; t <= 17; ++t)
        for (int i = 1; i <= 2; ++i)
            EXPECT_EQ(*PointEntry(loaded, t, i), t * 100 + i) << t << "/" << i;
    EXPECT_EQ(*PointEntry(loaded, 14, 3), 98);
    // Saved again, the file is the same.
    EXPECT_EQ(ConfigFileLines(loaded), ConfigFileLines(read));
}

// Files cut after line 23 or 24, or with "EOF" right after line 24, have no
// point blocks: the held tables stay, as they always did.
TEST(ConfigFileLoad, AFileWithoutPointBlocksLeavesTheTablesAlone) {
    // Only this held entry is set, so any write to the tables would show up at 15/2.
    DeviceConfig current;
    *PointEntry(current, 15, 2) = 77;
    const Lines endings[] = {{"EOF"}, {}, {"EOF", "1", "2", "3"}};
    for (const Lines& ending : endings) {
        Lines lines = FixedPart;
        lines.insert(lines.end(), ending.begin(), ending.end());
        EXPECT_EQ(*PointEntry(ReadConfigFile(Joined(lines), current), 15, 2), 77) << lines.size();
    }
    const Lines upTo23(FixedPart.begin(), FixedPart.begin() + 23);
    EXPECT_EQ(*PointEntry(ReadConfigFile(Joined(upTo23), current), 15, 2), 77);
}

TEST(ConfigFileLoad, AcceptsLineFeedsAloneAndIgnoresWhatFollowsEof) {
    // Both loads go over an empty configuration, so the only difference left could come from the
    // line endings or the trailing lines.
    const DeviceConfig plain = ReadConfigFile(ConfigFileText(ReadConfiguration()), {});
    Lines lf = ConfigFileLines(ReadConfiguration());
    // Lines after the first "EOF" are ignored, including a second "EOF".
    lf.insert(lf.end(), {"garbage", "EOF", "more garbage"});
    const DeviceConfig loose = ReadConfigFile(Joined(lf, "\n"), {});
    EXPECT_EQ(loose, plain);
}

// A list line outside its list is no selection (the -1 a save writes for a
// list that shows none): the value the controller reported stays, so the
// load writes that back instead of a value no list holds.
TEST(ConfigFileLoad, AListOutsideItsListKeepsTheControllersValue) {
    // A list line the load cannot use keeps `held`, the value already in the configuration, even
    // when `held` itself lies outside the list.
    struct Case {
        int line;
        const char* text;
        int DeviceConfig::*field;
        int held;     // what the controller reported
        int expected; // after the load
    };
    const Case cases[] = {
        {2, "-1", &DeviceConfig::HostBaud, 2, 2}, // a controller at 19200
        {2, "-1", &DeviceConfig::HostBaud, 3, 3}, // at 38400
        {2, "7", &DeviceConfig::HostBaud, 1, 1},
        {2, "0", &DeviceConfig::HostBaud, 1, 0},
        {3, "-1", &DeviceConfig::Protocol, 255, 255},
        {3, "5", &DeviceConfig::Protocol, 1, 1},
        {3, "0", &DeviceConfig::Protocol, 255, 0},
        {11, "-1", &DeviceConfig::SpeedFunction, 255, 255},
        {11, "3", &DeviceConfig::SpeedFunction, 2, 2},
        {12, "-1", &DeviceConfig::LowSpeed, 255, 255},
        {12, "4", &DeviceConfig::LowSpeed, 200, 200},
        {12, "3", &DeviceConfig::LowSpeed, 255, 3},
        {13, "-1", &DeviceConfig::HighSpeed, 255, 255},
        {13, "-1", &DeviceConfig::HighSpeed, 1, 1},
        {14, "-1", &DeviceConfig::SpeedAngle, 255, 255},
        {14, "9", &DeviceConfig::SpeedAngle, 0, 0},
        {14, "-1", &DeviceConfig::SpeedAngle, -1, -1}, // nothing read yet
    };
    // Each case replaces one line of FixedPart and holds only that one field, so nothing else can
    // decide the result.
    for (const Case& c : cases) {
        Lines lines = FixedPart;
        lines[c.line - 1] = c.text;
        DeviceConfig current;
        current.*c.field = c.held;
        EXPECT_EQ(ReadConfigFile(Joined(lines), current).*c.field, c.expected)
            << "line " << c.line << " = " << c.text << " over " << c.held;
    }
}

// Values a controller reported outside the entries' ranges load as they stand
// and are written back unchanged; only what no 16-bit field holds is refused.
TEST(ConfigFileLoad, EntriesTakeWhateverTheirFieldCarries) {
    struct Case {
        int line;
        int DeviceConfig::*field;
        int value;
    };
    // These cases cover the extremes of both field kinds: unsigned ones up to 65535, and signed
    // ones from -32768 to 32767.
    const Case cases[] = {
        {5, &DeviceConfig::Delay, 5001},          {5, &DeviceConfig::Delay, 65535},
        {6, &DeviceConfig::AntennaOffset, -181},  {6, &DeviceConfig::AntennaOffset, -32768},
        {6, &DeviceConfig::AntennaOffset, 32767}, {7, &DeviceConfig::EndStopCCW, 180},
        {7, &DeviceConfig::EndStopCCW, -1},       {8, &DeviceConfig::EndStopCW, -32768},
        {9, &DeviceConfig::Tolerance, 20},        {9, &DeviceConfig::Tolerance, 65535},
    };
    for (const Case& c : cases) {
        Lines lines = FixedPart;
        lines[c.line - 1] = std::to_string(c.value);
        EXPECT_EQ(ReadConfigFile(Joined(lines), {}).*c.field, c.value) << "line " << c.line;
    }
}

TEST(ConfigFileLoad, AProtocolOutsideItsListIsKeptAsNoSelection) {
    Lines lines = FixedPart;
    lines[2] = "5";
    const DeviceConfig loaded = ReadConfigFile(Joined(lines), {});
    EXPECT_EQ(loaded.Protocol, DeviceConfig{}.Protocol);
    EXPECT_EQ(ConfigFileLines(loaded)[2], "-1");
}

// One file that must fail to load, with the exact message expected.
struct BadFile {
    const char* name;
    int line;             // 1-based line that is changed; 0: the file is cut after `text` lines
    const char* text;
    const char* message;  // what the error says
};

const BadFile badFiles[] = {
    {"ends after ten lines", 0, "10", "'' ist kein gültiger Integerwert"},
    {"a word for the delay", 5, "abc", "'abc' ist kein gültiger Integerwert"},
    {"hexadecimal with $", 5, "$10", "'$10' ist kein gültiger Integerwert"},
    {"hexadecimal with 0x", 6, "0x10", "'0x10' ist kein gültiger Integerwert"},
    {"a trailing blank", 9, "2 ", "'2 ' ist kein gültiger Integerwert"},
    {"a plus sign", 9, "+2", "'+2' ist kein gültiger Integerwert"},
    {"a protocol that is no number", 3, "GS232A", "'GS232A' ist kein gültiger Integerwert"},
    {"a baud choice that is no number", 2, "9600 baud", "'9600 baud' ist kein gültiger Integerwert"},
    {"a negative delay", 5, "-1", "Line 5: the delay before move -1 is outside 0..65535."},
    {"delay beyond 16 bits", 5, "65536", "Line 5: the delay before move 65536 is outside 0..65535."},
    {"offset below 16 bits", 6, "-32769", "Line 6: the antenna offset -32769 is outside -32768..32767."},
    {"offset beyond 16 bits", 6, "32768", "Line 6: the antenna offset 32768 is outside -32768..32767."},
    {"end stop CCW beyond 16 bits", 7, "40000", "Line 7: the end stop CCW/DWN 40000 is outside -32768..32767."},
    {"end stop CW beyond 16 bits", 8, "-40000", "Line 8: the end stop CW/UP -40000 is outside -32768..32767."},
    {"a negative tolerance", 9, "-1", "Line 9: the tolerance -1 is outside 0..65535."},
    {"mux never read", 18, "Mux", "'Mux' ist kein gültiger Integerwert"},
    {"ADC minimum never read", 19, "min", "'min' ist kein gültiger Integerwert"},
    {"bearing above 16 bits", 22, "65536", "Line 22: the bearing of the CW end 65536 is outside 0..65535."},
    {"negative point count", 23, "-2", "Line 23: the point count -2 is outside 0..65535."},
};

// Rows on a file with two points per axis (lines 25 to 36, "EOF" on 37).
const BadFile badPointBlocks[] = {
    {"an index out of order", 28, "3", "Line 28: the index of axis 1 point 2 3 is outside 2..2."},
    {"a word for an entry", 26, "x", "Line 26: 'x' is no whole number (table 15 entry of axis 1 point 1)."},
    {"an entry beyond 16 bits", 30, "65536",
     "Line 30: the table 14 entry of axis 1 point 2 65536 is outside 0..65535."},
    {"a negative entry", 33, "-1", "Line 33: the table 16 entry of axis 2 point 1 -1 is outside 0..65535."},
    {"garbage where the points are", 25, "garbage",
     "Line 25: 'garbage' is no whole number (index of axis 1 point 1)."},
    {"something else than EOF", 37, "EOF!", "Line 37: \"EOF\" expected after 2 points per axis, found 'EOF!'."},
    {"EOF missing", 0, "36", "Line 37: the file ends before its \"EOF\" line."},
    {"a block cut short", 0, "30", "Line 31: the file ends before the index of axis 2 point 1."},
};

// `lines` is taken by value, so each case damages its own copy of the template.
TEST(ConfigFileLoad, ABadLineIsReportedWithItsNumberAndNothingIsTakenOver) {
    const auto check = [](const BadFile& c, Lines lines) {
        if (c.line == 0)
            lines.resize(std::stoul(c.text));
        else
            lines[c.line - 1] = c.text;
        // The changed line, or the first one past a short file's end.
        const int at = c.line == 0 ? static_cast<int>(std::stoul(c.text)) + 1 : c.line;
        // The load must throw; returning at all fails the case.
        try {
            (void)ReadConfigFile(Joined(lines), {});
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ConfigFileConversionError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
            EXPECT_EQ(error.line(), at) << c.name;
            EXPECT_EQ(error.text(), c.line == 0 ? "" : c.text) << c.name;
        } catch (const ConfigFileError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
            EXPECT_EQ(error.line(), at) << c.name;
        }
    };
    for (const BadFile& c : badFiles)
        check(c, FixedPart);
    for (const BadFile& c : badPointBlocks)
        check(c, ConfigFileLines(ReadConfiguration()));
}

// The whole int range parses. The minimum is written as -2147483647 - 1 because 2147483648 does
// not fit in an int. An empty text, a lone sign, an overflow, a leading blank, an exponent, a
// fraction and a double sign all throw.
TEST(ConfigFileLoad, DecimalNumbersOnly) {
    EXPECT_EQ(ParseDecimal("0"), 0);
    EXPECT_EQ(ParseDecimal("-45"), -45);
    EXPECT_EQ(ParseDecimal("2147483647"), 2147483647);
    EXPECT_EQ(ParseDecimal("-2147483648"), -2147483647 - 1);
    for (const char* bad : {"", "-", "2147483648", " 1", "1e3", "1.0", "--1"})
        EXPECT_THROW((void)ParseDecimal(bad), ConversionError) << bad;
}

} // namespace
} // namespace krt::config
