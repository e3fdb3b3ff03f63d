#include "cli/Backup.h"

#include "cli/PortTarget.h"

#include <filesystem>

namespace krt::cli {

config::BackupAbout AboutController(const PortTarget& target, const config::DeviceConfig& config) {
    config::BackupAbout about;
    if (config.FirmwareVersion != 0)
        about.firmware = config.FirmwareText;
    about.port = target.Name();
    about.device = target.ResolvedDevice();
    return about;
}

std::string BackUpBefore(const std::string& action, const CommonOptions& options,
                         const PortTarget& target, const config::DeviceConfig& config,
                         std::ostream& err) {
    const config::BackupResult result =
        config::WriteBackup(options.historyFolder, config, action, AboutController(target, config));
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
