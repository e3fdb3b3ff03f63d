// krt as a process against krt-sim processes on pseudo-terminals: what each
// subcommand prints, what it leaves in the emulator, and its exit codes.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"

namespace krt::cli::test {
namespace {

using Json = nlohmann::json;

// Each case starts an emulator on a new port number with the given rate and firmware; identify
// must find it at that rate, whichever of 4800 and 9600 it is, and show the firmware dotted, 11 as
// 1.1 and a lone 5 as "5.".
TEST_F(KrtAgainstSim, IdentifyNamesFirmwareAndTheRateTheControllerWasFoundAt) {
    struct Case {
        int baud;
        const char* firmware;
        const char* shown;
    };
    const Case cases[] = {{4800, "5", "5."}, {9600, "11", "1.1"}, {9600, "23", "2.3"}};
    int com = 1;
    for (const Case& c : cases) {
        Start(com, Configured(c.baud), {"--firmware", c.firmware});
        const auto text = RunKrt({"--port", std::to_string(com), "identify"});
        ExpectSuccess(text);
        EXPECT_EQ(text.out, "KRT-Zara on COM" + std::to_string(com) + ": firmware " + c.shown + ", " +
                                std::to_string(c.baud) + " baud\n");
        // Here the options follow the subcommand, while above they come before it, so both orders
        // must parse.
        const auto json = RunKrt({"identify", "--json", "--port", std::to_string(com)});
        ExpectSuccess(json);
        const Json j = Json::parse(json.out);
        EXPECT_EQ(j.at("firmware").get<std::string>(), c.shown);
        // firmware_version holds the number passed to the emulator, 23 for 2.3, not the dotted
        // text.
        EXPECT_EQ(j.at("firmware_version").get<double>(), std::stoi(c.firmware));
        EXPECT_EQ(j.at("baud").get<double>(), c.baud);
        EXPECT_EQ(j.at("port").get<std::string>(), "COM" + std::to_string(com));
        ++com;
    }
}

TEST_F(KrtAgainstSim, ReadAsJsonCarriesEveryFieldTablesIncluded) {
    // Every value below is what Configured(9600) placed in the emulator, read back through krt's
    // JSON.
    const auto state = Configured(9600);
    Start(3, state);
    const auto r = RunKrt({"--port", "3", "--json", "read"});
    ExpectSuccess(r);
    const Json j = Json::parse(r.out);
    const Json& c = j.at("config");
    EXPECT_EQ(c.at("host_baud").get<double>(), 9600);
    EXPECT_EQ(c.at("protocol").at("text").get<std::string>(), "DCU1");
    EXPECT_EQ(c.at("speed_function").at("index").get<double>(), 2);
    EXPECT_EQ(c.at("low_speed").at("text").get<std::string>(), "4");
    EXPECT_EQ(c.at("delay").get<double>(), 4500);
    EXPECT_EQ(c.at("high_speed").at("text").get<std::string>(), "2");
    EXPECT_EQ(c.at("speed_angle").at("text").get<std::string>(), "30");
    EXPECT_EQ(c.at("offset").get<double>(), -180);
    EXPECT_EQ(c.at("endstop_cw").get<double>(), 170);
    EXPECT_EQ(c.at("endstop_ccw").get<double>(), 11);
    EXPECT_EQ(c.at("tolerance").get<double>(), 9);
    // The item names map to state.items[1] to [6]; item 0 is not among them.
    const char* items[] = {"mux", "adc_min", "adc_max", "bearing_ccw", "bearing_cw", "point_count"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(c.at("calibration").at(items[i]).get<double>(), state.items[i + 1]) << items[i];
    EXPECT_EQ(c.at("calibration").at("radius").get<double>(), 370);
    // The point tables appear under keys 14 to 17 for state.tables[0] to [3], each with Points
    // entries.
    for (int t = 0; t < 4; ++t) {
        const Json& table = c.at("points").at(std::to_string(14 + t));
        ASSERT_EQ(table.size(), static_cast<std::size_t>(Points));
        for (int i = 0; i < Points; ++i)
            EXPECT_EQ(table[i].get<double>(), state.tables[t][i]) << t << "/" << i;
    }
}

TEST_F(KrtAgainstSim, AFileReadFromOneEmulatorAndRestoredIntoAnotherGivesEqualStates) {
    const auto source = Configured(9600);
    Start(1, source);
    // The target differs everywhere, runs at the other rate, and holds a rotator
    // type and axis-2 items that the file does not carry.
    auto target = sim::factoryState({4800, 2, 100, 900});
    target.items[0] = 1;
    // Items 7 to 13 become 707 to 713, values the source cannot supply, so finding them afterwards
    // shows the restore left them alone.
    for (int i = 7; i <= 13; ++i)
        target.items[i] = static_cast<std::uint16_t>(700 + i);
    Start(2, target);

    const fs::path file = dir_ / "backup.krt";
    ExpectSuccess(RunKrt({"--port", "1", "read", "-o", file.string()}));
    const auto restored = RunKrt({"--port", "2", "--json", "restore", file.string()});
    ExpectBackedUp(restored, "Restore");
    EXPECT_TRUE(Json::parse(restored.out).at("verified").get<bool>());

    // Parameters 0 to 10, items 1 to 6 and all four tables must equal the source, while item 0 and
    // items 7 to 13 keep the target's own values.
    const auto held = Held(2);
    for (int p = 0; p <= 10; ++p)
        EXPECT_EQ(held.parameters[p], source.parameters[p]) << "parameter " << p;
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(held.items[i], source.items[i]) << "item " << i;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < Points; ++i)
            EXPECT_EQ(held.tables[t][i], source.tables[t][i]) << "table " << 14 + t << " entry " << i + 1;
    EXPECT_EQ(held.items[0], 1);
    for (int i = 7; i <= 13; ++i)
        EXPECT_EQ(held.items[i], target.items[i]) << "item " << i;
}

TEST_F(KrtAgainstSim, ABadFileChangesNothingAndSendsNothing) {
    Start(1, Configured(9600));
    const fs::path good = dir_ / "good.krt";
    ExpectSuccess(RunKrt({"--port", "1", "read", "-o", good.string()}));
    // The replacement texts end in \r like the file's own lines, and the writer below adds only
    // \n, so an edited file differs from the good one only where it was edited.
    const auto lines = Lines(ReadFile(good));
    ASSERT_EQ(lines.size(), 24u + 3 * Points * 2 + 1);

    struct Case {
        const char* what;
        int line; // 1-based line to replace, 0 to cut the file after `keep` lines
        const char* text;
        std::size_t keep;
        const char* named; // in the error line
    };
    const Case cases[] = {
        {"offset beyond its 16-bit field", 6, "-32769\r", 0, "Line 6"},
        {"speed function that is no number", 11, "Create\r", 0, "Line 11"},
        {"protocol that is no number", 3, "DCU1\r", 0, "Line 3"},
        {"not a number", 19, "12a\r", 0, "Line 19"},
        {"short file", 0, "", 10, "Line 11"},
        {"point index out of order", 28, "3\r", 0, "Line 28"},
        {"table entry beyond 16 bits", 30, "65536\r", 0, "Line 30"},
        {"EOF missing", 0, "", 24 + 6 * Points, "Line 55"},
        {"point block cut short", 0, "", 40, "Line 41"},
    };
    // The emulator's state file is snapshotted so the end can show that no bad restore changed it.
    const std::string before = ReadFile(StateFile(1));
    for (const Case& c : cases) {
        std::vector<std::string> edited = lines;
        // Each case edits a fresh copy of the good lines, either replacing one line or cutting the
        // copy down to keep lines.
        if (c.line > 0)
            edited[c.line - 1] = c.text;
        else
            edited.resize(c.keep);
        const fs::path bad = dir_ / "bad.krt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before krt reads it.
        std::ofstream(bad, std::ios::binary | std::ios::trunc) << [&] {
            std::string text;
            for (const auto& l : edited)
                text += l + "\n";
            return text;
        }();
        // With -v any frame sent would be logged, so a single stderr line shows nothing went out
        // before the error.
        const auto r = RunKrt({"--port", "1", "-v", "restore", bad.string()});
        EXPECT_EQ(r.exitCode, 2) << c.what;
        ASSERT_EQ(Lines(r.err).size(), 1u) << c.what << ": " << r.err; // no frame logged, one error line
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // A file that does not exist is bad usage as well.
    EXPECT_EQ(RunKrt({"--port", "1", "restore", (dir_ / "none.krt").string()}).exitCode, 2);
    EXPECT_EQ(ReadFile(StateFile(1)), before);
}

// Controllers whose backups hold "no selection" (-1) and 16-bit extremes:
// read into a file and restored into the same controller, each reads back as
// it was.
TEST_F(KrtAgainstSim, ABackupOfAnyControllerRestoresIntoIt) {
    struct Case {
        const char* what;
        int hostBaud;
        std::uint16_t list;   // every list slot
        std::uint16_t number; // delay, tolerance and the calibration items
        std::uint16_t signedWord; // offset and end stops
        std::uint16_t points;
        std::uint16_t entry;
    };
    // 0xFFFF in a list slot is the -1 no-selection value, and 0x8000 and 0x7FFF are the int16 ends
    // of the signed words.
    const Case cases[] = {
        {"erased memory", 4800, 0xFFFF, 0xFFFF, 0x8000, 0, 0xFFFF},
        {"unused slots and 36 points", 9600, 0x00FF, 0, 0x7FFF, 36, 0},
        {"lists one past their end", 9600, 4, 65534, 0xFFFF, 0xFFFF, 0x8000},
    };
    int com = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ControllerState s = Configured(c.hostBaud);
        // The list slots are parameters 0, 2, 3, 5 and 6; 4 and 10 are delay and tolerance, and 7
        // to 9 the offset and end stops, as the set test maps them.
        for (const int list : {0, 2, 3, 5, 6})
            s.parameters[static_cast<std::size_t>(list)] = c.list;
        s.parameters[4] = s.parameters[10] = c.number;
        s.parameters[7] = s.parameters[8] = s.parameters[9] = c.signedWord;
        for (int item = 1; item <= 5; ++item)
            s.items[static_cast<std::size_t>(item)] = c.number;
        s.items[6] = c.points;
        for (auto& table : s.tables)
            table.fill(c.entry);
        Start(com, s);
        const std::string port = std::to_string(com++);
        const fs::path file = dir_ / "backup.krt";
        const auto before = RunKrt({"--port", port, "--json", "read", "-o", file.string()});
        ExpectSuccess(before);
        const auto restored = RunKrt({"--port", port, "restore", file.string()});
        ExpectBackedUp(restored, "Restore");
        const auto after = RunKrt({"--port", port, "--json", "read"});
        ExpectSuccess(after);
        // The whole configuration as krt shows it, point tables included.
        const auto config = [](const std::string& json) { return json.substr(json.find("\"config\":")); };
        EXPECT_EQ(config(after.out), config(before.out));
    }
}

// A file that cannot be written is bad usage (2); a controller that
// acknowledges a value but does not keep it is a device failure (1), named.
TEST_F(KrtAgainstSim, ReadAndRestoreTellABadPathFromAControllerThatForgets) {
    Start(11, Configured(9600));
    // Port 12 starts from a factory state with --forget-writes, and the restore below must fail on
    // delay, which stays 300.
    Start(12, sim::factoryState({9600, 0, 112, 987}), {"--forget-writes", "4"});
    const fs::path file = dir_ / "backup.krt";
    ExpectSuccess(RunKrt({"--port", "11", "read", "-o", file.string()}));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* named;
        bool backedUp; // the restore's backup line comes first
        const char* out; // before the write, the restore said what it would change
    };
    // The bad path must fail before anything is written, with no stdout and no directory created;
    // the forgetful controller gets a backup line first, the planned change on stdout, and then
    // the error.
    const Case cases[] = {
        {{"--port", "11", "read", "-o", (dir_ / "missing" / "a.krt").string()}, 2, "missing", false, ""},
        {{"--port", "12", "restore", file.string()}, 1, "delay is 300, not 4500", true, "delay 300 → 4500\n"},
    };
    for (const Case& c : cases) {
        const auto r = RunKrt(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), c.backedUp ? 2u : 1u) << r.err;
        if (c.backedUp)
            EXPECT_EQ(lines[0].rfind("Backup before Restore: ", 0), 0u) << r.err;
        EXPECT_NE(lines.back().find(c.named), std::string::npos) << r.err;
        // Neither case may report success on stdout.
        EXPECT_EQ(r.out.find("Restored"), std::string::npos) << r.out;
        // An empty expected text means stdout must be empty as a whole.
        if (*c.out == '\0') {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(Held(12).parameters[4], 300);
}

TEST_F(KrtAgainstSim, SetWritesEachParameterByItsName) {
    Start(4, Configured(9600));
    struct Case {
        const char* name;
        const char* value;
        int parameter;
        std::uint16_t word;
    };
    // An offset of -15 is stored as its 16-bit two's complement, 65536 - 15 = 65521. Number lists
    // store the position of the number shown: low-speed 1 is slot 0, high-speed 4 slot 3, and
    // speed-angle 10 and 30 slots 1 and 3. Named lists take a name or a plain index.
    const Case cases[] = {
        {"delay", "300", 4, 300},           {"delay", "0", 4, 0},
        {"offset", "-15", 7, 65521},        {"offset", "180", 7, 180},
        {"endstop-ccw", "12", 9, 12},       {"endstop-cw", "0", 8, 0},
        {"tolerance", "10", 10, 10},        {"protocol", "GS232A", 0, 0},
        {"protocol", "1", 0, 1},            {"speed-function", "Yaesu-Kenpro", 2, 1},
        {"speed-function", "none", 2, 0},   {"speed-function", "2", 2, 2},
        {"low-speed", "1", 3, 0},           {"high-speed", "4", 5, 3},
        {"speed-angle", "10", 6, 1},        {"speed-angle", "30", 6, 3},
    };
    for (const Case& c : cases) {
        const auto r = RunKrt({"--port", "4", "set", c.name, c.value});
        ExpectSuccess(r);
        // Held reads the emulator's stored state after each set, so each word is checked at the
        // device, not in krt's output.
        EXPECT_EQ(Held(4).parameters[c.parameter], c.word) << c.name << " " << c.value;
    }
    // Names match regardless of case: dcu1 gives index 2, shown as DCU1.
    const auto json = RunKrt({"--port", "4", "--json", "set", "protocol", "dcu1"});
    ExpectSuccess(json);
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j.at("name").get<std::string>(), "protocol");
    EXPECT_EQ(j.at("value").at("index").get<double>(), 2);
    EXPECT_EQ(j.at("value").at("text").get<std::string>(), "DCU1");
}

TEST_F(KrtAgainstSim, BaudMovesTheControllerAndItIsFoundThereAfterwards) {
    Start(5, Configured(9600));
    // Moving the rate away and back covers both directions, and identify afterwards must find the
    // controller at the new rate.
    for (const int baud : {4800, 9600, 4800}) {
        const auto r = RunKrt({"--port", "5", "--json", "baud", std::to_string(baud)});
        ExpectSuccess(r);
        EXPECT_EQ(Json::parse(r.out).at("baud").get<double>(), baud);
        EXPECT_EQ(Held(5).hostBaud(), baud);
        const auto identified = Json::parse(RunKrt({"--port", "5", "--json", "identify"}).out);
        EXPECT_EQ(identified.at("baud").get<double>(), baud);
    }
}

TEST_F(KrtAgainstSim, DefaultsBringBackTheFactoryTableAndShowIt) {
    // The emulator's point and ADC options shape the factory table that defaults brings back, and
    // the starting rate of 4800 gives way to 9600.
    Start(6, Configured(4800), {"--points", "3", "--adc-ccw", "120", "--adc-cw", "880"});
    const auto r = RunKrt({"--port", "6", "--json", "defaults"});
    ExpectBackedUp(r, "Default");
    // Held is compared whole against a fresh factory state, so nothing of the configured state may
    // remain.
    EXPECT_EQ(Held(6), sim::factoryState({9600, 3, 120, 880}));
    const Json c = Json::parse(r.out).at("config");
    EXPECT_EQ(c.at("host_baud").get<double>(), 9600);
    EXPECT_EQ(c.at("calibration").at("point_count").get<double>(), 3);
    EXPECT_EQ(c.at("points").at("14").size(), 3u);
}

TEST_F(KrtAgainstSim, VerboseShowsEveryFrameAsTheWindowLogsIt) {
    auto& sim = Start(7, Configured(9600), {"--firmware", "11"});
    const auto r = RunKrt({"-v", "--port", "7", "identify"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = Lines(r.err);
    ASSERT_GE(lines.size(), 5u);
    // First the device the number stands for, as the window logs it.
    EXPECT_EQ(lines[0], "COM7 = " + (dir_ / "COM7").string() + " -> " + sim.devicePath());
    // The controller runs at 9600, so the probe at 4800 times out before the probe at 9600 gets
    // its answer.
    EXPECT_EQ(lines[1], "COM7 4800Baud TXD:49 02 0D ");
    EXPECT_EQ(lines[2], "Timeout 2");
    EXPECT_EQ(lines[3], "COM7 9600Baud TXD:49 02 0D ");
    EXPECT_EQ(lines[4], "RXD 49 02 00 00 0B 00 00 0D ");
    EXPECT_EQ(lines.size(), 5u) << "identify asks for nothing more";

    // A read shows the whole chain, ending at table 17, entry 5.
    const auto read = Lines(RunKrt({"-v", "--port", "7", "read"}).err);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back().rfind("RXD 59 11 00 00 05 ", 0), 0u) << read.back();
}

// Each command sends the frames it needs and no more: a read would cost
// seconds on a real line.
TEST_F(KrtAgainstSim, CommandsSendOnlyTheFramesTheyNeed) {
    Start(8, Configured(9600));
    // Keeps the hex that follows each TXD: marker, in the order the frames were sent.
    const auto sent = [](const std::vector<std::string>& log) {
        std::vector<std::string> frames;
        for (const std::string& line : log)
            if (const auto at = line.find("TXD:"); at != std::string::npos)
                frames.push_back(line.substr(at + 4));
        return frames;
    };
    // The emulator runs at 9600, so every command first probes twice, at 4800 and then at 9600.
    const std::vector<std::string> identify = {"49 02 0D ", "49 02 0D "}; // at 4800, then at 9600
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> frames;
    } cases[] = {
        {{"identify"}, identify},
        {{"set", "delay", "300"}, {"49 02 0D ", "49 02 0D ", "51 04 02 01 2C 0D ", "51 04 00 00 00 0D "}},
        {{"set", "speed-angle", "20"}, {"49 02 0D ", "49 02 0D ", "51 06 02 00 02 0D ", "51 06 00 00 00 0D "}},
        {{"baud", "4800"}, {"49 02 0D ", "49 02 0D ", "51 01 03 12 C0 0D ", "49 02 0D "}},
    };
    // After the probes, each set adds exactly two frames and baud adds one frame and a fresh
    // probe; any extra frame fails the comparison.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-v", "--port", "8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunKrt(args);
        EXPECT_EQ(r.exitCode, 0) << c.args.front() << ": " << r.err;
        EXPECT_EQ(sent(Lines(r.err)), c.frames) << c.args.front() << ": " << r.err;
    }
    // The held state confirms each command took effect; baud runs last, so the earlier cases still
    // find the controller at 9600.
    EXPECT_EQ(Held(8).parameters[4], 300);
    EXPECT_EQ(Held(8).parameters[6], 2);
    EXPECT_EQ(Held(8).hostBaud(), 4800);
}

TEST_F(KrtAgainstSim, ADeviceGivenByPathIsReachedAsWell) {
    auto& sim = Start(8, Configured(4800));
    const auto r = RunKrt({"--device", sim.devicePath(), "identify"});
    ExpectSuccess(r);
    // With --device the output names the path where it would otherwise name COM N.
    EXPECT_EQ(r.out, "KRT-Zara on " + sim.devicePath() + ": firmware 1.1, 4800 baud\n");
}

TEST_F(KrtAgainstSim, PortsListsTheEmulatorsPortAsFree) {
    // Started with no controller state; the entry for number 9 must show its device and free
    // access.
    auto& sim = Start(9, std::nullopt);
    const auto r = RunKrt({"--json", "ports"});
    ExpectSuccess(r);
    const Json j = Json::parse(r.out);
    bool found = false;
    for (const Json& port : j.at("ports")) {
        if (port.at("number").get<double>() != 9)
            continue;
        found = true;
        EXPECT_EQ(port.at("device").get<std::string>(), sim.devicePath());
        EXPECT_EQ(port.at("access").get<std::string>(), "free");
    }
    EXPECT_TRUE(found) << r.out;
}

TEST_F(KrtAgainstSim, AnAnswerLostOnTheLineIsAskedForAgainUnlessRetriesAreNone) {
    // Every 25th answer is lost: a whole read loses at least one of them.
    const auto state = Configured(9600);
    Start(13, state, {"--drop-every", "25"});
    const auto r = RunKrt({"--port", "13", "--json", "read"});
    ExpectSuccess(r);
    EXPECT_EQ(Json::parse(r.out).at("config").at("delay").get<double>(), 4500);
    const auto verbose = RunKrt({"--port", "13", "-v", "read"});
    EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
    // The step asked again shows as the same frame sent twice in a row.
    const auto lines = Lines(verbose.err);
    // A resend shows up as two identical TXD lines in a row in the verbose log.
    bool resent = false;
    for (std::size_t i = 1; i < lines.size(); ++i)
        resent = resent || (lines[i].find("TXD:") != std::string::npos && lines[i] == lines[i - 1]);
    EXPECT_TRUE(resent) << verbose.err;

    // With no retries the first lost answer ends the read with exit 1 and a message that does not
    // mention attempts; a count of 11 is rejected as bad usage.
    const auto failFast = RunKrt({"--port", "13", "--retries", "0", "read"});
    EXPECT_EQ(failFast.exitCode, 1) << failFast.err;
    EXPECT_NE(failFast.err.find("stopped answering"), std::string::npos) << failFast.err;
    EXPECT_EQ(failFast.err.find("attempts"), std::string::npos) << failFast.err;
    EXPECT_EQ(RunKrt({"--port", "13", "--retries", "11", "read"}).exitCode, 2);
}

TEST_F(KrtAgainstSim, ExitCodesTellBadUsageFromPortAndControllerFailures) {
    Start(10, Configured(9600), {"--silent"});
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // Exit 1 when the silent controller does not answer, 3 when the port or device is absent, and
    // 2 for bad usage: no subcommand, --port together with --device, unknown names, out-of-range
    // values and port 0.
    const Case cases[] = {
        {{"--port", "10", "identify"}, 1},                  // silent controller
        {{"--port", "10", "read"}, 1},
        {{"--port", "11", "identify"}, 3},                  // no such port
        {{"--device", (dir_ / "nothing").string(), "read"}, 3},
        {{"--port", "10"}, 2},                              // no subcommand
        {{"--port", "10", "--device", "/dev/null", "identify"}, 2},
        {{"--port", "10", "frobnicate"}, 2},
        {{"--port", "10", "baud", "19200"}, 2},
        {{"--port", "10", "set", "speed", "1"}, 2},
        {{"--port", "10", "set", "delay", "5001"}, 2},
        {{"--port", "10", "set", "offset", "-181"}, 2},
        {{"--port", "10", "set", "protocol", "GS232C"}, 2},
        {{"--port", "10", "set", "low-speed", "4x"}, 2},
        // Lists of numbers take the number shown, never a position.
        {{"--port", "10", "set", "low-speed", "0"}, 2},
        {{"--port", "10", "set", "speed-angle", "3"}, 2},
        {{"--port", "0", "identify"}, 2},
    };
    for (const Case& c : cases) {
        const auto r = RunKrt(c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << shown << ": " << r.err;
        // Whatever the code, krt writes a single stderr line starting with krt: and nothing to
        // stdout.
        EXPECT_EQ(Lines(r.err).size(), 1u) << shown << ": " << r.err;
        EXPECT_EQ(r.err.rfind("krt: ", 0), 0u) << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST_F(KrtAgainstSim, CompileAndFlashReplaceTheFirmwareAtTheControllersRate) {
    const std::string hex = (dir_ / "app12.hex").string();
    const std::string image = (dir_ / "app12.acy").string();
    // The emulator binary writes a hex file with firmware 12, which compile turns into the image.
    ASSERT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
    const auto compiled = RunKrt({"compile", hex, image});
    EXPECT_EQ(compiled.exitCode, 0) << compiled.err;
    EXPECT_EQ(compiled.out, image + " made from " + hex + "\n");

    Start(1, Configured(4800), {"--firmware", "11"});
    const auto flashed = RunKrt({"--port", "1", "--json", "flash", image});
    EXPECT_EQ(flashed.exitCode, 0) << flashed.err;
    const Json j = Json::parse(flashed.out);
    // The controller ran firmware 11 at 4800 and now reports 1.2, so the new image was flashed at
    // that rate.
    EXPECT_EQ(j.at("firmware").get<std::string>(), "1.2");
    // Not a terminal here: no progress at all, and nothing but the backup's place on stderr either.
    ExpectBackedUp(flashed, "Firmware");

    // A missing hex file is bad usage, reported in a single error line.
    const auto bad = RunKrt({"compile", (dir_ / "missing.hex").string(), image});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(Lines(bad.err).size(), 1u) << bad.err;
}

// The human form of a read: a value whose name means nothing to a user says what it is.
TEST_F(KrtAgainstSim, ReadExplainsTheMuxValue) {
    Start(3, Configured(9600));
    const auto r = RunKrt({"--port", "3", "read"});
    ExpectSuccess(r);
    const auto lines = Lines(r.out);
    // The Mux line is matched whole, padding included, so a change in the label column's width
    // breaks it.
    const auto mux = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Mux:", 0) == 0; });
    ASSERT_NE(mux, lines.end()) << r.out;
    EXPECT_EQ(*mux, "Mux:                55  (calibration item 1: the firmware's own; kept and written back unchanged)");
}

TEST_F(KrtAgainstSim, HelpShowsAnExample) {
    const auto r = RunKrt({"--help"});
    ExpectSuccess(r);
    // The examples must open with a heading followed by an indented krt command.
    EXPECT_NE(r.out.find("Examples:\n  krt"), std::string::npos);
    // Each option's text starts in the text column; which options exclude
    // which is said in the texts, not run into the option's name.
    for (const std::string& line : Lines(r.out))
        EXPECT_EQ(line.find("Excludes"), std::string::npos) << line;
    for (const char* option : {"  --port N                    Port number N", "  -v,--verbose                The port's",
                               "  --device PATH               Device path"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option << " in:\n" << r.out;
    // A command's operand still says that it must be given.
    EXPECT_NE(RunKrt({"restore", "--help"}).out.find("file TEXT REQUIRED"), std::string::npos);
}

} // namespace
} // namespace krt::cli::test
