// The safety net of krt against krt-sim: the backup before each bulk change
// holds what the controller held before it, undo brings that back exactly,
// a backup that cannot be made never stops the command, and the listing.
#include "KrtAgainstSim.h"

#include "cli/Json.h"
#include "config/ConfigFile.h"
#include "config/History.h"
#include "fixtures/FileSizeLimit.h"
#include "fixtures/SimProcess.h"

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

namespace krt::cli::test {
namespace {

// The configuration a backup file holds.
config::DeviceConfig Loaded(const fs::path& file) {
    // Parsing onto a default DeviceConfig means any field the backup leaves out keeps its default
    // value, so a missing field shows up as a mismatch in the checks below.
    return config::ReadConfigFile(ReadFile(file), config::DeviceConfig{});
}

// The state as far as a configuration reaches: the parameter slots past the
// last configuration parameter are no part of it.
sim::ControllerState Configuration(sim::ControllerState s) {
    // Zeroes every slot from index 11 on, the slots Configured() never sets, so two states
    // compared through this differ only where a configuration file can carry a difference.
    for (std::size_t p = 11; p < s.parameters.size(); ++p)
        s.parameters[p] = 0;
    return s;
}

// Each test still gets its own ports folder, history folder and emulators from KrtAgainstSim;
// these helpers add a second, different configuration and a snapshot of what krt reads now.
class KrtBackup : public KrtAgainstSim {
protected:
    // A .krt file unlike Configured() everywhere, read from a factory-fresh controller.
    fs::path OtherFile(int com) {
        // The emulator stays in sims_ until TearDown, so the caller must pass a port no other
        // emulator of the test uses; every test here uses 9.
        Start(com, sim::factoryState({4800, Points, 112, 987}));
        const fs::path file = dir_ / "other.krt";
        // Reading through krt, rather than writing the file directly, yields a real .krt file in
        // the form restore and undo expect.
        ExpectSuccess(RunKrt({"--port", std::to_string(com), "read", "-o", file.string()}));
        return file;
    }
    // What `krt read` saves of the controller now: the whole read a backup must equal.
    std::string ReadNow(int com) {
        // With "-o -" the file goes to stdout, so r.out holds the exact bytes a backup file is
        // compared with; a failed read records a failure but still returns whatever was printed.
        const auto r = RunKrt({"--port", std::to_string(com), "read", "-o", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
};

// Every case starts a fresh emulator with Configured(9600) under firmware 1.1, so the backup must
// record 1.1 even when the command is a flash to 1.2.
TEST_F(KrtBackup, EachBulkCommandFirstKeepsWhatTheControllerHeldBeforeIt) {
    const fs::path other = OtherFile(9);
    const std::string image = Image();
    const struct {
        const char* command;
        std::vector<std::string> args;
        const char* action;
        // Flash keeps the configuration, so only restore and defaults are checked for having
        // changed the held state.
        bool changesConfiguration; // an update keeps it
    } cases[] = {
        {"restore", {"restore", other.string()}, "Restore", true},
        {"defaults", {"defaults"}, "Default", true},
        {"flash", {"flash", image}, "Firmware", false},
    };
    // Ports 1, 2 and 3 give each command an untouched controller, while the history folder is
    // shared, so backups from earlier cases stay in it.
    int com = 1;
    for (const auto& c : cases) {
        const sim::ControllerState before = Configured(9600);
        Start(com, before, {"--firmware", "11"});
        const std::string port = std::to_string(com++);
        // This read, taken before the command, is the reference: the backup must match it byte for
        // byte.
        const std::string read = ReadNow(std::stoi(port));
        std::vector<std::string> args{"--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // ExpectBackedUp returns an empty path when the stderr line is missing or wrong, and the
        // ASSERT then stops the loop instead of reading a file that does not exist.
        const fs::path backup = ExpectBackedUp(RunKrt(args), c.action);
        ASSERT_FALSE(backup.empty()) << c.command;
        // If the command left the state as it was, a backup taken after the command would match
        // just as well, so the test needs the state to have changed.
        if (c.changesConfiguration)
            EXPECT_NE(Held(std::stoi(port)), before)
                << c.command << " changed nothing, so it proves nothing";

        EXPECT_EQ(ReadFile(backup), read) << c.command;
        const config::DeviceConfig kept = Loaded(backup);
        // parameters[7] is stored unsigned: Configured() writes -180 as -180 & 0xFFFF = 65356, and
        // the int16 cast turns it back into -180, the value the config carries.
        EXPECT_EQ(kept.Delay, before.parameters[4]) << c.command;
        EXPECT_EQ(kept.AntennaOffset, static_cast<std::int16_t>(before.parameters[7])) << c.command;
        // Tables 0 to 3 are point entries 14 to 17, numbered from 1. For example, table 2 at i = 2
        // is entry 16/3 and holds 40000 + 2000 + 14 = 42014.
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < Points; ++i)
                EXPECT_EQ(*config::PointEntry(kept, 14 + t, i + 1), before.tables[t][i])
                    << c.command << ": table " << 14 + t << " entry " << i + 1;

        // The listing is newest first and each case adds one backup, so front() is this case's
        // backup even though earlier cases left theirs.
        const auto listed = config::ListBackups(HistoryDir().string());
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.front().path, backup.string());
        EXPECT_EQ(listed.front().action, c.action);
        EXPECT_EQ(listed.front().about.port, "COM" + port);
        EXPECT_EQ(listed.front().about.firmware, "1.1") << "the firmware it ran before";
        // The device is the canonical path that the COM link in the ports folder resolves to, not
        // the link itself.
        EXPECT_EQ(listed.front().about.device, fs::canonical(dir_ / ("COM" + port)).string());
    }
}

TEST_F(KrtBackup, UndoBringsBackExactlyWhatTheControllerHeldAndCanItselfBeUndone) {
    const fs::path other = OtherFile(9);
    const sim::ControllerState first = Configured(9600);
    // The two controllers differ in host baud (4800 against 9600) and in parameters[4] (1200
    // against 4500), so a restore of the wrong one would show.
    sim::ControllerState second = Configured(4800);
    second.parameters[4] = 1200;
    Start(1, first);
    Start(2, second);
    ExpectBackedUp(RunKrt({"--port", "1", "restore", other.string()}), "Restore");
    const sim::ControllerState restored = Held(1);
    // If the restore had changed nothing, an undo back to `first` would prove nothing.
    ASSERT_NE(restored, first);
    // A newer backup of another controller is not the one COM1 goes back to.
    ExpectBackedUp(RunKrt({"--port", "2", "restore", other.string()}), "Restore");

    const auto listed = RunKrt({"--port", "1", "undo", "--list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // Only the two Restore backups exist and the newest is listed first, so backups[1] is COM1's
    // and backups[0] is COM2's.
    const auto backups = config::ListBackups(HistoryDir().string());
    ASSERT_EQ(backups.size(), 2u);
    const std::string said =
        "the backup of " + config::LocalTimeText(backups[1].when) + " before Restore: " + backups[1].path;
    EXPECT_NE(listed.out.find("krt undo restores " + said + "\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(backups[0].path), std::string::npos)
        << "COM2's backup is not COM1's: " << listed.out;
    EXPECT_EQ(Held(1), restored) << "--list changes nothing";

    // Undo prints two stderr lines: which backup it restores, and where it saved the state it
    // replaces before writing.
    const auto undone = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(undone.exitCode, 0) << undone.err;
    const auto lines = Lines(undone.err);
    ASSERT_EQ(lines.size(), 2u) << undone.err;
    EXPECT_EQ(lines[0], "krt: undo restores " + said);
    EXPECT_EQ(lines[1].rfind("Backup before Undo: " + HistoryDir().string() + "/", 0), 0u)
        << undone.err;
    // Compared through Configuration() because slots past index 10 are not in a backup file.
    EXPECT_EQ(Configuration(Held(1)), Configuration(first));

    // The undo kept what it replaced, so a second undo goes back to the restored state.
    const auto redone = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(redone.exitCode, 0) << redone.err;
    // The newest backup naming COM1 is now the one the undo made, so this undo returns to the
    // restored state rather than to `first` again.
    EXPECT_EQ(Configuration(Held(1)), Configuration(restored));
}

TEST_F(KrtBackup, UndoTakesNoBackupOfAnotherControllerAndSaysWhichItTakes) {
    const sim::ControllerState held = Configured(9600);
    Start(1, held);
    // Exit 2 with an error object when the history folder holds nothing at all.
    const auto none = RunKrt({"--port", "1", "--json", "undo"});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(Json::parse(none.out).at("error").get<std::string>(),
              "no backup of COM1 in " + HistoryDir().string());

    // Only a backup of another controller: named, not taken.
    config::DeviceConfig c = Loaded(OtherFile(9));
    // A backup that names COM7 is the only one in the folder; written() confirms the file exists
    // before undo is tried.
    ASSERT_TRUE(config::WriteBackup(HistoryDir().string(), c, "Default",
                                    config::BackupAbout{"1.1", "COM7", "/dev/x"})
                    .written());
    const auto other = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_NE(other.err.find("is of COM7"), std::string::npos) << other.err;
    // The refusal writes nothing to the controller.
    EXPECT_EQ(Held(1), held);

    // One made before backups named their port (older, so not the newest) is taken, and said so.
    const auto older = config::BackupClock::now() - std::chrono::hours(1);
    // Written without a BackupAbout and dated an hour back, so it is older than the COM7 backup
    // and names no port. It is still taken, because backups of other ports are left out.
    const config::BackupResult unnamed = config::WriteBackup(HistoryDir().string(), c, "Load", older);
    ASSERT_TRUE(unnamed.written()) << unnamed.error;
    // Even with -q this notice is printed, since it says which backup was chosen without being
    // asked for.
    const auto taken = RunKrt({"-q", "--port", "1", "undo"});
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_EQ(Lines(taken.err), std::vector<std::string>{"krt: no backup names COM1; " +
                                                         fs::path(unnamed.path).filename().string() +
                                                         " is the newest that names no port, so it is taken"});
    // The controller now reads back exactly as the unnamed backup file.
    EXPECT_EQ(ReadNow(1), ReadFile(unnamed.path));
}

// A controller named by its number and by its path is one controller: undo
// takes its newest backup whichever way the backup was made, and never an
// older one that names no port.
TEST_F(KrtBackup, UndoTakesTheNewestBackupOfTheSameDeviceByNumberOrByPath) {
    const fs::path other = OtherFile(9);
    const sim::ControllerState first = Configured(9600);
    Start(1, first);
    // The COM1 link in the ports folder, given to --device so the device is named by path instead
    // of by number.
    const std::string path = (dir_ / "COM1").string();
    const auto older = config::BackupClock::now() - std::chrono::hours(1);
    // An older backup that names no port. It must not be taken, because a newer backup names COM1.
    ASSERT_TRUE(config::WriteBackup(HistoryDir().string(), Loaded(other), "Load", older).written());
    const fs::path byNumber = ExpectBackedUp(RunKrt({"--port", "1", "restore", other.string()}), "Restore");
    const sim::ControllerState restored = Held(1);
    ASSERT_NE(Configuration(restored), Configuration(first));
    // The line undo begins with, naming the backup it restores.
    const auto restoring = [this](const std::string& path) {
        for (const config::Backup& b : config::ListBackups(HistoryDir().string()))
            if (b.path == path)
                return "krt: undo restores the backup of " + config::LocalTimeText(b.when) + " before " + b.action +
                       ": " + path;
        return "no backup " + path;
    };

    // The backup was made with --port 1, yet undo by path finds it, since both names lead to the
    // same device.
    const auto byPath = RunKrt({"--device", path, "undo"});
    EXPECT_EQ(byPath.exitCode, 0) << byPath.err;
    const auto lines = Lines(byPath.err);
    ASSERT_EQ(lines.size(), 2u) << byPath.err;
    EXPECT_EQ(lines[0], restoring(byNumber.string()));
    EXPECT_EQ(Configuration(Held(1)), Configuration(first));

    // The undo's own backup, made through the path, is COM1's newest.
    const std::string undoBackup = lines[1].substr(std::string("Backup before Undo: ").size());
    // Now named by number again, undo takes the backup made by path, because it is COM1's newest.
    const auto again = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    ASSERT_FALSE(Lines(again.err).empty());
    EXPECT_EQ(Lines(again.err)[0], restoring(undoBackup)) << again.err;
    EXPECT_EQ(Configuration(Held(1)), Configuration(restored));
}

TEST_F(KrtBackup, ABackupThatCannotBeMadeIsSaidOnceAndTheCommandGoesOn) {
    const fs::path other = OtherFile(9);
    Start(1, Configured(9600));
    KrtResult full;
    // A full disk: krt may write no file beyond a few bytes.
    krt::test::WithFileSizeLimit(8, [&] {
        // The file size limit is set only around this run. It stops the backup file from being
        // written but not the restore, which is expected to finish.
        full = RunKrt({"-q", "--port", "1", "restore", other.string()});
    });
    EXPECT_EQ(full.exitCode, 0) << full.err;
    ASSERT_EQ(Lines(full.err).size(), 1u) << full.err;
    EXPECT_EQ(full.err.rfind("krt: no backup before Restore could be made: ", 0), 0u) << full.err;
    // The reason the system gave for the failed write is passed on in the same single line.
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    EXPECT_EQ(ReadNow(1), ReadFile(other)) << "the restore went on";
    // No backup file is left in the listing after the write failed.
    EXPECT_TRUE(config::ListBackups(HistoryDir().string()).empty());

    // A controller waiting in its bootloader cannot be read; the update goes on.
    Start(2, Configured(9600), {"--erased"});
    // The image is built before the flash. The emulator on COM2 was started with --erased, so no
    // application answers when krt tries to read it first.
    const std::string image = Image();
    const auto flashed = RunKrt({"--port", "2", "flash", image});
    EXPECT_EQ(flashed.exitCode, 0) << flashed.err;
    // The update goes on without a backup and reports the new firmware on stdout.
    EXPECT_EQ(flashed.out, "KRT-Zara on COM2 now runs firmware 1.2\n");
    EXPECT_EQ(Lines(flashed.err),
              std::vector<std::string>{"krt: no backup before Firmware could be made: no "
                                       "application answered (the controller may wait in its "
                                       "bootloader)"});
    // The failed backup leaves nothing in the history folder.
    EXPECT_TRUE(config::ListBackups(HistoryDir().string()).empty());
}

TEST_F(KrtBackup, HistoryListsTheBackupsNewestFirstWithWhatIsKnownOfEach) {
    // An empty history is a plain message on stdout in text form and an empty JSON array with
    // --json.
    EXPECT_EQ(RunKrt({"history"}).out, "No backups in " + HistoryDir().string() + "\n");
    EXPECT_EQ(RunKrt({"--json", "history"}).out, "[]\n");

    const config::DeviceConfig c = Loaded(OtherFile(9));
    // A fixed instant with the three backups one hour apart, so each row's expected time can be
    // worked out from it.
    const auto at = config::BackupClock::from_time_t(1797137467);
    const std::string folder = HistoryDir().string();
    // One backup with everything known, one with nothing known, and one named by a device path
    // instead of a COM number.
    const config::BackupResult written[] = {
        config::WriteBackup(folder, c, "Load", config::BackupAbout{"1.1", "COM3", "/dev/ttyUSB0"},
                            at),
        config::WriteBackup(folder, c, "Default", config::BackupAbout{},
                            at + std::chrono::hours(1)),
        config::WriteBackup(folder, c, "Restore",
                            config::BackupAbout{"1.2", "/dev/ttyACM0", "/dev/ttyACM0"},
                            at + std::chrono::hours(2)),
    };
    for (const auto& w : written)
        ASSERT_TRUE(w.written()) << w.error;

    const auto text = RunKrt({"history"});
    ExpectSuccess(text);
    const auto lines = Lines(text.out);
    // A header line followed by one row per backup.
    ASSERT_EQ(lines.size(), 4u) << text.out;
    EXPECT_EQ(lines[0].rfind("Time", 0), 0u) << text.out;
    const struct {
        const config::BackupResult& backup;
        const char* action;
        const char* port;
        const char* firmware;
    } rows[] = {{written[2], "Restore", "/dev/ttyACM0", "1.2"},
                {written[1], "Default", "-", "-"},
                {written[0], "Load", "COM3", "1.1"}};
    // Row i is expected at at + (2 - i) hours: row 0 is the newest (+2h) and row 2 the oldest
    // (+0h).
    for (std::size_t i = 0; i < 3; ++i) {
        std::istringstream row(lines[i + 1]);
        std::string date, time, action, port, firmware, file;
        // The local time takes two whitespace-separated fields, date and time, before the action,
        // port and firmware.
        row >> date >> time >> action >> port >> firmware;
        EXPECT_EQ(date + " " + time, config::LocalTimeText(at + std::chrono::hours(2 - static_cast<int>(i))))
            << "local time, for people";
        // The rest of the row is read as one piece, so a file path that contains spaces stays
        // whole.
        std::getline(row >> std::ws, file);
        EXPECT_EQ(action, rows[i].action) << lines[i + 1];
        EXPECT_EQ(port, rows[i].port) << lines[i + 1];
        EXPECT_EQ(firmware, rows[i].firmware) << lines[i + 1];
        EXPECT_EQ(file, rows[i].backup.path) << lines[i + 1];
    }

    const auto json = RunKrt({"--json", "history"});
    ExpectSuccess(json);
    const Json list = Json::parse(json.out);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("file").get<std::string>(), written[2].path);
    EXPECT_EQ(list[0].at("action").get<std::string>(), "Restore");
    EXPECT_EQ(list[0].at("port").get<std::string>(), "/dev/ttyACM0");
    // In JSON an unknown field is null, where the text table prints "-".
    EXPECT_TRUE(list[1].at("firmware").is_null());
    EXPECT_TRUE(list[1].at("port").is_null());
    EXPECT_EQ(list[2].at("firmware").get<std::string>(), "1.1");
    EXPECT_EQ(list[2].at("device").get<std::string>(), "/dev/ttyUSB0");
    // list[2] is the oldest backup, written at exactly `at`.
    EXPECT_EQ(list[2].at("time").get<std::string>(), config::IsoTimeText(at)) << "ISO 8601, for programs";
}

TEST_F(KrtBackup, AnUndoStoppedMidWriteIsCompletedByTheNextTowardsTheSameState) {
    const fs::path other = OtherFile(9);
    const sim::ControllerState first = Configured(9600);
    Start(1, first, {"--delay", "30"});
    ExpectBackedUp(RunKrt({"--port", "1", "restore", other.string()}), "Restore");
    const sim::ControllerState restored = Held(1);
    ASSERT_NE(Configuration(restored), Configuration(first));

    // -v prints the frames krt sends on stderr, so WaitForErr can tell when the write has begun.
    KrtChild undo({"-v", "--port", "1", "undo"});
    ASSERT_TRUE(undo.WaitForErr("TXD:51 06 01")); // the chained write has begun
    undo.Signal(SIGINT);
    // 130 is 128 plus SIGINT's number 2, the shell's code for a run stopped by Ctrl-C.
    EXPECT_EQ(undo.Finish().exitCode, 130);
    // The interrupted undo must have left the controller short of `first`, or the next run would
    // have nothing to complete.
    ASSERT_NE(Configuration(Held(1)), Configuration(first)) << "the undo was stopped before its end";

    // Run again, it goes on towards the state before the restore, not back to the one it was undoing.
    const auto again = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // The next undo sees the unfinished one, finishes it, and keeps the same target: the backup
    // taken before the Restore.
    EXPECT_NE(again.err.find(" did not complete; it is completed now\n"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find(" before Restore: "), std::string::npos) << again.err;
    EXPECT_EQ(Configuration(Held(1)), Configuration(first));

    // The partial state between the two is kept, but is no place to go back to:
    // the next undo returns to what the controller held before the first undo began.
    const auto back = RunKrt({"--port", "1", "undo", "--list"});
    // The interrupted undo's own backup, holding the restored state, is still listed.
    EXPECT_NE(back.out.find(" before Undo: "), std::string::npos) << back.out;
    const auto redone = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(redone.exitCode, 0) << redone.err;
    // The undo returns to what COM1 held before the first undo began, not to the partial state in
    // between.
    EXPECT_EQ(Configuration(Held(1)), Configuration(restored));
}

TEST_F(KrtBackup, UndoRefusesTheBackupOfAnotherControllerBehindTheSamePortNumber) {
    const fs::path other = OtherFile(9);
    const sim::ControllerState a = Configured(9600);
    Start(1, a, {"--firmware", "11"});
    sim::ControllerState b = Configured(9600);
    b.parameters[4] = 1200;
    // The two emulators run different firmware, and that difference is how undo tells the
    // controllers apart.
    Start(2, b, {"--firmware", "12"});
    ExpectBackedUp(RunKrt({"--port", "1", "restore", other.string()}), "Restore");

    // COM1 is linked to the other controller now.
    fs::remove(dir_ / "COM1");
    // COM1 now leads to COM2's emulator, so the number matches the backup but the controller does
    // not.
    fs::create_symlink(fs::canonical(dir_ / "COM2"), dir_ / "COM1");
    const auto refused = RunKrt({"--port", "1", "undo"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("was made of another controller than the one on COM1 now (firmware 1.1 in the "
                               "backup, 1.2 now); nothing was written"),
              std::string::npos)
        << refused.err;
    // COM2's controller keeps exactly what it held.
    EXPECT_EQ(Held(2), b);
    // Only the Restore backup is left; the refused undo made none of its own.
    EXPECT_EQ(config::ListBackups(HistoryDir().string()).size(), 1u) << "a refused undo leaves no backup";

    const auto forced = RunKrt({"--port", "1", "undo", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.err.find("restored all the same (--force)"), std::string::npos) << forced.err;
    // With --force the backup of the firmware 1.1 controller is written into COM2's.
    EXPECT_EQ(Configuration(Held(2)), Configuration(a));
}

TEST_F(KrtBackup, RestoringTheOldestOfAFullHistoryKeepsThatFile) {
    Start(1, Configured(9600));
    const config::DeviceConfig c = Loaded(OtherFile(9));
    // Starting KeptBackups + 1 days back puts every written backup in the past and older than the
    // restore's own backup.
    const auto start = config::BackupClock::now() - std::chrono::hours(24 * (config::KeptBackups + 1));
    std::string oldest;
    // Exactly KeptBackups files, so the history is full before the restore adds one more.
    for (int day = 0; day < config::KeptBackups; ++day) {
        const auto r = config::WriteBackup(HistoryDir().string(), c, "Load", config::BackupAbout{"1.1", "COM1", ""},
                                           start + std::chrono::hours(24 * day));
        ASSERT_TRUE(r.written()) << r.error;
        if (day == 0)
            oldest = r.path;
    }
    ExpectBackedUp(RunKrt({"--port", "1", "restore", oldest}), "Restore");
    EXPECT_TRUE(fs::exists(oldest));
    // The count is still KeptBackups after the restore added a backup, so an older file was
    // dropped, but not the one being restored from.
    EXPECT_EQ(config::ListBackups(HistoryDir().string()).size(), static_cast<std::size_t>(config::KeptBackups));
}

} // namespace
} // namespace krt::cli::test
