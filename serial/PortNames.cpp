#include "serial/PortNames.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>

namespace krt::serial {
namespace {

// The start directory is the working directory when the program started; taking it
// at static initialisation keeps a later change of directory from moving ports/.
std::string StartDirectory() {
    static const std::string dir = [] {
        std::error_code ec;
        auto path = std::filesystem::current_path(ec);
        return ec ? std::string{} : path.string();
    }();
    return dir;
}
[[maybe_unused]] const std::string startDirectoryAtLoad = StartDirectory();

bool AllDigits(std::string_view text) {
    return !text.empty() && text.size() <= 6 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

} // namespace

std::string DataFolderFor(const PortsPlaces& places) {
    // An installed program lives in <prefix>/bin beside the package's <prefix>/share/krt-zara.
    const std::filesystem::path exe(places.program);
    const std::filesystem::path bin = exe.parent_path();
    std::error_code ec;
    if (!places.program.empty() && bin.filename() == "bin" &&
        std::filesystem::is_directory(bin.parent_path() / "share" / "krt-zara", ec)) {
        if (!places.xdgDataHome.empty() && places.xdgDataHome.front() == '/') {
            return places.xdgDataHome + "/krt-zara";
        }
        if (!places.home.empty()) {
            return places.home + "/.local/share/krt-zara";
        }
    }
    return places.startDirectory;
}

std::string PortsDirectoryFor(const PortsPlaces& places) {
    if (!places.env.empty()) {
        return places.env;
    }
    const std::string folder = DataFolderFor(places);
    return folder.empty() ? std::string("ports") : folder + "/ports";
}

namespace {

PortsPlaces CurrentPlaces() {
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    static const std::string program = [] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string{} : exe.string();
    }();
    return {env("KRT_PORTS_DIR"), program, env("XDG_DATA_HOME"), env("HOME"), StartDirectory()};
}

} // namespace

std::string PortsDirectory() {
    return PortsDirectoryFor(CurrentPlaces());
}

std::string DataFolder() {
    return DataFolderFor(CurrentPlaces());
}

std::string DevicePath(int comNumber) {
    return DevicePath(comNumber, PortsDirectory(), "/dev");
}

std::string DevicePath(int comNumber, const std::string& portsDir, const std::string& devRoot) {
    if (comNumber < 1) {
        return {}; // opening "" fails with ENOENT, which reads as "port does not exist"
    }
    const std::string entry = portsDir + "/COM" + std::to_string(comNumber);
    struct stat st {};
    // lstat: a dangling link is still the configured entry; opening it reports the
    // missing device instead of silently falling back to a ttyS device.
    if (::lstat(entry.c_str(), &st) == 0) {
        return entry;
    }
    return devRoot + "/ttyS" + std::to_string(comNumber - 1);
}

std::string DevicePathForName(const std::string& name) {
    std::string_view rest = name;
    if (rest.substr(0, 4) == "\\\\.\\") {
        rest.remove_prefix(4);
    }
    if (rest.size() > 3) {
        std::string prefix(rest.substr(0, 3));
        for (char& c : prefix) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (prefix == "COM" && AllDigits(rest.substr(3))) {
            return DevicePath(std::stoi(std::string(rest.substr(3))));
        }
    }
    return name;
}

} // namespace krt::serial
