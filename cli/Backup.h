#pragma once
// The backup krt makes before a command changes the whole controller
// (restore, defaults, flash, undo): the configuration as read goes to the
// history folder the window uses too. A backup that cannot be made never
// stops the command; it is said once on stderr, with --quiet too, since
// the user would otherwise believe there is a way back.

#include <ostream>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "config/DeviceConfig.h"
#include "config/History.h"

namespace krt::cli {

class PortTarget;

// What the backup's ".about" file says of the controller behind `target`.
[[nodiscard]] config::BackupAbout AboutController(const PortTarget& target,
                                                  const config::DeviceConfig& config,
                                                  const std::string& devRoot = "/dev");

// Writes `config` as the backup before `action`; "Backup before <action>:
// <path>" on `err` unless quiet. Returns the file written, empty when none.
// `note` adds what an undo records of itself; the files of `keep` are never
// pruned to make room for it.
std::string BackUpBefore(const std::string& action, const CommonOptions& options,
                         const PortTarget& target, const config::DeviceConfig& config,
                         std::ostream& err, const config::BackupAbout& note = {},
                         const std::vector<std::string>& keep = {});

// "krt: no backup before <action> could be made: <why>", whatever -q says.
void NoBackupBefore(const std::string& action, const std::string& why, std::ostream& err);

} // namespace krt::cli
