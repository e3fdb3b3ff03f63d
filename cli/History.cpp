// krt history and krt undo: the backups krt and the window made before their
// bulk changes, and the way back to the newest of one controller.
#include "cli/Commands.h"

#include "cli/Errors.h"
#include "cli/Json.h"
#include "cli/PortTarget.h"
#include "config/History.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace krt::cli {

namespace {

constexpr char UndoAction[] = "Undo";

Json BackupJson(const config::Backup& b) {
    Json o{{"time", b.time}, {"action", b.action}, {"file", b.path}};
    o["firmware"] = b.about.firmware.empty() ? Json() : Json(b.about.firmware);
    o["port"] = b.about.port.empty() ? Json() : Json(b.about.port);
    o["device"] = b.about.device.empty() ? Json() : Json(b.about.device);
    return o;
}

std::string Known(const std::string& text) {
    return text.empty() ? "-" : text;
}

void ListText(const std::vector<config::Backup>& backups, std::ostream& out) {
    std::size_t actionWidth = 6;
    std::size_t portWidth = 4;
    for (const config::Backup& b : backups) {
        actionWidth = std::max(actionWidth, b.action.size());
        portWidth = std::max(portWidth, Known(b.about.port).size());
    }
    const auto pad = [](const std::string& text, std::size_t width) {
        return text + std::string(width - text.size() + 2, ' ');
    };
    out << pad("Time", 19) << pad("Before", actionWidth) << pad("Port", portWidth)
        << pad("Firmware", 8) << "File\n";
    for (const config::Backup& b : backups)
        out << pad(b.time, 19) << pad(b.action, actionWidth) << pad(Known(b.about.port), portWidth)
            << pad(Known(b.about.firmware), 8) << b.path << '\n';
}

bool OfController(const config::Backup& b, const PortTarget& target) {
    if (!b.about.port.empty() && b.about.port == target.Name())
        return true;
    const std::string device = target.ResolvedDevice();
    return !b.about.device.empty() && b.about.device == device;
}

struct Choice {
    std::optional<config::Backup> backup;
    std::string why; // when it is not one named after this controller
};

// The newest backup named after the controller; failing that the newest that
// names none (made before backups told their port), said so.
Choice Choose(const std::vector<config::Backup>& backups, const PortTarget& target) {
    for (const config::Backup& b : backups)
        if (OfController(b, target))
            return {b, {}};
    for (const config::Backup& b : backups)
        if (b.about.port.empty() && b.about.device.empty())
            return {b, "no backup names " + target.Name() + "; " + b.name +
                           " is the newest that names no port, so it is taken"};
    return {};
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

void Undo(const CommonOptions& options, bool listOnly, std::ostream& out, std::ostream& err) {
    const std::vector<config::Backup> backups = config::ListBackups(options.historyFolder);
    std::optional<Choice> choice;
    std::string portName;
    CommonOptions restoring = options;
    {
        // Only the port's name is wanted here: the restore finds it again.
        const PortTarget target(options, err);
        choice = Choose(backups, target);
        portName = target.Name();
        // The port it picked, so that the restore neither picks nor says so again.
        if (!options.port && options.device.empty()) {
            if (target.Name() == "COM" + std::to_string(target.Com()))
                restoring.port = target.Com();
            else
                restoring.device = target.Name();
        }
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
            if (choice->backup)
                out << "krt undo restores " << choice->backup->path
                    << (choice->why.empty() ? "" : " (" + choice->why + ")") << '\n';
            else
                out << "No backup of " << portName << " in " << options.historyFolder << '\n';
            return;
        }
    }
    if (!choice->backup) {
        std::string message = "no backup of " + portName + " in " + options.historyFolder;
        if (!backups.empty())
            message += "; the newest there, " + backups.front().path + ", is of " +
                       Known(backups.front().about.port.empty() ? backups.front().about.device
                                                                : backups.front().about.port) +
                       " (krt restore FILE takes any)";
        throw CliError(Exit::Usage, message);
    }
    if (!choice->why.empty())
        err << "krt: " << choice->why << '\n';
    else if (!options.quiet)
        err << "krt: undoing with " << choice->backup->path << '\n';
    RestoreFile(restoring, choice->backup->path, UndoAction, out, err);
}

} // namespace krt::cli
