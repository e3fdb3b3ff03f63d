// The folder the programs keep their files in (backups among them): the
// window's start folder, found without Qt so that krt finds the same.
#include "serial/PortNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace krt::serial {
namespace {

// Each case gives DataFolderFor and PortsDirectoryFor the same PortsPlaces. In order, its fields
// are the ports variable, the program's path, XDG_DATA_HOME, the home folder and the start folder.
TEST(DataFolder,
     IsThePerUserFolderOfAnInstalledProgramElseTheStartFolderAndNeverFollowsThePortsVariable) {
    // The process id in the name keeps test runs that happen at the same time apart.
    const std::string prefix =
        (std::filesystem::temp_directory_path() / ("krt-data-" + std::to_string(::getpid())))
            .string();
    // Gives the installed program path a share/krt-zara folder under its prefix. The build path
    // /src/build/cli/krt has no such folder.
    std::filesystem::create_directories(prefix + "/share/krt-zara");
    const std::string installed = prefix + "/bin/krt";
    const struct {
        const char* what;
        PortsPlaces places;
        std::string folder;
        std::string ports;
    } cases[] = {
        {"installed: the per-user folder",
         {"", installed, "/data", "/home/u", "/run"},
         "/data/krt-zara",
         "/data/krt-zara/ports"},
        {"installed without XDG_DATA_HOME",
         {"", installed, "", "/home/u", "/run"},
         "/home/u/.local/share/krt-zara",
         "/home/u/.local/share/krt-zara/ports"},
        {"a build: its run folder",
         {"", "/src/build/cli/krt", "/data", "/home/u", "/run"},
         "/run",
         "/run/ports"},
        {"a ports variable names ports only",
         {"/x/ports", installed, "/data", "/home/u", "/run"},
         "/data/krt-zara",
         "/x/ports"},
        {"no start folder known", {"", "/src/build/cli/krt", "", "", ""}, "", "ports"},
    };
    // In the last case every folder is empty: the data folder comes back empty and the ports
    // directory is the relative "ports".
    for (const auto& c : cases) {
        EXPECT_EQ(DataFolderFor(c.places), c.folder) << c.what;
        EXPECT_EQ(PortsDirectoryFor(c.places), c.ports) << c.what;
    }
    std::filesystem::remove_all(prefix);
}

} // namespace
} // namespace krt::serial
