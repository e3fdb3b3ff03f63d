// krt history and krt undo: the backups krt and the window made before their
// bulk changes, and the way back to the newest of one controller.
#include "cli/Commands.h"

#include "cli/Errors.h"
#include "cli/Json.h"
#include "cli/Backup.h"
#include "cli/PortTarget.h"
#include "config/History.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace krt::cli {

namespace {

// The action RestoreFile names its backup after when an undo runs. Choose recognises undo backups
// by it, so it must match the word the restore records.
constexpr char UndoAction[] = "Undo";

// Fields of the ".about" that are empty come out as JSON null, not as an empty string.
Json BackupJson(const config::Backup& b) {
    Json o{{"time", config::IsoTimeText(b.when)}, {"action", b.action}, {"file", b.path}};
    o["firmware"] = b.about.firmware.empty() ? Json() : Json(b.about.firmware);
    o["port"] = b.about.port.empty() ? Json() : Json(b.about.port);
    o["device"] = b.about.device.empty() ? Json() : Json(b.about.device);
    return o;
}

// Gives "-" for an unknown port or firmware, in the table and in the error message of Undo.
std::string Known(const std::string& text) {
    return text.empty() ? "-" : text;
}

// Each column starts as wide as its heading ("Before" is 6, "Port" is 4) and grows to its longest
// entry. For example, an action "Restore" makes the column 7 wide. Time and firmware columns stay
// at fixed widths of 19 and 8.
void ListText(const std::vector<config::Backup>& backups, std::ostream& out) {
    std::size_t actionWidth = 6;
    std::size_t portWidth = 4;
    for (const config::Backup& b : backups) {
        actionWidth = std::max(actionWidth, b.action.size());
        portWidth = std::max(portWidth, Known(b.about.port).size());
    }
    // Pads the text to the column width and adds two spaces as the gap. For example, "Port" at
    // width 4 becomes "Port  ".
    const auto pad = [](const std::string& text, std::size_t width) {
        return text + std::string(width - text.size() + 2, ' ');
    };
    out << pad("Time", 19) << pad("Before", actionWidth) << pad("Port", portWidth)
        << pad("Firmware", 8) << "File\n";
    for (const config::Backup& b : backups)
        out << pad(config::LocalTimeText(b.when), 19) << pad(b.action, actionWidth) << pad(Known(b.about.port), portWidth)
            << pad(Known(b.about.firmware), 8) << b.path << '\n';
}

// A backup belongs to the controller when its recorded port name equals the target's name, or else
// when its recorded device equals the target's resolved device. An empty field never matches.
bool OfController(const config::Backup& b, const PortTarget& target) {
    if (!b.about.port.empty() && b.about.port == target.Name())
        return true;
    const std::string device = target.ResolvedDevice();
    return !b.about.device.empty() && b.about.device == device;
}

// The result of Choose: all of it empty when no backup fits.
struct Choice {
    std::optional<config::Backup> backup; // what the undo restores
    std::string why;                      // when it is not one named after this controller
    // The undo that did not complete and is completed now; its backup holds
    // the state from before it, the controller a partial one.
    std::optional<config::Backup> unfinished;
};

// The first backup with that name in the list's order, or nullopt when it is gone from the folder.
std::optional<config::Backup> Named(const std::vector<config::Backup>& backups, const std::string& name) {
    for (const config::Backup& b : backups)
        if (b.name == name)
            return b;
    return std::nullopt;
}

// The newest backup named after the controller, never one made of a partial
// configuration; an undo that did not complete is completed towards its own
// backup. Failing a named one, the newest that names none (made before
// backups told their port), said so.
Choice Choose(const std::vector<config::Backup>& backups, const PortTarget& target, const std::string& folder) {
    // The list is searched newest first. Partial backups are skipped, because restoring one would
    // give back a mixed state.
    for (const config::Backup& b : backups) {
        if (!OfController(b, target) || b.about.partial)
            continue;
        // An undo backup that names what it restored and was never marked done belongs to an undo
        // that did not complete. Its own backup is not taken. Instead, the backup that undo was
        // restoring is taken again, so the undo completes.
        if (b.action == UndoAction && !b.about.undoOf.empty() && !b.about.undoDone) {
            if (auto restored = Named(backups, b.about.undoOf))
                return {std::move(restored), {}, b};
            // The state that undo aimed at can no longer be had, so the user is sent to krt
            // restore.
            throw CliError(Exit::Usage, "the undo begun with " + b.path + " did not complete, and the backup it restores, " +
                                            b.about.undoOf + ", is no longer in " + folder +
                                            " (krt restore FILE takes any)");
        }
        return {b, {}, std::nullopt};
    }
    // Only reached when no backup names this controller. The newest backup with neither port nor
    // device is taken, with a reason for the user.
    for (const config::Backup& b : backups)
        if (b.about.port.empty() && b.about.device.empty())
            return {b, "no backup names " + target.Name() + "; " + b.name +
                           " is the newest that names no port, so it is taken", std::nullopt};
    // An empty choice: Undo refuses, and UndoBackupPath returns nullopt.
    return {};
}

std::string Described(const config::Backup& b) {
    return "the backup of " + config::LocalTimeText(b.when) + " before " + b.action;
}

} // namespace

void History(const CommonOptions& options, std::ostream& out) {
    const std::vector<config::Backup> backups = config::ListBackups(options.historyFolder);
    if (options.json) {
        Json list = Json::array();
        for (const config::Backup& b : backups)
            list.push_back(BackupJson(b));
        out << JsonLine(list) << '\n';
        return;
    }
    if (backups.empty()) {
        if (!options.quiet)
            out << "No backups in " << options.historyFolder << '\n';
        return;
    }
    ListText(backups, out);
}

// The target lives only inside the block, so it is gone before RestoreFile finds the port again
// for itself.
void Undo(const CommonOptions& options, bool listOnly, bool force, std::ostream& out, std::ostream& err) {
    const std::vector<config::Backup> backups = config::ListBackups(options.historyFolder);
    std::optional<Choice> choice;
    std::string portName;
    CommonOptions restoring = options;
    {
        // Only the port's name is wanted here: the restore finds it again.
        const PortTarget target(options, err);
        choice = Choose(backups, target, options.historyFolder);
        portName = target.Name();
        // The port it picked, so that the restore neither picks nor says so again.
        if (!options.port && options.device.empty()) {
            if (target.Name() == "COM" + std::to_string(target.Com()))
                restoring.port = target.Com();
            else
                restoring.device = target.Name();
        }
        // The listing shows every backup of the controller, partial ones included, although the
        // undo never takes those.
        if (listOnly) {
            std::vector<config::Backup> own;
            for (const config::Backup& b : backups)
                if (OfController(b, target))
                    own.push_back(b);
            if (options.json) {
                Json list = Json::array();
                for (const config::Backup& b : own)
                    list.push_back(BackupJson(b));
                Json o{{"port", portName}, {"backups", list}};
                o["undo"] = choice->backup ? Json(choice->backup->path) : Json();
                out << JsonLine(o) << '\n';
                return;
            }
            if (!own.empty())
                ListText(own, out);
            if (choice->unfinished)
                out << "The undo begun at " << config::LocalTimeText(choice->unfinished->when)
                    << " did not complete; krt undo completes it.\n";
            if (choice->backup)
                out << "krt undo restores " << Described(*choice->backup) << ": " << choice->backup->path
                    << (choice->why.empty() ? "" : " (" + choice->why + ")") << '\n';
            else
                out << "No backup of " << portName << " in " << options.historyFolder << '\n';
            return;
        }
    }
    // The message names whose backup is newest in the folder, so the user can see why none
    // matched.
    if (!choice->backup) {
        std::string message = "no backup of " + portName + " in " + options.historyFolder;
        if (!backups.empty())
            message += "; the newest there, " + backups.front().path + ", is of " +
                       Known(backups.front().about.port.empty() ? backups.front().about.device
                                                                : backups.front().about.port) +
                       " (krt restore FILE takes any)";
        throw CliError(Exit::Usage, message);
    }
    const config::Backup restored = *choice->backup;
    if (!choice->why.empty())
        err << "krt: " << choice->why << '\n';
    if (choice->unfinished)
        err << "krt: the undo begun at " << config::LocalTimeText(choice->unfinished->when)
            << " did not complete; it is completed now\n";
    if (!options.quiet)
        err << "krt: undo restores " << Described(restored) << ": " << restored.path << '\n';

    // The new backup records what it undoes. A later Choose can then tell whether this undo
    // completed.
    RestoreSteps steps;
    steps.note.undoOf = restored.name;
    // After an undo that did not complete, the controller holds neither state.
    steps.note.partial = choice->unfinished.has_value();
    // Runs after the controller is read and before anything is kept or written. A mismatch refuses
    // the undo unless force is given; with force, only a note goes to err.
    steps.check = [&](const PortTarget& target, const config::DeviceConfig& config) {
        const std::string mismatch =
            config::ControllerMismatch(restored.about, restored.action, AboutController(target, config, options.places.devRoot));
        if (mismatch.empty())
            return;
        const std::string what = restored.path + " was made of another controller than the one on " + target.Name() +
                                 " now (" + mismatch + ")";
        if (!force)
            throw CliError(Exit::Usage, what + "; nothing was written. krt undo --force restores it all the same");
        err << "krt: " << what << "; restored all the same (--force)\n";
    };
    const std::optional<config::Backup> unfinished = choice->unfinished;
    // Runs only after everything was read back and verified. The backup just made is marked done,
    // so a later undo treats it as an ordinary backup and reverts this undo. Any unfinished undo
    // is marked done too, so it is not completed again.
    steps.verified = [&](const std::string& backup) {
        if (!backup.empty())
            (void)config::MarkUndoDone(backup);
        if (unfinished)
            (void)config::MarkUndoDone(unfinished->path);
    };
    RestoreFile(restoring, restored.path, UndoAction, out, err, steps);
}

// Makes the same choice Undo would, for callers that only need the path. It raises CliError in the
// same case as Choose, when an unfinished undo's backup is gone.
std::optional<std::string> UndoBackupPath(const CommonOptions& options, const PortTarget& target, std::string& why) {
    const Choice choice = Choose(config::ListBackups(options.historyFolder), target, options.historyFolder);
    why = choice.why;
    if (!choice.backup)
        return std::nullopt;
    return choice.backup->path;
}

} // namespace krt::cli
