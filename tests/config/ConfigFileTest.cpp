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

std::string Joined(const Lines& lines, const char* end = "\r\n") {
    std::string text;
    for (const auto& line : lines)
        text += line + end;
    return text;
}

// A configuration as a read leaves it, with two points.
DeviceConfig ReadConfiguration() {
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

TEST(ConfigFileSave, RightAfterStartUpWritesTheInitialValuesAndEofOnLine25) {
    const Lines expected = {"General configuration", "-1", "-1", "Configuration axis 1", "0", "0", "0", "0", "0",
                            "Configuration AUX 1", "-1", "-1", "-1", "-1", "0", "0", "Calibration axis 1",
                            "Mux", "min", "max", "0", "0", "0", "Extended calibration axis 1", "EOF"};
    EXPECT_EQ(ConfigFileLines(DeviceConfig{}), expected);
    EXPECT_EQ(ConfigFileText(DeviceConfig{}), Joined(expected));
}

TEST(ConfigFileSave, WritesBothPointBlocksForTheAxisOnePointCount) {
    Lines expected = FixedPart;
    for (const auto& more : Lines{"1", "1501", "1401", "2", "1502", "1402",   // tables 15, 14
                                  "1", "1701", "1601", "2", "1702", "1602",   // tables 17, 16
                                  "EOF"})
        expected.push_back(more);
    EXPECT_EQ(ConfigFileLines(ReadConfiguration()), expected);
}

TEST(ConfigFileSave, ListsWithoutAUsableSelectionAreMinusOneAndPointsStopAtThirtySix) {
    DeviceConfig c = ReadConfiguration();
    c.HostBaud = 2;  // 19200 was read: the list shows no selection
    c.Protocol = 7;  // an index the list does not have
    c.PointCountText = "40";
    const Lines lines = ConfigFileLines(c);
    EXPECT_EQ(lines[1], "-1");
    EXPECT_EQ(lines[2], "-1");
    EXPECT_EQ(lines[22], "40");
    ASSERT_EQ(lines.size(), 24u + 6 * 36 + 1);
    EXPECT_EQ(lines[24 + 3 * 35], "36");
    EXPECT_EQ(lines.back(), "EOF");
}

TEST(ConfigFileSave, APointCountThatIsNoNumberStopsBeforeAnythingIsWritten) {
    DeviceConfig c;
    c.PointCountText = "x";
    EXPECT_THROW((void)ConfigFileText(c), ConversionError);
}

TEST(ConfigFileLoad, TakesOverLinesTwoToTwentyThreeAndLeavesTheTablesAlone) {
    DeviceConfig current;
    *PointEntry(current, 14, 1) = 99;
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
    EXPECT_EQ(loaded.RadiusText, "360°");
    EXPECT_EQ(loaded.PointCountText, "2");
    EXPECT_EQ(*PointEntry(loaded, 14, 1), 99);
    EXPECT_EQ(*PointEntry(loaded, 15, 2), 0);
    // Saved again, lines 1 to 23 are the file's.
    const Lines again = ConfigFileLines(loaded);
    EXPECT_EQ(Lines(again.begin(), again.begin() + 23), Lines(FixedPart.begin(), FixedPart.begin() + 23));
}

TEST(ConfigFileLoad, AcceptsLineFeedsAloneAndIgnoresWhatFollowsLineTwentyThree) {
    const std::string text = ConfigFileText(ReadConfiguration());
    const DeviceConfig plain = ReadConfigFile(text, {});
    Lines lf = FixedPart;
    lf.insert(lf.end(), {"garbage", "EOF", "more garbage"});
    const DeviceConfig loose = ReadConfigFile(Joined(lf, "\n"), {});
    EXPECT_EQ(ConfigFileLines(loose), ConfigFileLines(plain));
}

TEST(ConfigFileLoad, AProtocolOutsideItsListIsKeptAsNoSelection) {
    Lines lines = FixedPart;
    lines[2] = "5";
    const DeviceConfig loaded = ReadConfigFile(Joined(lines), {});
    EXPECT_EQ(loaded.Protocol, 5);
    EXPECT_EQ(ConfigFileLines(loaded)[2], "-1");
}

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
    {"baud choice 7", 2, "7", "Line 2: 7 is no baud rate choice; allowed are 0 (4800) or 1 (9600)."},
    {"baud without a selection", 2, "-1", "Line 2: -1 is no baud rate choice; allowed are 0 (4800) or 1 (9600)."},
    {"delay 5001", 5, "5001", "Line 5: the delay before move 5001 is outside 0..5000."},
    {"offset -181", 6, "-181", "Line 6: the antenna offset -181 is outside -180..180."},
    {"end stop CCW 180", 7, "180", "Line 7: the end stop CCW/DWN 180 is outside 0..179."},
    {"end stop CW -1", 8, "-1", "Line 8: the end stop CW/UP -1 is outside 0..179."},
    {"tolerance 20", 9, "20", "Line 9: the tolerance 20 is outside 0..10."},
    {"speed function 3", 11, "3",
     "Line 11: 3 is no speed function choice; allowed are 0 (none), 1 (Yaesu/Kenpro) or 2 (Create)."},
    {"low speed 4", 12, "4", "Line 12: 4 is no low-speed choice; allowed are 0 (1), 1 (2), 2 (3) or 3 (4)."},
    {"high speed -1", 13, "-1", "Line 13: -1 is no high-speed choice; allowed are 0 (1), 1 (2), 2 (3) or 3 (4)."},
    {"speed angle 9", 14, "9", "Line 14: 9 is no speed angle choice; allowed are 0 (0), 1 (10), 2 (20) or 3 (30)."},
    {"mux never read", 18, "Mux", "'Mux' ist kein gültiger Integerwert"},
    {"ADC minimum never read", 19, "min", "'min' ist kein gültiger Integerwert"},
    {"bearing above 16 bits", 22, "65536", "Line 22: the bearing of the CW end 65536 is outside 0..65535."},
    {"negative point count", 23, "-2", "Line 23: the point count -2 is outside 0..65535."},
};

TEST(ConfigFileLoad, ABadLineIsReportedAndNothingIsTakenOver) {
    for (const BadFile& c : badFiles) {
        Lines lines = FixedPart;
        if (c.line == 0)
            lines.resize(std::stoul(c.text));
        else
            lines[c.line - 1] = c.text;
        try {
            (void)ReadConfigFile(Joined(lines), {});
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

TEST(ConfigFileLoad, DecimalNumbersOnly) {
    EXPECT_EQ(ParseDecimal("0"), 0);
    EXPECT_EQ(ParseDecimal("-45"), -45);
    EXPECT_EQ(ParseDecimal("2147483647"), 2147483647);
    EXPECT_EQ(ParseDecimal("-2147483648"), -2147483647 - 1);
    for (const char* bad : {"", "-", "2147483648", " 1", "1e3", "1.0", "--1"})
        EXPECT_THROW((void)ParseDecimal(bad), ConversionError) << bad;
}

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("krt-replace-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string file(const char* name) const { return (folder / name).string(); }
    std::filesystem::path folder;
};

TEST_F(ReplaceFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    const std::string path = file("a.krt");
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ReplaceFile(path, "new\r\n"), std::nullopt);
    EXPECT_EQ(ReadWholeFile(path), "new\r\n");
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(ReplaceFileTest, AWriteThatFailsLeavesTheOldFileWhole) {
    const std::string path = file("a.krt");
    std::ofstream(path) << "old content";
    std::optional<std::string> error;
    krt::test::WithFileSizeLimit(4, [&] { error = ReplaceFile(path, std::string(100, 'x')); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cannot write"), std::string::npos) << *error;
    EXPECT_EQ(ReadWholeFile(path), "old content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// What a writer killed between creating its temporary file and the rename
// leaves behind goes with the next save of the same file; anything that may be
// another writer's file at work, or no temporary file of ours at all, stays.
TEST_F(ReplaceFileTest, ASaveRemovesTheTemporaryFilesOfKilledWritersOnly) {
    struct Case {
        const char* name;
        const char* bytes; // nullptr: a link to a.krt instead of a file
        bool old;          // last changed a minute ago
        bool locked;       // a writer at work holds its lock
        bool removed;
    };
    const Case cases[] = {
        {"a.krt.tmp-Ab12Cd", "half", false, false, true},
        {"a.krt.tmp-Empty1", "", true, false, true},
        {"a.krt.tmp-Busy12", "half", true, true, false},
        {"a.krt.tmp-Empty2", "", false, false, false}, // its writer may not have locked it yet
        {"a.krt.tmp-Link12", nullptr, true, false, false},
        {"a.krt.backup", "mine", true, false, false},
        {"a.krt.tmp-Ab12Cd7", "mine", true, false, false},
        {"a.krt.tmp-Ab_2Cd", "mine", true, false, false},
        {"a.krt.Ab12Cd", "mine", true, false, false},
        {"b.krt.tmp-Ab12Cd", "other", true, false, false},
    };
    const std::string path = file("a.krt");
    std::ofstream(path) << "old";
    std::vector<int> locks;
    for (const Case& c : cases) {
        const auto at = folder / c.name;
        if (!c.bytes) {
            std::filesystem::create_symlink("a.krt", at);
            continue;
        }
        std::ofstream(at) << c.bytes;
        if (c.old)
            std::filesystem::last_write_time(at, std::filesystem::last_write_time(at) - std::chrono::minutes(1));
        if (c.locked) {
            locks.push_back(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
        }
    }

    EXPECT_EQ(ReplaceFile(path, "new\r\n"), std::nullopt);
    EXPECT_EQ(ReadWholeFile(path), "new\r\n");
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / c.name)), !c.removed) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}),
              1 + std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.removed; }));
    for (const int fd : locks)
        ::close(fd);
}

TEST_F(ReplaceFileTest, AMissingFolderIsReported) {
    const auto error = ReplaceFile(file("missing/a.krt"), "x");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cannot create a file in"), std::string::npos) << *error;
}

} // namespace
} // namespace krt::config
