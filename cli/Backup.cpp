/*
 * Builds the note that goes with a backup and writes the backup taken before a bulk change.
 * BackUpBefore takes AboutController's facts about the port, device and firmware, adds the undo
 * fields from `note`, and passes both to config::WriteBackup with the current time and the files
 * to keep. If the write fails, the reason goes through NoBackupBefore and the caller gets an empty
 * path instead of an error.
 */
#include "cli/Backup.h"

#include "cli/PortTarget.h"
#include "serial/PortDiscovery.h"

#include <filesystem>

namespace krt::cli {

config::BackupAbout AboutController(const PortTarget& target, const config::DeviceConfig& config,
                                    const std::string& devRoot) {
    config::BackupAbout about;
    // A firmware version of 0 leaves about.firmware at its default, so the note carries no
    // firmware text for a controller that reported none.
    if (config.FirmwareVersion != 0)
        about.firmware = config.FirmwareText;
    about.port = target.Name();
    about.device = target.ResolvedDevice();
    about.byId = serial::ByIdName(about.device, devRoot);
    return about;
}

std::string BackUpBefore(const std::string& action, const CommonOptions& options,
                         const PortTarget& target, const config::DeviceConfig& config,
                         std::ostream& err, const config::BackupAbout& note,
                         const std::vector<std::string>& keep) {
    config::BackupAbout about = AboutController(target, config, options.places.devRoot);
    // Only the three undo fields come from `note`; its port and device facts are replaced by what
    // the target says now.
    about.undoOf = note.undoOf;
    about.undoDone = note.undoDone;
    about.partial = note.partial;
    const config::BackupResult result = config::WriteBackup(options.historyFolder, config, action, about,
                                                            config::BackupClock::now(), keep);
    if (!result.written()) {
        NoBackupBefore(action, result.error, err);
        return {};
    }
    if (!options.quiet)
        err << "Backup before " << action << ": " << result.path << '\n';
    return result.path;
}

void NoBackupBefore(const std::string& action, const std::string& why, std::ostream& err) {
    err << "krt: no backup before " << action << " could be made: " << why << '\n';
}

} // namespace krt::cli
