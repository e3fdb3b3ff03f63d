// krt diff, krt restore --dry-run and krt get against krt-sim: what a file
// would change is told value by value before anything is written, and a
// value is printed the way krt set takes it back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"

namespace krt::cli::test {
namespace {

using Json = nlohmann::json;

// The controller's own file with its tolerance (line 9), the bearing of its
// CCW end (line 21) and entry 2 of table 15 (line 29) changed.
const std::pair<int, const char*> Edits[] = {{9, "5"}, {21, "20"}, {29, "41010"}};
// The expected diff output: one line per differing value, in the order of Edits, with the
// controller's value left of the arrow and the file's value right of it.
constexpr char Changes[] = "tolerance 9 → 5\n"
                           "bearing-ccw 30 → 20\n"
                           "point table 15, point 2: 41007 → 41010\n";
// The same three values with the sides swapped, as printed by a diff without a file after the
// restore, since the backup holds the values from before it.
constexpr char ChangesBack[] = "tolerance 5 → 9\n"
                               "bearing-ccw 20 → 30\n"
                               "point table 15, point 2: 41010 → 41007\n";

class KrtDiff : public KrtAgainstSim {
protected:
    // COM1 with a configuration unlike the factory one, its own file and the changed one.
    void SetUp() override {
        // The base SetUp runs first because dir_, Start and StateFile rely on it.
        KrtAgainstSim::SetUp();
        same = dir_ / "same.krt";
        changed = dir_ / "changed.krt";
        // The file read straight back from COM1 becomes `same`, so it matches the controller value
        // for value.
        Start(1, Configured(9600));
        ExpectSuccess(RunKrt({"--port", "1", "read", "-o", same.string()}));
        auto lines = Lines(ReadFile(same));
        // The file ends its lines in "\r\n", which the rewrite below restores. A leftover '\r'
        // would make the value checks fail.
        for (std::string& line : lines)
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
        // The line count is checked before lines[28] is indexed.
        ASSERT_EQ(lines.size(), 24u + 6 * Points + 1);
        ASSERT_EQ(lines[8], "9");
        ASSERT_EQ(lines[20], "30");
        ASSERT_EQ(lines[28], "41007");
        std::string text;
        // The minus one turns a line number into an index: {9, "5"} overwrites lines[8].
        for (const auto& [line, value] : Edits)
            lines[static_cast<std::size_t>(line - 1)] = value;
        for (const std::string& line : lines)
            text += line + "\r\n";
        // Binary mode writes the "\r\n" endings byte for byte.
        std::ofstream(changed, std::ios::binary) << text;
        // The emulator state is snapshotted after the read, so each test can prove that nothing
        // was written.
        before = ReadFile(StateFile(1));
    }

    fs::path same;
    fs::path changed;
    std::string before; // the emulator's state file
};

// Exit 1 means at least one value differs; exit 0 means all are equal.
TEST_F(KrtDiff, ADiffNamesEachValueThatDiffersAndExitsOneAsDiffDoes) {
    const auto differ = RunKrt({"--port", "1", "diff", changed.string()});
    EXPECT_EQ(differ.exitCode, 1) << differ.err;
    EXPECT_EQ(differ.out, Changes);
    EXPECT_EQ(differ.err, "");

    // The JSON form carries the same three changes as strings under "current" and "file", plus
    // "equal": false.
    const auto json = RunKrt({"--port", "1", "diff", changed.string(), "--json"});
    EXPECT_EQ(json.exitCode, 1) << json.err;
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j.at("port"), "COM1");
    EXPECT_EQ(j.at("file"), changed.string());
    EXPECT_EQ(j.at("equal"), false);
    EXPECT_EQ(j.at("changes"), Json::parse(R"([{"name": "tolerance", "current": "9", "file": "5"},
        {"name": "bearing-ccw", "current": "30", "file": "20"},
        {"name": "point table 15, point 2", "current": "41007", "file": "41010"}])"));

    // When the values are equal, stdout stays empty and the note goes to stderr.
    const auto equal = RunKrt({"--port", "1", "diff", same.string()});
    EXPECT_EQ(equal.exitCode, 0) << equal.err;
    EXPECT_EQ(equal.out, "");
    EXPECT_EQ(equal.err, "krt: COM1 holds every value of " + same.string() + "\n");
    // With -q the command still succeeds and stdout stays empty.
    const auto quiet = RunKrt({"-q", "--port", "1", "diff", same.string()});
    ExpectSuccess(quiet);
    EXPECT_EQ(quiet.out, "");
    const auto equalJson = RunKrt({"--json", "--port", "1", "diff", same.string()});
    ExpectSuccess(equalJson);
    EXPECT_EQ(Json::parse(equalJson.out).at("changes"), Json::array());

    // A diff writes nothing: no frame that changes the controller, no backup.
    EXPECT_EQ(ReadFile(StateFile(1)), before);
    // No history folder means no backup was taken.
    EXPECT_FALSE(fs::exists(HistoryDir()));
}

TEST_F(KrtDiff, ErrorsKeepKrtsExitCodes) {
    std::ofstream(dir_ / "bad.krt") << "General configuration\r\nnine\r\n";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* said;
    };
    // Exit 2 covers a bad or missing file, a diff with no backup to compare with, and an unknown
    // parameter name; exit 3 covers a port that cannot be reached.
    const Case cases[] = {
        {{"--port", "1", "diff", (dir_ / "bad.krt").string()}, 2, "Line 2"},
        {{"--port", "1", "diff", (dir_ / "none.krt").string()}, 2, "none.krt"},
        {{"--port", "1", "diff"}, 2, "no backup of COM1"},
        {{"--port", "9", "diff", same.string()}, 3, "COM9"},
        {{"--port", "1", "restore", "--dry-run", (dir_ / "bad.krt").string()}, 2, "Line 2"},
        {{"--port", "1", "get", "speed"}, 2, "no parameter 'speed'; the names are delay, offset"},
        {{"--port", "9", "get", "delay"}, 3, "COM9"},
    };
    for (const Case& c : cases) {
        const auto r = RunKrt(c.args);
        // c.args[2] is the command word ("diff", "restore" or "get"), which labels a failure.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // None of the failing commands changed the emulator's state.
    EXPECT_EQ(ReadFile(StateFile(1)), before);
}

TEST_F(KrtDiff, ADryRunPrintsTheDiffAndWritesNothingARestorePrintsItBeforeWriting) {
    const auto dry = RunKrt({"--port", "1", "restore", "--dry-run", changed.string()});
    ExpectSuccess(dry);
    EXPECT_EQ(dry.out, Changes);
    EXPECT_EQ(ReadFile(StateFile(1)), before);
    EXPECT_FALSE(fs::exists(HistoryDir()));

    const auto restored = RunKrt({"--port", "1", "restore", changed.string()});
    ExpectBackedUp(restored, "Restore");
    // The restore prints the change lines first, then its confirmation.
    EXPECT_EQ(restored.out, std::string(Changes) + "Restored " + changed.string() + " to COM1; read back and verified.\n");
    const auto held = Held(1);
    // The three edited values as the emulator now holds them: 5, 20 and 41010.
    EXPECT_EQ(held.parameters[10], 5);
    EXPECT_EQ(held.items[4], 20);
    EXPECT_EQ(held.tables[1][1], 41010);

    // Without a file, the backup undo would take: the state before the restore.
    const auto back = RunKrt({"--port", "1", "diff"});
    // With no file given, diff compares with the newest backup in HistoryDir. That backup holds
    // the pre-restore values, so the arrows run the other way.
    EXPECT_EQ(back.exitCode, 1) << back.err;
    EXPECT_EQ(back.out, ChangesBack);
    ASSERT_EQ(Lines(back.err).size(), 1u) << back.err;
    // rfind with position 0 tests only for the prefix, so the backup's own file name may follow.
    EXPECT_EQ(back.err.rfind("krt: comparing with " + HistoryDir().string() + "/", 0), 0u) << back.err;

    // A file the controller already holds is said so, and written all the same.
    const auto again = RunKrt({"--port", "1", "restore", changed.string()});
    ExpectBackedUp(again, "Restore");
    // With nothing to change, no change lines are printed; the restore still writes and verifies.
    EXPECT_EQ(again.out, "COM1 already holds every value of " + changed.string() +
                             "; it is written all the same.\nRestored " + changed.string() +
                             " to COM1; read back and verified.\n");
    // Restoring `same` brings all three values back, so the first change reverses tolerance from 5
    // to 9.
    const auto json = RunKrt({"--json", "--port", "1", "restore", same.string()});
    ExpectBackedUp(json, "Restore");
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j.at("changes").size(), 3u) << json.out;
    EXPECT_EQ(j.at("changes")[0], Json::parse(R"({"name": "tolerance", "current": "5", "file": "9"})"));
    EXPECT_EQ(j.at("verified"), true);
}

TEST_F(KrtDiff, GetPrintsAValueAsSetTakesItBack) {
    struct Case {
        const char* name;
        const char* held;  // as Configured() holds it
        const char* other; // set, then got back
        // parameter indexes Held(1).parameters; written is the raw value stored there. For
        // example, offset -15 is stored as 65536 - 15 = 65521, which is 0xFFF1.
        int parameter;
        int written;
    };
    const Case cases[] = {
        {"offset", "-180", "-15", 7, 0xFFF1},
        {"speed-function", "Create", "Yaesu/Kenpro", 2, 1},
        {"speed-angle", "30", "10", 6, 1},
        {"protocol", "DCU1", "GS232A", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = RunKrt({"--port", "1", "get", c.name});
        ExpectSuccess(got);
        EXPECT_EQ(got.out, std::string(c.held) + "\n");
        // What get printed is what set takes: setting it changes nothing.
        const std::string value = got.out.substr(0, got.out.size() - 1);
        ExpectSuccess(RunKrt({"-q", "--port", "1", "set", c.name, value}));
        // Setting the value that get printed leaves the state file byte for byte the same.
        EXPECT_EQ(ReadFile(StateFile(1)), before);

        ExpectSuccess(RunKrt({"-q", "--port", "1", "set", c.name, c.other}));
        EXPECT_EQ(Held(1).parameters[static_cast<std::size_t>(c.parameter)], c.written);
        const auto after = RunKrt({"-q", "--port", "1", "get", c.name});
        ExpectSuccess(after);
        EXPECT_EQ(after.out, std::string(c.other) + "\n");
        // The snapshot moves on, so the next case's no-change check compares against the state
        // left by this case's set.
        before = ReadFile(StateFile(1));
    }
    const auto json = RunKrt({"--json", "--port", "1", "get", "speed-function"});
    ExpectSuccess(json);
    // For speed-function, the JSON value carries both the stored index and its text; index 1
    // matches the written value in the speed-function case.
    EXPECT_EQ(Json::parse(json.out),
              Json::parse(R"({"port": "COM1", "name": "speed-function", "value": {"index": 1, "text": "Yaesu/Kenpro"}})"));
}

} // namespace
} // namespace krt::cli::test
