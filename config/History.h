#pragma once
// The safety net under the bulk changes ("Default", a load, a calibration, a
// firmware update): before each, the configuration last read from the
// controller is kept as a .krt file in the history folder beside the settings
// file, named by the time in UTC and the action, for example
// "2026-12-13T04-51-07Z before Default.krt". UTC, because local time repeats an
// hour when summer time ends and the newest backup must stay the newest.
// Backups named in local time by earlier versions ("2026-12-13T05-51-07 before
// Default.krt") are still read and ordered among them. The newest KeptBackups stay.
//
// A backup that cannot be written never stops the action: the caller gets the
// reason once, for its log. No Qt here, so the window and krt share it.
//
// The configuration file format holds neither the firmware nor the port, and
// stored files rely on it as it is; so what is known about the controller goes
// into a small JSON file beside each backup, "<backup>.about".

#include "config/DeviceConfig.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace krt::config {

inline constexpr int KeptBackups = 100;
inline constexpr char HistoryFolderName[] = "history";

using BackupClock = std::chrono::system_clock;

// The history folder beside the settings file in `startFolder`.
[[nodiscard]] std::string HistoryFolder(const std::string& startFolder);

inline constexpr char AboutExtension[] = ".about";

// What was known of the controller when its backup was made; empty when not.
struct BackupAbout {
    std::string firmware; // as the window shows it, "1.1"
    std::string port;     // "COM3", or the device path krt was given
    std::string device;   // what the port stands for, "/dev/ttyUSB0", or a server's address
    std::string byId;     // the adapter's /dev/serial/by-id name: it survives replugging, the device does not
    // An undo's own backup: the file name of the backup it restores, and
    // whether that restore was read back and verified. An undo that did not
    // complete is completed by the next one, towards the same backup.
    std::string undoOf;
    bool undoDone = false;
    // Made while the controller held a partly written configuration (after an
    // undo that did not complete): kept, but never what an undo goes back to.
    bool partial = false;
    [[nodiscard]] bool empty() const {
        return firmware.empty() && port.empty() && device.empty() && byId.empty() && undoOf.empty() && !partial;
    }
};

// Why the controller now on a port is not the one `backup` was made of
// ("firmware 1.1 in the backup, 1.2 now"); empty when nothing known tells them apart.
// A stable adapter name or a network address that differs, or a firmware that
// differs where the backup was not made before a firmware update, tells.
[[nodiscard]] std::string ControllerMismatch(const BackupAbout& backup, const std::string& backupAction,
                                             const BackupAbout& now);

// Rewrites the ".about" of the undo backup at `backupPath` as completed.
// False when it cannot be written.
bool MarkUndoDone(const std::string& backupPath);

struct BackupResult {
    std::string path;  // the file written; empty when none was
    std::string error; // why none was written
    [[nodiscard]] bool written() const { return error.empty(); }
};

// Writes `config` in the configuration file format (point tables included) as
// a new file of `folder`, made if missing. The file appears whole or not at
// all, and never replaces another: a second backup in the same second gets
// " (2)", a third " (3)", and so on. Only after it is written are the oldest
// backups beyond KeptBackups removed, each with its ".about" file (other
// files of the folder stay); the files in `keep` (the file being restored or
// loaded) are never removed. A '/' in `action` becomes '-'.
[[nodiscard]] BackupResult WriteBackup(const std::string& folder, const DeviceConfig& config,
                                       const std::string& action, BackupClock::time_point when = BackupClock::now());
// The same, and `about` beside it when anything of it is known. The backup
// stands without it: an ".about" that cannot be written is left out.
[[nodiscard]] BackupResult WriteBackup(const std::string& folder, const DeviceConfig& config,
                                       const std::string& action, const BackupAbout& about,
                                       BackupClock::time_point when = BackupClock::now(),
                                       const std::vector<std::string>& keep = {});

// What a backup's name and its ".about" file tell.
struct Backup {
    std::string path;
    std::string name;   // the file name
    std::string time;   // the time as the name has it, "2026-12-13T04-51-07Z"
    BackupClock::time_point when; // that time, wherever it was written
    std::string action; // what was done after it, "Default"
    int sequence = 1;   // 2, 3, ... for the later backups of the same second
    BackupAbout about;  // empty where no ".about" file is, or it cannot be read
};

// The backups of `folder`, newest first (by the time in the name, then the
// sequence, then the file's modification time). Files not named as backups
// are left out; a missing folder has none.
[[nodiscard]] std::vector<Backup> ListBackups(const std::string& folder);

// The file at `path` as a backup, when it is named as one.
[[nodiscard]] std::optional<Backup> ReadBackup(const std::string& path);

// "2026-12-13T04-51-07Z": `when` in UTC, as backups are named.
[[nodiscard]] std::string BackupTime(BackupClock::time_point when);
// For people: "2026-12-13 05:51:07", `when` in local time.
[[nodiscard]] std::string LocalTimeText(BackupClock::time_point when);
// For programs: ISO 8601 in local time with its offset, "2026-12-13T05:51:07+01:00".
[[nodiscard]] std::string IsoTimeText(BackupClock::time_point when);

// "<time> before <action>.krt", with " (<sequence>)" before ".krt" from 2 on.
[[nodiscard]] std::string BackupName(const std::string& time, const std::string& action, int sequence = 1);

} // namespace krt::config
