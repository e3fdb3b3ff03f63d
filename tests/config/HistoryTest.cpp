// The backups before bulk changes: their names, their content, the bound on
// their number, write failures and the listing.
#include "config/History.h"

#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "fixtures/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace krt::config {
namespace {

namespace fs = std::filesystem;

// 2026-12-13 04:51:07 UTC.
const BackupClock::time_point Moment = BackupClock::from_time_t(1797137467);

// A configuration as a read from the controller leaves it: every calibration text holds a number,
// unlike the captions of a fresh DeviceConfig that WriteBackup refuses. Entries 1 and 2 of tables
// 14 to 17 hold table * 100 + index, such as 1401, so each table can be told apart.
DeviceConfig ReadController() {
    DeviceConfig c;
    c.HostBaud = 1;
    c.Protocol = 2;
    c.SpeedFunction = 1;
    c.LowSpeed = 3;
    c.HighSpeed = 0;
    c.SpeedAngle = 2;
    c.Delay = 1234;
    c.AntennaOffset = -45;
    c.EndStopCCW = 11;
    c.EndStopCW = 12;
    c.Tolerance = 3;
    c.Mux = "4";
    c.AdcMin = "150";
    c.AdcMax = "850";
    c.BearingCCW = "20";
    c.BearingCW = "380";
    c.PointCountText = "2";
    for (int t = 14; t <= 17; ++t)
        for (int i = 1; i <= 2; ++i)
            *PointEntry(c, t, i) = t * 100 + i;
    return c;
}

// Every test in a folder of its own, in the time zone UTC so names are known.
class History : public ::testing::Test {
protected:
    // The folder carries the process id so concurrent runs of the binary do not meet, and anything
    // left under that name is removed first. The history folder under it is not made here, so each
    // test sees WriteBackup make it. TZ is saved before being forced to UTC so TearDown can put
    // back exactly what was there.
    void SetUp() override {
        root = fs::temp_directory_path() / ("krt-history-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        folder = HistoryFolder(root.string());
        if (const char* tz = std::getenv("TZ"))
            savedZone = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // tzset makes the C library read TZ again; without it, local time would keep the zone of the
    // test.
    void TearDown() override {
        if (savedZone)
            ::setenv("TZ", savedZone->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        fs::remove_all(root);
    }
    // A backup file made directly, as an older run of the tool left it.
    void leave(const std::string& name, const std::string& text = "old") const {
        // Made on demand because SetUp leaves the history folder absent.
        fs::create_directories(folder);
        std::ofstream(folder + "/" + name) << text;
    }
    // Names in listing order, newest first, which the expectations depend on.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Backup& b : ListBackups(folder))
            out.push_back(b.name);
        return out;
    }
    // Counts every entry, backups or not, so a temporary file left behind shows up.
    std::size_t filesInFolder() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    fs::path root;
    std::string folder;
    std::optional<std::string> savedZone;
};

TEST_F(History, NamesCarryTheTimeInUtcTheActionAndFromTheSecondOnANumber) {
    // HistoryFolder joins history with exactly one slash, whether or not the base ends in one.
    EXPECT_EQ(HistoryFolder("/home/u/.local/share/krt-zara"), "/home/u/.local/share/krt-zara/history");
    EXPECT_EQ(HistoryFolder("/opt/krt/"), "/opt/krt/history");
    // BackupTime writes the instant in UTC with a trailing Z, the parts of the time joined by
    // dashes so the text holds no colon.
    EXPECT_EQ(BackupTime(Moment), "2026-12-13T04-51-07Z");
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    EXPECT_EQ(BackupTime(Moment), "2026-12-13T04-51-07Z") << "UTC, whatever the local zone";
    // People read the local time; programs get it in ISO 8601 with its offset.
    EXPECT_EQ(LocalTimeText(Moment), "2026-12-13 05:51:07");
    // With CET-1 the zone is one hour ahead: the ISO text carries the +01:00 offset that the text
    // for people leaves out.
    EXPECT_EQ(IsoTimeText(Moment), "2026-12-13T05:51:07+01:00");

    // BackupName uses the time text as given, adds before and the action, and from sequence 2 on
    // the number in parentheses, so 12 gives (12). Slashes and the newline in an action become
    // dashes, which keeps the result a single name inside the folder.
    const struct {
        const char* action;
        int sequence;
        const char* name;
    } cases[] = {
        {"Default", 1, "2026-12-13T04-51-07 before Default.krt"},
        {"Load", 2, "2026-12-13T04-51-07 before Load (2).krt"},
        {"restore", 12, "2026-12-13T04-51-07 before restore (12).krt"},
        {"../../etc/passwd", 1, "2026-12-13T04-51-07 before ..-..-etc-passwd.krt"},
        {"a\nb", 1, "2026-12-13T04-51-07 before a-b.krt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BackupName("2026-12-13T04-51-07", c.action, c.sequence), c.name) << c.action;
}

TEST_F(History, ABackupHoldsTheConfigurationWithItsPointTablesAndLoadsBack) {
    const DeviceConfig controller = ReadController();
    const BackupResult result = WriteBackup(folder, controller, "Default", Moment);
    ASSERT_TRUE(result.written()) << result.error;
    EXPECT_EQ(result.path, folder + "/2026-12-13T04-51-07Z before Default.krt");
    const auto bytes = ReadWholeFile(result.path);
    ASSERT_TRUE(bytes);
    // The backup's bytes are ConfigFileText of the configuration, with nothing added.
    EXPECT_EQ(*bytes, ConfigFileText(controller));

    // ReadConfigFile fills an empty DeviceConfig from those bytes; the point tables are compared
    // directly as well as through the text.
    const DeviceConfig back = ReadConfigFile(*bytes, DeviceConfig{});
    EXPECT_EQ(ConfigFileText(back), ConfigFileText(controller));
    EXPECT_EQ(back.PointTable, controller.PointTable);
    EXPECT_EQ(filesInFolder(), 1u) << "no temporary file is left";
}

// Three writes at one Moment with one action take the plain name, then (2) and (3); each has its
// own Delay so the reads below can show none replaced another.
TEST_F(History, BackupsOfOneSecondNeverOverwriteEachOther) {
    DeviceConfig c = ReadController();
    std::vector<std::string> written;
    for (int delay : {100, 200, 300}) {
        c.Delay = delay;
        const BackupResult r = WriteBackup(folder, c, "Default", Moment);
        ASSERT_TRUE(r.written()) << r.error;
        written.push_back(r.path);
    }
    // Another action in the same second counts on.
    const BackupResult load = WriteBackup(folder, c, "Load", Moment);
    ASSERT_TRUE(load.written()) << load.error;
    // The sequence counts every backup of that second whatever its action, so Load takes 4; within
    // a second the higher sequence lists first.
    EXPECT_EQ(names(), (std::vector<std::string>{"2026-12-13T04-51-07Z before Load (4).krt",
                                                 "2026-12-13T04-51-07Z before Default (3).krt",
                                                 "2026-12-13T04-51-07Z before Default (2).krt",
                                                 "2026-12-13T04-51-07Z before Default.krt"}));
    for (int i = 0; i < 3; ++i) {
        const auto bytes = ReadWholeFile(written[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(bytes);
        // Round i wrote Delay 100 * (i + 1): 100, 200, 300.
        EXPECT_EQ(ReadConfigFile(*bytes, DeviceConfig{}).Delay, 100 * (i + 1));
    }
}

TEST_F(History, ANameTakenAfterTheLookIsNotReplaced) {
    // A name the listing does not see (here a link to nowhere, as another
    // writer's file could appear between the look and the move) stays as it is.
    fs::create_directories(folder);
    const fs::path taken = folder + "/2026-12-13T04-51-07Z before Default.krt";
    // The link points at a path that does not exist, so anything that follows it sees no file.
    fs::create_symlink(root / "nowhere", taken);
    const BackupResult r = WriteBackup(folder, ReadController(), "Default", Moment);
    ASSERT_TRUE(r.written()) << r.error;
    // The taken name moves the backup on to sequence 2, and the link is left in place.
    EXPECT_EQ(r.path, folder + "/2026-12-13T04-51-07Z before Default (2).krt");
    EXPECT_TRUE(fs::is_symlink(taken));
    EXPECT_EQ(ReadWholeFile(r.path), ConfigFileText(ReadController()));
}

TEST_F(History, ListsNewestFirstAndOnlyFilesNamedAsBackups) {
    // Names without Z are backups too; a later test shows they are read as local time.
    leave("2026-12-13T04-51-07 before Default.krt");
    leave("2025-01-02T03-04-05 before Load.krt");
    leave("2026-12-13T04-51-07 before Load (2).krt");
    leave("2026-12-14T00-00-00 before flash.krt");
    leave("2026-12-13T04-51-07 before Calibration (10).krt");
    // Not backups: the user's own files, a writer's temporary file, near misses.
    for (const char* other : {"rotor.krt", "notes.txt", ".backup-12-0.krt", "2026-12-13T04-51-07 before .krt",
                              "2026-12-13 04-51-07 before Default.krt", "2026-12-13T04-51-07 before Default.txt",
                              "2026-12-13T04-51-07 after Default.krt"})
        leave(other);
    // Skipped because it is not a file, though its name matches.
    fs::create_directories(folder + "/2026-12-15T00-00-00 before Default.krt"); // a folder

    const std::vector<Backup> listed = ListBackups(folder);
    // Of the thirteen entries only the five named as backups count: the near misses fail on the
    // time, the word before, an empty action or the ending.
    ASSERT_EQ(listed.size(), 5u);
    // Newest first by time; within one second the higher sequence comes first, compared as numbers
    // and not as text, so Calibration (10) precedes Load (2) and the unnumbered Default, which
    // counts as 1.
    const struct {
        const char* time;
        const char* action;
        int sequence;
    } expected[] = {
        {"2026-12-14T00-00-00", "flash", 1},     {"2026-12-13T04-51-07", "Calibration", 10},
        {"2026-12-13T04-51-07", "Load", 2},      {"2026-12-13T04-51-07", "Default", 1},
        {"2025-01-02T03-04-05", "Load", 1},
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].time, expected[i].time) << i;
        EXPECT_EQ(listed[i].action, expected[i].action) << i;
        EXPECT_EQ(listed[i].sequence, expected[i].sequence) << i;
        EXPECT_EQ(listed[i].path, folder + "/" + listed[i].name);
    }
    // A folder that does not exist lists as empty instead of failing.
    EXPECT_TRUE(ListBackups((root / "missing").string()).empty());
}

TEST_F(History, TheNewestStaysTheNewestWhenSummerTimeEndsAndOldLocalNamesTakeTheirPlace) {
    // Central European time: on 2026-10-25 at 01:00 UTC the clocks go back from 03:00 to 02:00.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // timegm reads the fields as UTC whatever TZ says, so the hours below are UTC hours; tm_mon
    // counts from zero.
    const auto at = [](int hour, int minute) {
        std::tm t{};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 9;
        t.tm_mday = 25;
        t.tm_hour = hour;
        t.tm_min = minute;
        return BackupClock::from_time_t(::timegm(&t));
    };
    // 02:30 summer time, then 02:10 winter time forty minutes later.
    ASSERT_TRUE(WriteBackup(folder, ReadController(), "Restore", at(0, 30)).written());
    // Forty minutes apart in UTC, though local clocks read 02:30 and then 02:10; names in UTC keep
    // their order where local ones would swap.
    ASSERT_TRUE(WriteBackup(folder, ReadController(), "Undo", at(1, 10)).written());
    // Named in local time by an earlier version: 01:00 winter time is 00:00 UTC,
    // 11:00 is 10:00 UTC, whatever their names sort like among the new ones.
    leave("2026-10-25T01-00-00 before Load.krt");
    leave("2026-10-25T11-00-00 before Default.krt");
    // Ordered by the instant each name stands for, not by text: as text the unmarked 01-00-00 name
    // would rank above 00-30-00Z, yet it is the oldest.
    EXPECT_EQ(names(), (std::vector<std::string>{"2026-10-25T11-00-00 before Default.krt",
                                                 "2026-10-25T01-10-00Z before Undo.krt",
                                                 "2026-10-25T00-30-00Z before Restore.krt",
                                                 "2026-10-25T01-00-00 before Load.krt"}));
    const std::vector<Backup> listed = ListBackups(folder);
    // Backup.when holds that instant; in the local zone the later backup shows the earlier clock
    // time, and only the ISO offsets, +01:00 against +02:00, tell the two apart.
    EXPECT_EQ(LocalTimeText(listed[1].when), "2026-10-25 02:10:00");
    EXPECT_EQ(LocalTimeText(listed[2].when), "2026-10-25 02:30:00");
    EXPECT_EQ(IsoTimeText(listed[2].when), "2026-10-25T02:30:00+02:00");
    EXPECT_EQ(IsoTimeText(listed[1].when), "2026-10-25T02:10:00+01:00");
}

// 100 older backups, a day apart, and a file of the user's own.
class HistoryBound : public History {
protected:
    // One backup a day for the KeptBackups days before Moment fills the folder to the bound;
    // oldest names the one furthest back, first in line for removal.
    void SetUp() override {
        History::SetUp();
        for (int day = 0; day < KeptBackups; ++day)
            leave(BackupTime(Moment - std::chrono::hours(24 * (KeptBackups - day))) + " before Load.krt");
        leave("rotor.krt");
        oldest = BackupTime(Moment - std::chrono::hours(24 * KeptBackups)) + " before Load.krt";
    }
    std::string oldest;
};

TEST_F(HistoryBound, KeepsTheNewestHundredAndRemovesOnlyTheOldestBackup) {
    ASSERT_EQ(names().size(), static_cast<std::size_t>(KeptBackups));
    const BackupResult r = WriteBackup(folder, ReadController(), "Default", Moment);
    ASSERT_TRUE(r.written()) << r.error;
    const std::vector<std::string> kept = names();
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(KeptBackups));
    // The new backup is newest and the count holds: exactly one old backup went to make room, and
    // rotor.krt, not named as a backup, is left alone.
    EXPECT_EQ(kept.front(), "2026-12-13T04-51-07Z before Default.krt");
    EXPECT_FALSE(fs::exists(folder + "/" + oldest));
    EXPECT_TRUE(fs::exists(folder + "/rotor.krt"));
}

TEST_F(HistoryBound, TheBackupBeingRestoredIsNeverRemovedToMakeRoom) {
    const std::string secondOldest =
        BackupTime(Moment - std::chrono::hours(24 * (KeptBackups - 1))) + " before Load.krt";
    // Named as the user gave it: a path through another spelling of the folder.
    const std::string restoring = root.string() + "/./history/" + oldest;
    // The last argument lists backups to spare. The path differs as text, with /./ in it, yet it
    // is matched as the same file as the oldest, and the next oldest is removed instead.
    const BackupResult r = WriteBackup(folder, ReadController(), "Restore", BackupAbout{}, Moment, {restoring});
    ASSERT_TRUE(r.written()) << r.error;
    EXPECT_TRUE(fs::exists(folder + "/" + oldest));
    EXPECT_FALSE(fs::exists(folder + "/" + secondOldest)) << "the next oldest makes room instead";
    EXPECT_EQ(names().size(), static_cast<std::size_t>(KeptBackups));
}

TEST_F(HistoryBound, ABackupRemovedForTheBoundTakesItsAboutFileAlong) {
    // The about file is named by appending AboutExtension to the full backup name, .krt included.
    const std::string oldestAbout = folder + "/" + oldest + AboutExtension;
    const std::string nextAbout =
        folder + "/" + BackupTime(Moment - std::chrono::hours(24 * (KeptBackups - 1))) + " before Load.krt" +
        AboutExtension;
    std::ofstream(oldestAbout) << R"({"port": "COM1"})";
    std::ofstream(nextAbout) << R"({"port": "COM2"})";
    // A non-empty BackupAbout makes WriteBackup put an about file beside the new backup, while the
    // removed oldest loses its own.
    const BackupResult r = WriteBackup(folder, ReadController(), "Default", BackupAbout{"1.1", "COM1", ""}, Moment);
    ASSERT_TRUE(r.written()) << r.error;
    EXPECT_FALSE(fs::exists(folder + "/" + oldest));
    EXPECT_FALSE(fs::exists(oldestAbout));
    EXPECT_TRUE(fs::exists(nextAbout)) << "a kept backup keeps its .about";
    EXPECT_TRUE(fs::exists(r.path + AboutExtension));
    // The backups, their .about files (the kept one before, the new one) and the user's file.
    EXPECT_EQ(filesInFolder(), static_cast<std::size_t>(KeptBackups) + 3);
}

TEST_F(HistoryBound, AWriteThatFailsRemovesNothingAndSaysWhyOnce) {
    // Filled inside the callback, which runs while the file size is capped at 8 bytes.
    BackupResult r;
    // A full disk: no file may grow beyond a few bytes.
    krt::test::WithFileSizeLimit(8, [&] { r = WriteBackup(folder, ReadController(), "Default", Moment); });
    EXPECT_FALSE(r.written());
    EXPECT_TRUE(r.path.empty());
    // The error carries the system's own text for the refused write.
    EXPECT_NE(r.error.find("File too large"), std::string::npos) << r.error;
    // Nothing was written, so nothing made room: all KeptBackups old backups stay, the oldest too.
    EXPECT_EQ(names().size(), static_cast<std::size_t>(KeptBackups));
    EXPECT_TRUE(fs::exists(folder + "/" + oldest));
    EXPECT_EQ(filesInFolder(), static_cast<std::size_t>(KeptBackups) + 1) << "no temporary file is left";
}

TEST_F(History, WhatIsKnownOfTheControllerStandsBesideItsBackupAndIsListed) {
    BackupAbout about{"1.1", "COM3", "/dev/ttyUSB0"};
    // byId is set apart from the three fields the braces fill.
    about.byId = "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0";
    const BackupResult told = WriteBackup(folder, ReadController(), "Default", about, Moment);
    ASSERT_TRUE(told.written()) << told.error;
    const BackupResult untold = WriteBackup(folder, ReadController(), "Load", BackupAbout{}, Moment);
    ASSERT_TRUE(untold.written()) << untold.error;
    EXPECT_FALSE(fs::exists(untold.path + AboutExtension)) << "nothing known, nothing written";

    // The configuration file itself stays as the window reads it.
    EXPECT_EQ(ReadWholeFile(told.path), ConfigFileText(ReadController()));
    const std::vector<Backup> listed = ListBackups(folder);
    ASSERT_EQ(listed.size(), 2u) << "the .about file is no backup";
    // Both share Moment, so Load, the later write with sequence 2, lists first.
    EXPECT_EQ(listed[0].path, untold.path);
    EXPECT_TRUE(listed[0].about.empty());
    EXPECT_EQ(listed[1].path, told.path);
    EXPECT_EQ(listed[1].about.firmware, "1.1");
    EXPECT_EQ(listed[1].about.port, "COM3");
    EXPECT_EQ(listed[1].about.device, "/dev/ttyUSB0");
    EXPECT_EQ(listed[1].about.byId, about.byId);
}

TEST_F(History, AnUndoRecordsWhatItRestoresAndOnlyItsCompletionMarksItDone) {
    BackupAbout undo{"1.1", "COM1", "/dev/ttyUSB0"};
    undo.undoOf = "2026-12-13T04-00-00Z before Restore.krt";
    // partial is part of the about file and survives the marking below.
    undo.partial = true;
    const BackupResult r = WriteBackup(folder, ReadController(), "Undo", undo, Moment);
    ASSERT_TRUE(r.written()) << r.error;
    // ReadBackup gives the parsed name with its about file, or nothing for a file not named as a
    // backup.
    const auto begun = ReadBackup(r.path);
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->action, "Undo");
    EXPECT_EQ(begun->about.undoOf, undo.undoOf);
    EXPECT_FALSE(begun->about.undoDone) << "not done until it was read back and verified";
    EXPECT_TRUE(begun->about.partial);

    // MarkUndoDone sets undoDone and keeps every other field read back here.
    ASSERT_TRUE(MarkUndoDone(r.path));
    const auto done = ReadBackup(r.path);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->about.undoDone);
    EXPECT_EQ(done->about.undoOf, undo.undoOf);
    EXPECT_EQ(done->about.firmware, "1.1") << "the rest of what is known stays";
    EXPECT_TRUE(done->about.partial);

    // A backup that is no undo's is not marked as one.
    const BackupResult plain = WriteBackup(folder, ReadController(), "Load", BackupAbout{"1.1", "COM1", ""}, Moment);
    ASSERT_TRUE(plain.written());
    // Returns false for a backup whose about has no undoOf, and the about still has none
    // afterwards.
    EXPECT_FALSE(MarkUndoDone(plain.path));
    EXPECT_TRUE(ReadBackup(plain.path)->about.undoOf.empty());
    EXPECT_FALSE(ReadBackup(root.string() + "/rotor.krt")) << "not named as a backup";
}

TEST(ControllerMismatch, TellsControllersApartByWhatIsKnownAndStable) {
    // Every about shares the port COM1, so only firmware, device and byId can differ between
    // cases.
    const auto about = [](std::string firmware, std::string device, std::string byId) {
        BackupAbout a;
        a.firmware = std::move(firmware);
        a.port = "COM1";
        a.device = std::move(device);
        a.byId = std::move(byId);
        return a;
    };
    const std::string adapterA = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
    const std::string adapterB = "/dev/serial/by-id/usb-FTDI_FT232R_B2-if00-port0";
    // An empty string means no mismatch. The adapter id decides when both sides have one, so a
    // replug under another device name passes. Firmware is not compared after a Firmware action,
    // and an rfc2217 device is compared as a server. A local device path alone, or an empty backup
    // about, gives no mismatch.
    const struct {
        const char* what;
        BackupAbout backup;
        const char* action;
        BackupAbout now;
        const char* mismatch;
    } cases[] = {
        {"the same", about("1.1", "/dev/ttyUSB0", adapterA), "Restore", about("1.1", "/dev/ttyUSB0", adapterA), ""},
        {"replugged: another kernel name, the same adapter", about("1.1", "/dev/ttyUSB0", adapterA), "Restore",
         about("1.1", "/dev/ttyUSB1", adapterA), ""},
        {"another adapter", about("1.1", "/dev/ttyUSB0", adapterA), "Restore", about("1.1", "/dev/ttyUSB0", adapterB),
         "adapter /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 in the backup, "
         "/dev/serial/by-id/usb-FTDI_FT232R_B2-if00-port0 now"},
        {"another firmware", about("1.1", "/dev/pts/3", ""), "Restore", about("1.2", "/dev/pts/3", ""),
         "firmware 1.1 in the backup, 1.2 now"},
        {"another firmware after an update", about("1.1", "/dev/pts/3", ""), "Firmware", about("1.2", "/dev/pts/3", ""),
         ""},
        {"another server", about("1.1", "rfc2217://mast:7000", ""), "Default", about("1.1", "rfc2217://shack:7000", ""),
         "server rfc2217://mast:7000 in the backup, rfc2217://shack:7000 now"},
        {"a local device path alone decides nothing", about("", "/dev/ttyUSB0", ""), "Default",
         about("1.2", "/dev/ttyUSB3", ""), ""},
        {"nothing known", BackupAbout{}, "Load", about("1.2", "/dev/ttyUSB0", adapterA), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControllerMismatch(c.backup, c.action, c.now), c.mismatch) << c.what;
}

TEST_F(History, AnAboutFileThatIsNoneOfOursOrStaleDescribesNothing) {
    // Text that is not JSON, not an object or too large describes nothing; within an object only
    // string fields are taken, so a number or array leaves its field empty while device survives.
    // The large case holds a valid firmware yet yields nothing, so the size is judged on the whole
    // file.
    const struct {
        const char* what;
        std::string text;
        BackupAbout expected;
    } cases[] = {
        {"not JSON", "firmware=1.1", {}},
        {"not an object", R"(["1.1", "COM3"])", {}},
        {"fields of other kinds", R"({"firmware": 11, "port": ["COM3"], "device": "/dev/ttyS0"})",
         {"", "", "/dev/ttyS0"}},
        {"too large", R"({"firmware": "1.1", "x": ")" + std::string(20000, 'x') + "\"}", {}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder so no earlier file leaks in.
        fs::remove_all(folder);
        leave("2026-12-13T04-51-07 before Default.krt");
        leave(std::string("2026-12-13T04-51-07 before Default.krt") + AboutExtension, c.text);
        const std::vector<Backup> listed = ListBackups(folder);
        ASSERT_EQ(listed.size(), 1u) << c.what;
        EXPECT_EQ(listed[0].about.firmware, c.expected.firmware) << c.what;
        EXPECT_EQ(listed[0].about.port, c.expected.port) << c.what;
        EXPECT_EQ(listed[0].about.device, c.expected.device) << c.what;
    }

    // An .about left without its backup (removed by hand) must not describe the next backup of that name.
    fs::remove_all(folder);
    leave(std::string("2026-12-13T04-51-07 before Default.krt") + AboutExtension, R"({"port": "COM9"})");
    // The orphan is no backup, so the new backup takes the plain name with no sequence.
    const BackupResult r = WriteBackup(folder, ReadController(), "Default", BackupAbout{}, Moment);
    ASSERT_TRUE(r.written()) << r.error;
    ASSERT_EQ(r.path, folder + "/2026-12-13T04-51-07Z before Default.krt");
    // The orphan's port COM9 does not show for the new backup.
    EXPECT_TRUE(ListBackups(folder).front().about.empty());
}

TEST_F(History, TheFoldersAboveTheHistoryFolderAreMadeToo) {
    // Where krt runs before the window ever made its per-user folder.
    const std::string deep = HistoryFolder((root / "share" / "krt-zara").string());
    // Every missing folder on the way is made, not only history.
    const BackupResult r = WriteBackup(deep, ReadController(), "Default", Moment);
    ASSERT_TRUE(r.written()) << r.error;
    EXPECT_EQ(r.path, deep + "/2026-12-13T04-51-07Z before Default.krt");
}

TEST_F(History, AFolderThatCannotBeMadeOrANeverReadConfigurationIsReportedAndWritesNothing) {
    // A plain file where a folder is needed makes the folder fail to be made.
    std::ofstream(root / "plain") << "a file, not a folder";
    const BackupResult noFolder = WriteBackup((root / "plain" / "history").string(), ReadController(), "Default", Moment);
    EXPECT_FALSE(noFolder.written());
    EXPECT_NE(noFolder.error.find("cannot make the folder"), std::string::npos) << noFolder.error;

    // Before any read the calibration holders hold their captions, which no file can carry.
    const BackupResult unread = WriteBackup(folder, DeviceConfig{}, "Default", Moment);
    // A fresh DeviceConfig is refused before the disk is touched: not even the history folder is
    // made.
    EXPECT_FALSE(unread.written());
    EXPECT_FALSE(unread.error.empty());
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
} // namespace krt::config
