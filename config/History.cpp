#include "config/History.h"

#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace krt::config {

namespace {

constexpr std::string_view TimePattern = "0000-00-00T00-00-00";
constexpr std::string_view Before = " before ";
constexpr std::string_view Extension = ".krt";
// More backups than this in one second of one action is no clock any more.
constexpr int MaxSequence = 10000;

std::string Reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool IsBackupTime(std::string_view text) {
    if (text.size() != TimePattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (TimePattern[i] == '0' ? !digit : text[i] != TimePattern[i])
            return false;
    }
    return true;
}

// " (n)" at the end of `text` with n >= 2: n, and `text` without it.
int TakeSequence(std::string_view& text) {
    if (text.size() < 4 || text.back() != ')')
        return 1;
    const auto open = text.rfind(" (");
    if (open == std::string_view::npos)
        return 1;
    const std::string_view digits = text.substr(open + 2, text.size() - open - 3);
    if (digits.empty() || digits.size() > 5 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    const int n = std::stoi(std::string(digits));
    if (n < 2)
        return 1;
    text = text.substr(0, open);
    return n;
}

// The name's time as a moment: "...Z" is UTC; without it, the local time an
// earlier version wrote (where the hour repeated, mktime picks one of the two).
std::optional<BackupClock::time_point> NameMoment(std::string_view text) {
    const bool utc = text.ends_with('Z');
    std::tm t{};
    t.tm_year = std::stoi(std::string(text.substr(0, 4))) - 1900;
    t.tm_mon = std::stoi(std::string(text.substr(5, 2))) - 1;
    t.tm_mday = std::stoi(std::string(text.substr(8, 2)));
    t.tm_hour = std::stoi(std::string(text.substr(11, 2)));
    t.tm_min = std::stoi(std::string(text.substr(14, 2)));
    t.tm_sec = std::stoi(std::string(text.substr(17, 2)));
    t.tm_isdst = -1;
    const std::time_t seconds = utc ? ::timegm(&t) : std::mktime(&t);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return BackupClock::from_time_t(seconds);
}

std::optional<Backup> ParseName(const std::string& folder, const std::string& name) {
    std::string_view rest = name;
    if (!IsBackupTime(rest.substr(0, TimePattern.size())))
        return std::nullopt;
    const std::size_t timeSize = TimePattern.size() + (rest.substr(TimePattern.size()).starts_with('Z') ? 1 : 0);
    const auto when = NameMoment(rest.substr(0, timeSize));
    if (!when)
        return std::nullopt;
    rest.remove_prefix(timeSize);
    if (!rest.starts_with(Before) || !rest.ends_with(Extension))
        return std::nullopt;
    rest.remove_prefix(Before.size());
    rest.remove_suffix(Extension.size());
    Backup b;
    b.sequence = TakeSequence(rest);
    if (rest.empty())
        return std::nullopt;
    b.path = folder + "/" + name;
    b.name = name;
    b.time = name.substr(0, timeSize);
    b.when = *when;
    b.action = std::string(rest);
    return b;
}

// A file name part: no folder separators, no control characters.
std::string NamePart(const std::string& action) {
    std::string part = action;
    for (char& c : part)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20)
            c = '-';
    return part.empty() ? std::string("-") : part;
}

// Renames without replacing: EEXIST when `to` is there. The flag needs a
// file system that knows it; elsewhere a hard link, which fails the same way,
// and where neither exists (vfat) a look before the rename.
int MoveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST)
        return EEXIST;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void SyncFolder(const std::string& folder) {
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

bool SameFile(const struct stat& a, const std::string& path) {
    struct stat b {};
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the oldest backups until KeptBackups are left; `kept` and the files
// of `keep` (by identity, however their paths are spelt) are never removed.
void Prune(const std::string& folder, const std::string& kept, const std::vector<std::string>& keep) {
    std::vector<Backup> backups = ListBackups(folder);
    auto count = static_cast<int>(backups.size());
    for (auto it = backups.rbegin(); it != backups.rend() && count > KeptBackups; ++it) {
        if (it->path == kept)
            continue;
        struct stat st {};
        if (::stat(it->path.c_str(), &st) == 0 &&
            std::any_of(keep.begin(), keep.end(), [&st](const std::string& k) { return SameFile(st, k); }))
            continue;
        if (::unlink(it->path.c_str()) == 0 || errno == ENOENT) {
            --count;
            ::unlink((it->path + AboutExtension).c_str());
        }
    }
}

// Far above what three short texts take; a larger file is no ".about" of ours.
constexpr std::size_t MaxAboutBytes = 16 * 1024;

std::string AboutText(const BackupAbout& about) {
    nlohmann::json o = nlohmann::json::object();
    if (!about.firmware.empty())
        o["firmware"] = about.firmware;
    if (!about.port.empty())
        o["port"] = about.port;
    if (!about.device.empty())
        o["device"] = about.device;
    if (!about.byId.empty())
        o["by_id"] = about.byId;
    if (!about.undoOf.empty()) {
        o["undo_of"] = about.undoOf;
        o["undo_done"] = about.undoDone;
    }
    if (about.partial)
        o["partial"] = true;
    // Names from another code page may be no UTF-8; they are kept replaced, not refused.
    return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Whatever is unreadable or not a text is left empty: the backup stands without it.
BackupAbout ReadAbout(const std::string& backupPath) {
    BackupAbout about;
    const auto text = ReadWholeFile(backupPath + AboutExtension);
    if (!text || text->size() > MaxAboutBytes)
        return about;
    const nlohmann::json o = nlohmann::json::parse(*text, nullptr, false);
    if (!o.is_object())
        return about;
    const auto field = [&o](const char* name) {
        const auto it = o.find(name);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    about.firmware = field("firmware");
    about.port = field("port");
    about.device = field("device");
    about.byId = field("by_id");
    about.undoOf = field("undo_of");
    const auto flag = [&o](const char* name) {
        const auto it = o.find(name);
        return it != o.end() && it->is_boolean() && it->get<bool>();
    };
    about.undoDone = flag("undo_done");
    about.partial = flag("partial");
    return about;
}

} // namespace

std::string HistoryFolder(const std::string& startFolder) {
    if (startFolder.empty())
        return HistoryFolderName;
    return startFolder.back() == '/' ? startFolder + HistoryFolderName : startFolder + "/" + HistoryFolderName;
}

namespace {

// `when` as `format` gives it, in UTC or in local time.
std::string Formatted(BackupClock::time_point when, const char* format, bool utc) {
    const std::time_t seconds = BackupClock::to_time_t(when);
    std::tm t{};
    if (utc)
        ::gmtime_r(&seconds, &t);
    else
        ::localtime_r(&seconds, &t);
    char text[40];
    std::strftime(text, sizeof text, format, &t);
    return text;
}

} // namespace

std::string BackupTime(BackupClock::time_point when) {
    return Formatted(when, "%Y-%m-%dT%H-%M-%SZ", true);
}

std::string LocalTimeText(BackupClock::time_point when) {
    return Formatted(when, "%Y-%m-%d %H:%M:%S", false);
}

std::string IsoTimeText(BackupClock::time_point when) {
    // "+0100" -> "+01:00"
    std::string iso = Formatted(when, "%Y-%m-%dT%H:%M:%S%z", false);
    if (iso.size() >= 5)
        iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string ControllerMismatch(const BackupAbout& backup, const std::string& backupAction, const BackupAbout& now) {
    // A network address is the stable name of a port; a local device path is not.
    const auto stable = [](const BackupAbout& a) {
        if (!a.byId.empty())
            return a.byId;
        return a.device.find("://") != std::string::npos ? a.device : std::string();
    };
    const std::string before = stable(backup);
    const std::string here = stable(now);
    if (!before.empty() && !here.empty() && before != here)
        return (before.find("://") != std::string::npos ? "server " : "adapter ") + before + " in the backup, " + here +
               " now";
    // A firmware update changes the version on purpose; the backup before it is the controller's all the same.
    if (!backup.firmware.empty() && !now.firmware.empty() && backup.firmware != now.firmware &&
        backupAction != "Firmware")
        return "firmware " + backup.firmware + " in the backup, " + now.firmware + " now";
    return {};
}

bool MarkUndoDone(const std::string& backupPath) {
    BackupAbout about = ReadAbout(backupPath);
    if (about.undoOf.empty())
        return false;
    about.undoDone = true;
    return !ReplaceFile(backupPath + AboutExtension, AboutText(about));
}

std::string BackupName(const std::string& time, const std::string& action, int sequence) {
    std::string name = time + std::string(Before) + NamePart(action);
    if (sequence > 1)
        name += " (" + std::to_string(sequence) + ")";
    return name + std::string(Extension);
}

BackupResult WriteBackup(const std::string& folder, const DeviceConfig& config, const std::string& action,
                         BackupClock::time_point when) {
    return WriteBackup(folder, config, action, BackupAbout{}, when);
}

BackupResult WriteBackup(const std::string& folder, const DeviceConfig& config,
                         const std::string& action, const BackupAbout& about,
                         BackupClock::time_point when, const std::vector<std::string>& keep) {
    std::string text;
    try {
        text = ConfigFileText(config);
    } catch (const ConversionError&) {
        return {{}, "the configuration holds no calibration values"};
    }
    // With the folders above it: krt may run before the window has ever made its per-user folder.
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made)
        return {{}, Reason("cannot make the folder " + folder, made.value())};

    // Written whole under a name of this writer's own, then moved to a free backup name.
    static std::atomic<unsigned> writes{0};
    const std::string temp =
        folder + "/.backup-" + std::to_string(::getpid()) + "-" + std::to_string(writes++) + std::string(Extension);
    if (const auto error = ReplaceFile(temp, text))
        return {{}, *error};

    const std::string time = BackupTime(when);
    int sequence = 1;
    for (const Backup& b : ListBackups(folder))
        if (b.time == time)
            sequence = std::max(sequence, b.sequence + 1);
    for (; sequence <= MaxSequence; ++sequence) {
        const std::string path = folder + "/" + BackupName(time, action, sequence);
        const int error = MoveNoReplace(temp, path);
        if (error == EEXIST)
            continue;
        if (error != 0) {
            ::unlink(temp.c_str());
            return {{}, Reason("cannot name the backup " + path, error)};
        }
        // A stale ".about" of a removed backup of this name must not describe this one.
        if (about.empty() || ReplaceFile(path + AboutExtension, AboutText(about)))
            ::unlink((path + AboutExtension).c_str());
        SyncFolder(folder);
        Prune(folder, path, keep);
        return {path, {}};
    }
    ::unlink(temp.c_str());
    return {{}, "too many backups at " + time + " in " + folder};
}

std::optional<Backup> ReadBackup(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    auto backup = ParseName(folder, slash == std::string::npos ? path : path.substr(slash + 1));
    if (!backup)
        return std::nullopt;
    backup->path = path;
    backup->about = ReadAbout(path);
    return backup;
}

std::vector<Backup> ListBackups(const std::string& folder) {
    struct Listed {
        Backup backup;
        timespec modified;
    };
    std::vector<Listed> listed;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir)) {
        auto backup = ParseName(folder, entry->d_name);
        if (!backup)
            continue;
        struct stat st {};
        if (::stat(backup->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        listed.push_back({std::move(*backup), st.st_mtim});
    }
    ::closedir(dir);
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        return std::tie(a.backup.when, a.backup.sequence, a.modified.tv_sec, a.modified.tv_nsec, a.backup.name) >
               std::tie(b.backup.when, b.backup.sequence, b.modified.tv_sec, b.modified.tv_nsec, b.backup.name);
    });
    std::vector<Backup> backups;
    backups.reserve(listed.size());
    for (Listed& l : listed) {
        l.backup.about = ReadAbout(l.backup.path);
        backups.push_back(std::move(l.backup));
    }
    return backups;
}

} // namespace krt::config
