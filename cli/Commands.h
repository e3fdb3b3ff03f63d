#pragma once
// The subcommands of krt, apart from the parsing of the command line, so that
// each is a plain function over its options and two output streams.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "config/DeviceConfig.h"
#include "config/History.h"
#include "protocol/Link.h"
#include "serial/PortDiscovery.h"

namespace krt::cli {

class PortTarget;

struct CommonOptions {
    std::optional<int> port; // the ports-folder number
    std::string device;      // or a device path
    bool json = false;
    bool verbose = false;    // every frame to `err` as the window's log shows it
    bool quiet = false;      // no progress, no notes, no confirmation of a change: only errors
    bool terminal = false;   // `err` is a terminal: progress is drawn there
    serial::PortPlaces places; // where the ports folder and the devices are
    std::string historyFolder; // where the backups go, as the window keeps them
    int retries = protocol::Link::DefaultRetries; // a step whose answer is lost is asked again this often
    [[nodiscard]] bool progress() const { return terminal && !quiet; }
};

// Each raises CliError; what they print goes to `out`, frames, progress and notes to `err`.
void ListPorts(const CommonOptions& options, std::ostream& out);
// Gives `device` (or the one adapter without a number) the first free port number.
void AssignPort(const CommonOptions& options, const std::string& device, std::ostream& out);
void Identify(const CommonOptions& options, std::ostream& out, std::ostream& err);
// `outputFile` "-": the .krt file goes to `out`, and nothing else does.
void Read(const CommonOptions& options, const std::string& outputFile, std::ostream& out, std::ostream& err);
// Prints the values the file changes, one line each, before it writes them;
// `dryRun` prints them as Diff does and writes nothing.
void Restore(const CommonOptions& options, const std::string& file, bool dryRun, std::ostream& out,
             std::ostream& err);
// What an undo adds to a restore.
struct RestoreSteps {
    config::BackupAbout note; // recorded in the backup's ".about"
    // Called once the controller has been read, before anything is kept or
    // written; raises CliError to refuse.
    std::function<void(const PortTarget&, const config::DeviceConfig&)> check;
    // Called with the backup made (empty when none) once all was read back and verified.
    std::function<void(const std::string& backup)> verified;
};
// Restore, with the backup it makes first named after `action` ("Undo").
// The file restored is never pruned to make room for that backup.
void RestoreFile(const CommonOptions& options, const std::string& file, const std::string& action,
                 std::ostream& out, std::ostream& err, const RestoreSteps& steps = {});
// The controller against `file` (empty: the backup Undo would take): one line
// per value that differs ("tolerance 3 → 5"), nothing else on `out`. Returns
// whether they are equal.
[[nodiscard]] bool Diff(const CommonOptions& options, const std::string& file, std::ostream& out, std::ostream& err);
// Reads one parameter and prints its value as Set takes it.
void Get(const CommonOptions& options, const std::string& name, std::ostream& out, std::ostream& err);
void Set(const CommonOptions& options, const std::string& name, const std::string& value, std::ostream& out,
         std::ostream& err);
void Baud(const CommonOptions& options, int baud, std::ostream& out, std::ostream& err);
void Defaults(const CommonOptions& options, std::ostream& out, std::ostream& err);
// The backups of the history folder, newest first.
void History(const CommonOptions& options, std::ostream& out);
// Restores the newest backup of the controller as Restore does, after a
// backup of its own; `listOnly` shows the controller's backups and which one
// it would take, and touches no port. A backup whose controller is not the one
// on the port now is refused unless `force`.
void Undo(const CommonOptions& options, bool listOnly, bool force, std::ostream& out, std::ostream& err);
// The backup Undo takes for the controller behind `target`; nullopt without
// one. `why` tells when it is not one named after that controller.
[[nodiscard]] std::optional<std::string> UndoBackupPath(const CommonOptions& options, const PortTarget& target,
                                                        std::string& why);

} // namespace krt::cli
