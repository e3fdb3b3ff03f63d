/*
 * Explains why a serial device cannot be opened, using the filesystem and /proc. HoldersOf scans
 * the numeric entries under the proc root for processes whose fd links name the device, leaving
 * out this process and whoever holds a pty's master; ProgramName names each one and
 * DescribeHolders joins them. UucpLockHolder reads an LCK.. file instead. AccessGroupOf and
 * PermissionAdvice turn the device's mode, group and owner into advice.
 */
#include "serial/DeviceAccess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace krt::serial {
namespace {

// True only for a non-empty run of digits: "812" passes, while "" and "self" fail.
bool IsPid(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Link targets are compared as raw text, so device must be spelled as the kernel reports it (for
// example a ResolvedDevice result); a /dev/serial/by-id name never matches.
bool HasDescriptorFor(const std::string& fdDir, const std::string& device) {
    const Dir dir(::opendir(fdDir.c_str()));
    if (!dir) {
        return false; // gone meanwhile, or another user's process
    }
    char target[PATH_MAX];
    while (const dirent* entry = ::readdir(dir.get())) {
        // readlinkat, not stat: a descriptor on a hung network file must not block the scan.
        const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
        if (n > 0 && static_cast<std::size_t>(n) == device.size() &&
            device.compare(0, device.size(), target, static_cast<std::size_t>(n)) == 0) {
            return true;
        }
    }
    return false;
}

// The pty number N of /dev/pts/N, or -1.
int PtyIndex(const std::string& device) {
    constexpr std::string_view prefix = "/dev/pts/";
    // /dev/pts/7 gives 7; "/dev/pts/", "/dev/pts/x" and "/dev/ttyUSB0" give -1.
    if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size()) {
        return -1;
    }
    const std::string number = device.substr(prefix.size());
    return IsPid(number.c_str()) ? std::atoi(number.c_str()) : -1;
}

// The process holds the master side of pty `index` (its fdinfo names the index).
bool HoldsPtyMaster(const std::string& pidDir, int index) {
    const Dir dir(::opendir((pidDir + "/fd").c_str()));
    if (!dir) {
        return false;
    }
    char target[PATH_MAX];
    while (const dirent* entry = ::readdir(dir.get())) {
        const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
        // Only /dev/ptmx descriptors are masters; their fdinfo tells which pty each one serves.
        if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "/dev/ptmx") {
            continue;
        }
        std::ifstream info(pidDir + "/fdinfo/" + entry->d_name);
        std::string line;
        while (std::getline(info, line)) {
            // "tty-index:" is 10 characters, so atoi starts right after it and skips the blanks
            // before the number.
            if (line.rfind("tty-index:", 0) == 0 && std::atoi(line.c_str() + 10) == index) {
                return true;
            }
        }
    }
    return false;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Returns the first non-empty source: argv[0]'s base name, else the executable's link target, else
// comm; if none of these files can be read, the result is an empty string.
std::string ProgramName(const std::string& pidDir) {
    // The name the program was started by, whole: comm is cut at 15 characters.
    std::ifstream cmdline(pidDir + "/cmdline", std::ios::binary);
    std::string first;
    // cmdline separates arguments with NULs, so this reads argv[0] alone.
    std::getline(cmdline, first, '\0');
    if (!BaseName(first).empty()) {
        return BaseName(first);
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink((pidDir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        return BaseName(std::string(target, static_cast<std::size_t>(n)));
    }
    std::ifstream comm(pidDir + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::optional<Holder> UucpLockHolder(const std::string& device, const std::string& lockDir) {
    if (device.empty()) {
        return std::nullopt;
    }
    // Serial programs of the UUCP tradition (minicom, cu, some rotator daemons)
    // claim a port with LCK..<name> holding their pid, as text or as a binary int.
    std::ifstream lock(lockDir + "/LCK.." + BaseName(device), std::ios::binary);
    if (!lock) {
        return std::nullopt;
    }
    std::string content((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
    int pid = 0;
    // A file exactly sizeof(int) long that contains a byte other than digits, blank or newline is
    // copied as a native int; anything else goes through atoi, so garbage gives 0.
    if (content.size() == sizeof(int) && content.find_first_not_of(" 0123456789\n") != std::string::npos) {
        std::memcpy(&pid, content.data(), sizeof pid);
    } else {
        pid = std::atoi(content.c_str());
    }
    // A lock left by a program that is gone holds nothing.
    if (pid <= 0 || pid == static_cast<int>(::getpid()) || (::kill(pid, 0) != 0 && errno != EPERM)) {
        return std::nullopt;
    }
    return Holder{pid, ProgramName("/proc/" + std::to_string(pid))};
}

std::string ResolvedDevice(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::vector<Holder> HoldersOf(const std::string& device, const std::string& procRoot) {
    std::vector<Holder> holders;
    if (device.empty()) {
        return holders;
    }
    const Dir proc(::opendir(procRoot.c_str()));
    if (!proc) {
        return holders;
    }
    const int self = static_cast<int>(::getpid());
    const int pty = PtyIndex(device);
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!IsPid(entry->d_name)) {
            continue;
        }
        const int pid = std::atoi(entry->d_name);
        const std::string pidDir = procRoot + "/" + entry->d_name;
        // Each process is added at most once. For a pty device, a process holding that pty's
        // master is skipped even if it also has the slave open.
        if (pid != self && HasDescriptorFor(pidDir + "/fd", device) && !(pty >= 0 && HoldsPtyMaster(pidDir, pty))) {
            holders.push_back({pid, ProgramName(pidDir)});
        }
    }
    // readdir gives no order, so the pids are sorted to keep the message stable.
    std::sort(holders.begin(), holders.end(),
              [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return holders;
}

std::string DescribeHolders(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& h : holders) {
        if (!text.empty()) {
            text += "; ";
        }
        text += (h.program.empty() ? std::string("pid ") : h.program + ", pid ") + std::to_string(h.pid);
    }
    return text;
}

std::string AccessGroupOf(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return {};
    }
    constexpr mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    // Joining root's group is no advice to give.
    if ((st.st_mode & groupReadWrite) != groupReadWrite || st.st_gid == 0) {
        return {};
    }
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    // A missing group entry, or one too big for the 4096-byte buffer, falls back to the numeric
    // gid.
    if (::getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(st.st_gid);
}

std::string PermissionAdvice(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return "add the user to the dialout group and log in again";
    }
    // Group advice comes first; the owner is named, by name or else by uid, only when
    // AccessGroupOf finds no group.
    if (const std::string group = AccessGroupOf(device); !group.empty()) {
        return "add the user to the " + group + " group and log in again";
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    const std::string owner = ::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr
                                  ? std::string(found->pw_name)
                                  : std::to_string(st.st_uid);
    return "only its owner " + owner + " may open it";
}

} // namespace krt::serial
