#include "config/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krt::config {

namespace {

std::string Reason(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The temporary file of `path` is `path` + TempMarker + six characters from
// mkstemp; the marker keeps a user's own "a.krt.backup" from ever looking like one.
constexpr std::string_view TempMarker = ".tmp-";
constexpr std::size_t TempRandomLength = 6;

bool IsTempName(std::string_view name, std::string_view target) {
    if (name.size() != target.size() + TempMarker.size() + TempRandomLength || !name.starts_with(target))
        return false;
    name.remove_prefix(target.size());
    if (!name.starts_with(TempMarker))
        return false;
    name.remove_prefix(TempMarker.size());
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// A writer that has not yet locked its new temporary file leaves it empty, so
// an empty one is only taken for abandoned once it is this old.
constexpr std::time_t EmptyTempAge = 5; // seconds

// Removes the temporary files of `path` that writers killed before their
// rename left behind. A writer holds a lock on its temporary file from before
// the first byte until after the rename, so one that can be locked here and is
// not empty belongs to nobody any more. Files that are not ours, not regular,
// cannot be opened or locked, or are empty and recent, stay where they are.
void RemoveAbandonedTemps(const std::string& path) {
    const std::string folder = FolderOf(path);
    const auto slash = path.rfind('/');
    const std::string target = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsTempName(entry->d_name, target))
            continue;
        struct stat named {};
        if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid())
            continue;
        if (named.st_size == 0 && now - named.st_mtime < EmptyTempAge)
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            (void)::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// As the kernel's own limit on links followed in one path.
constexpr int MaxLinkHops = 40;

// The file a save of `path` replaces: `path` itself, or where the chain of
// symbolic links it names ends (which need not exist yet). Renaming over the
// link itself would turn a user's link into a plain file.
std::optional<std::string> LinkTarget(const std::string& path, std::string& error) {
    std::string current = path;
    for (int hops = 0; hops < MaxLinkHops; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            error = Reason("cannot read the link " + current);
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(n));
        current = target[0] == '/' ? target : FolderOf(current) + "/" + target;
    }
    error = "cannot replace " + path + ": too many symbolic links";
    return std::nullopt;
}

} // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> ReplaceFile(const std::string& named, const std::string& bytes, ChangeMode changeMode) {
    std::string linkError;
    const auto target = LinkTarget(named, linkError);
    if (!target)
        return linkError;
    const std::string& path = *target;
    std::string temp = path + std::string(TempMarker) + std::string(TempRandomLength, 'X');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return Reason("cannot create a file in " + FolderOf(path));
    // The lock marks the file as in use until after the rename (see
    // RemoveAbandonedTemps); it belongs to the open file, so `lock` keeps it
    // held once `fd` is closed. Without locks the file is merely never removed
    // by another writer.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    const int lock = ::dup(fd);
    const auto unlock = [lock] {
        if (lock >= 0)
            ::close(lock);
    };
    struct stat old {};
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    const auto fail = [&](std::string_view what) {
        std::string reason = Reason(what);
        ::close(fd);
        ::unlink(temp.c_str());
        unlock();
        return reason;
    };
    // File systems without Unix permissions (vfat, exFAT) refuse this with
    // EPERM; the file then has the permissions the mount gives every file.
    (void)changeMode(fd, mode);
    if (!WriteAll(fd, bytes))
        return fail("cannot write " + temp);
    if (::fsync(fd) != 0)
        return fail("cannot flush " + temp);
    if (::close(fd) != 0) {
        std::string reason = Reason("cannot close " + temp);
        ::unlink(temp.c_str());
        unlock();
        return reason;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string reason = Reason("cannot replace " + path);
        ::unlink(temp.c_str());
        unlock();
        return reason;
    }
    unlock();
    RemoveAbandonedTemps(path);
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

} // namespace krt::config
