/*
 * Gathers, for one device path, the reasons it cannot be opened or not opened alone, and turns
 * them into advice. DiagnosePort records whether the node exists and whether its mode lets the
 * SystemView's user read and write it, reads the adapter's USB ids from sysfs, and takes the
 * holders and the UUCP lock owner from the shared helpers. It then makes one pass over proc, which
 * notes running ModemManager and brltty processes and guesses at holders whose descriptors cannot
 * be read. Every path is prefixed with SystemView::root, so a test can point the whole diagnosis
 * at a folder tree of its own. Explanation picks from the resulting PortDiagnosis the causes that
 * fit the PortTrouble met and joins them with "; ".
 */
#include "serial/PortDiagnosis.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace krt::serial {
namespace {

// The empty check keeps "" from counting as a number, so an empty suffix or an empty proc name is
// rejected.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Gives "" when the file is missing or unreadable, because getline on a failed stream leaves the
// line empty; callers take "" as unknown.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "/dev/ttyUSB0" gives "ttyUSB0"; a path without a slash comes back whole, and one ending in a
// slash gives "".
std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The prefix must be followed by at least one character, all digits: "ttyUSB0" and "ttyACM12"
// pass, while "ttyUSB" and "ttyUSB0a" do not.
bool IsUsbSerial(const std::string& name) {
    for (const std::string prefix : {"ttyUSB", "ttyACM"}) {
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            AllDigits(name.substr(prefix.size()))) {
            return true;
        }
    }
    return false;
}

// The arguments of a process's command line.
std::vector<std::string> Arguments(const std::string& pidDir) {
    // The file is read as binary because the arguments are separated by NUL bytes; each NUL-ended
    // piece becomes one argument. An empty or unreadable cmdline gives an empty vector.
    std::ifstream in(pidDir + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) {
        arguments.push_back(argument);
    }
    return arguments;
}

// An argument counts when it is the device exactly or ends in "=" plus the device. For example,
// "--port=/dev/ttyUSB0" matches, but "x/dev/ttyUSB0" does not, since the byte before the device
// must be '='.
bool Names(const std::vector<std::string>& arguments, const std::string& device) {
    return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& a) {
        return a == device || (a.size() > device.size() && a.compare(a.size() - device.size(), device.size(), device) == 0 &&
                               a[a.size() - device.size() - 1] == '=');
    });
}

// Programs that keep a serial line open as a service, whose configuration (not
// their command line) names the device.
bool IsSerialService(const std::string& comm) { return comm == "ser2net" || comm == "gpsd"; }

// Whether text (a configuration, a command line's argument) names the device
// or a link to it (target: the device resolved).
bool MentionsDevice(const std::string& text, const std::string& device, const std::string& target,
                    const SystemView& view) {
    // Each "/dev/" occurrence is tried in turn; searching from at + 1 moves past the one just
    // seen. The path runs up to the first comma, colon, semicolon, quote or whitespace, so
    // "/dev/ttyUSB0,115200n81" yields "/dev/ttyUSB0".
    for (std::size_t at = text.find("/dev/"); at != std::string::npos; at = text.find("/dev/", at + 1)) {
        const std::size_t end = text.find_first_of(",:;\"' \t\r\n", at);
        const std::string path = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // When the names differ, the path is resolved under the view's root and compared with the
        // device's own resolution, so a by-id link in a configuration still counts. The non-empty
        // test keeps two paths that resolve to nothing from being taken as equal.
        if (path == device || (!target.empty() && ResolvedDevice(view.root + path) == target)) {
            return true;
        }
    }
    return false;
}

// A serial server whose configuration we can read (its files, or one given on
// its command line) and that names neither the device nor a link to it does
// not serve it. Where nothing can be read, it may.
bool ServiceLeavesOut(const std::string& comm, const std::vector<std::string>& arguments, const std::string& device,
                      const SystemView& view) {
    // Only ser2net's configuration is read; any other service (gpsd) is never left out, so it
    // stays a possible holder.
    if (comm != "ser2net") {
        return false;
    }
    const std::string target = ResolvedDevice(view.root + device);
    bool known = false;
    std::vector<std::string> configs = {"/etc/ser2net.yaml", "/etc/ser2net/ser2net.yaml", "/etc/ser2net.conf"};
    // Index 0 is the program itself. A device named directly in any argument settles the question
    // at once.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (MentionsDevice(arguments[i], device, target, view)) {
            return false;
        }
        // A configuration on the command line (-C old style, -Y YAML) takes the files' place.
        if (arguments[i] == "-C" || arguments[i] == "-Y") {
            // The inline configuration has just been searched as an argument without a match, so
            // the answer is known, and the default files no longer apply.
            known = true;
            configs.clear();
        }
    }
    // A -c option replaces the list with the file that follows it, and the last -c wins. The bound
    // i + 1 keeps a trailing -c without a file from reading past the end.
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-c") {
            configs = {arguments[i + 1]};
        }
    }
    // Only the first MiB of each file is searched.
    constexpr std::size_t MaxConfigBytes = 1 << 20;
    for (const std::string& config : configs) {
        std::ifstream in(view.root + config, std::ios::binary);
        // A file that cannot be opened proves nothing and leaves known unchanged.
        if (!in) {
            continue;
        }
        known = true;
        std::string text(MaxConfigBytes, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // The buffer is cut back to the bytes actually read, so the zero padding is never
        // searched.
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (MentionsDevice(text, device, target, view)) {
            return false;
        }
    }
    // This is true only when a configuration was read or given and none of them named the device;
    // when nothing could be read, it stays false and the service remains a possible holder.
    return known;
}

// The USB vendor and product of the tty's adapter, from the device's own
// sysfs folder or one of its parents.
void ReadUsbIds(PortDiagnosis& d, const std::string& sysRoot) {
    // canonical follows the tty's device link to its real sysfs folder. On failure, for example
    // when the tty has no sysfs entry, the USB ids stay empty.
    std::error_code ec;
    std::filesystem::path dir =
        std::filesystem::canonical(sysRoot + "/class/tty/" + BaseName(d.device) + "/device", ec);
    if (ec) {
        return;
    }
    // The ids sit in the USB device's folder, a few levels above the interface. The walk climbs at
    // most six levels, stops at the root, and reads idProduct from the same folder where idVendor
    // was found.
    for (int up = 0; up < 6 && !dir.empty() && dir != dir.root_path(); ++up, dir = dir.parent_path()) {
        const std::string vendor = FirstLine((dir / "idVendor").string());
        if (!vendor.empty()) {
            d.usbVendor = vendor;
            d.usbProduct = FirstLine((dir / "idProduct").string());
            return;
        }
    }
}

// Whether mode, owner and group let this user read and write the node.
bool MayOpen(const struct stat& st, const SystemView& view) {
    // uid 0 may open anything. Otherwise only one class of bits applies, as with the kernel's
    // check: for mode 0660 with group dialout, a non-owner in dialout passes and one outside it
    // does not.
    if (view.uid == 0) {
        return true;
    }
    if (st.st_uid == view.uid) {
        return (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
    }
    if (std::find(view.groups.begin(), view.groups.end(), st.st_gid) != view.groups.end()) {
        return (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    }
    return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

bool Contains(const std::vector<Holder>& holders, int pid) {
    return std::any_of(holders.begin(), holders.end(), [pid](const Holder& h) { return h.pid == pid; });
}

// Holders 12 and 40 give "pid 12, 40".
std::string Pids(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& h : holders) {
        text += (text.empty() ? "pid " : ", ") + std::to_string(h.pid);
    }
    return text;
}

// When sysfs gave no vendor, the advice points to lsusb instead of naming the ids.
std::string UsbIds(const PortDiagnosis& d) {
    if (d.usbVendor.empty()) {
        return "the adapter's vendor and product (lsusb shows them)";
    }
    return "vendor " + d.usbVendor + " and product " + d.usbProduct;
}

} // namespace

// The first call asks only for the count, and the second fills the vector. A negative result is
// clamped to 0, so a failure gives just the primary gid, which is appended because the
// supplementary list need not contain it.
std::vector<gid_t> SystemView::CurrentGroups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    groups.push_back(::getgid());
    return groups;
}

PortDiagnosis DiagnosePort(const std::string& device, const SystemView& view) {
    PortDiagnosis d;
    d.device = device;
    const std::string node = view.root + device;
    struct stat st {};
    // An empty device counts as absent without calling stat. stat follows links, so a dangling
    // link counts as not present.
    d.present = !device.empty() && ::stat(node.c_str(), &st) == 0;
    // This is judged by name alone, whether or not the node exists.
    d.usbAdapter = IsUsbSerial(BaseName(device));
    if (d.present) {
        d.mayOpen = MayOpen(st, view);
        if (!d.mayOpen) {
            d.advice = PermissionAdvice(node);
        }
        ReadUsbIds(d, view.root + "/sys");
    }
    const std::string proc = view.root + "/proc";
    // Holders and the lock are looked up even when the node is missing, since a program may still
    // claim a device that vanished.
    d.holders = HoldersOf(device, proc);
    if (const auto lock = UucpLockHolder(device, view.root + "/var/lock")) {
        d.lockHolders.push_back(*lock);
    }
    // One more pass for what the descriptors do not tell: other users'
    // programs, and the services that take USB adapters.
    if (DIR* dir = ::opendir(proc.c_str())) {
        // Our own process is skipped in the guesses below, since it is not the cause.
        const int self = static_cast<int>(::getpid());
        while (const dirent* entry = ::readdir(dir)) {
            if (!AllDigits(entry->d_name)) {
                continue;
            }
            const int pid = std::atoi(entry->d_name);
            const std::string pidDir = proc + "/" + entry->d_name;
            // ModemManager and brltty are noted before the skips below, so they are listed even
            // when they already appear as descriptor holders.
            const std::string comm = FirstLine(pidDir + "/comm");
            if (comm == "ModemManager") {
                d.modemManager.push_back({pid, comm});
            } else if (comm == "brltty") {
                d.brltty.push_back({pid, comm});
            }
            if (pid == self || Contains(d.holders, pid)) {
                continue;
            }
            // Opening the fd folder succeeds for this user's processes, so only processes whose
            // descriptors are hidden reach the guesses. A process that exited meanwhile also lands
            // here, with an empty comm and no arguments, so it matches nothing.
            if (DIR* fds = ::opendir((pidDir + "/fd").c_str())) {
                ::closedir(fds); // readable: HoldersOf has looked already
                continue;
            }
            const std::vector<std::string> arguments = Arguments(pidDir);
            // A serial service is only suspected when the node exists.
            if (Names(arguments, device) ||
                (d.present && IsSerialService(comm) && !ServiceLeavesOut(comm, arguments, device, view))) {
                d.mayHold.push_back({pid, ProgramName(pidDir)});
            }
        }
        ::closedir(dir);
    }
    // Sorting by pid makes the text independent of readdir order; holders and lockHolders come
    // from the helpers as they are.
    for (auto* list : {&d.mayHold, &d.modemManager, &d.brltty}) {
        std::sort(list->begin(), list->end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    }
    return d;
}

// Causes are appended in a fixed order: permission, open descriptors, lock file, other users'
// programs, ModemManager, brltty.
std::string Explanation(const PortDiagnosis& d, PortTrouble trouble) {
    std::vector<std::string> causes;
    // The permission cause is given only when the open was refused for that reason, even if the
    // mode check failed.
    if (trouble == PortTrouble::Forbidden && !d.mayOpen) {
        causes.push_back("this user may not open " + d.device + ": " + d.advice);
    }
    if (!d.holders.empty()) {
        causes.push_back(d.device + " is open in " + DescribeHolders(d.holders) +
                         ": quit that program (or stop its service), then try again");
    }
    if (!d.lockHolders.empty()) {
        causes.push_back(DescribeHolders(d.lockHolders) + " claims " + d.device +
                         " by its lock file: quit that program, then try again");
    }
    if (!d.mayHold.empty()) {
        causes.push_back("another user's program may have " + d.device + " open: " + DescribeHolders(d.mayHold) +
                         "; ask whoever runs it to stop it or give the port free");
    }
    // The services that take USB adapters are named where they explain what was
    // met: a port held by no program to be seen, one that vanished, or silence.
    const bool unexplained = d.holders.empty() && d.lockHolders.empty() && d.mayHold.empty();
    // Busy with a visible holder gives false, because that holder already explains it. Busy with
    // no holder, Gone or NoReply on a ttyUSB or ttyACM device gives true, and Forbidden never
    // does.
    const bool serviceMayHaveIt =
        d.usbAdapter && trouble != PortTrouble::Forbidden && (trouble != PortTrouble::Busy || unexplained);
    const std::string rules = std::string(UdevExamplesFolder) + "/";
    if (serviceMayHaveIt && !d.modemManager.empty()) {
        causes.push_back("ModemManager runs (" + Pids(d.modemManager) +
                         ") and probes newly plugged serial adapters for a modem for some seconds; wait a little and "
                         "try again, or keep it off this adapter alone: copy " + rules +
                         "85-krt-zara-modemmanager.rules to /etc/udev/rules.d/, put in " + UsbIds(d) +
                         " (it sets ENV{ID_MM_DEVICE_IGNORE}=\"1\"), then plug the adapter in again");
    }
    if (serviceMayHaveIt && !d.brltty.empty()) {
        causes.push_back("brltty runs (" + Pids(d.brltty) +
                         ") and may have claimed this adapter for a braille display, as it does with some common "
                         "serial adapter chips; keep it off this adapter alone, so braille displays still work: copy " +
                         rules + "85-krt-zara-brltty.rules to /etc/udev/rules.d/, put in " + UsbIds(d) +
                         ", then plug the adapter in again");
    }
    // With no causes the result is "", which callers take as nothing found.
    std::string text;
    for (const std::string& cause : causes) {
        text += (text.empty() ? "" : "; ") + cause;
    }
    return text;
}

} // namespace krt::serial
