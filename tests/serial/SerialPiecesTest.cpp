// The parts of the serial port that need no device: the ring, the pause before a
// bit-rate change, the error mapping and the port names.

#include "serial/ByteRing.h"
#include "serial/DeviceAccess.h"
#include "serial/PortNames.h"
#include "serial/Tty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace krt::serial;

namespace {

// Capacity 4: after writing 1,2,3 and popping two, the ring holds only 3, so writing 4,5,6 wraps
// past the end and leaves 3,4,5,6 with the read and write positions equal, the state the full flag
// must tell apart from empty.
TEST(ByteRing, FullFlagSeparatesFullFromEmptyAcrossTheWrap) {
    ByteRing ring(4);
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.write(bytes, 3), 3u);
    EXPECT_EQ(ring.pop(), 1);
    EXPECT_EQ(ring.pop(), 2);
    EXPECT_EQ(ring.write(bytes + 3, 3), 3u); // wraps and fills
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring.write(bytes, 1), 0u) << "nothing is overwritten";
    std::uint8_t out[4] = {};
    // peek copies without consuming, so the four bytes are still there for drop to remove three of
    // them.
    EXPECT_EQ(ring.peek(out, 4), 4u);
    EXPECT_EQ(std::memcmp(out, "\x03\x04\x05\x06", 4), 0);
    ring.drop(3);
    EXPECT_FALSE(ring.full());
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.pop(), 6);
    EXPECT_TRUE(ring.empty());
}

// At 10 bits per character, 18 characters at 9600 baud take 18.75 ms, which rounds up to 19; 4800
// gives 37.5, so 38; 300 gives exactly 600. At 921600 the 18 characters take about 0.2 ms, yet 2
// is expected.
TEST(SettleMilliseconds, EighteenCharacterTimesAtTheOldRate) {
    const struct {
        int baud;
        int ms;
    } cases[] = {{4800, 38}, {9600, 19}, {300, 600}, {115200, 2}, {921600, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(SettleMilliseconds(c.baud), c.ms) << c.baud << " baud";
    }
    // The second argument is bits per character: 18 × 11 / 9600 = 20.625 ms, rounded up to 21.
    EXPECT_EQ(SettleMilliseconds(9600, 11), 21) << "with a parity bit";
}

// Errors with no port code of their own come back negated, so EIO is reported as -EIO.
TEST(OpenError, MapsErrnoToThePortsCodes) {
    const struct {
        int err;
        int code;
    } cases[] = {
        {ENOENT, ErrPortNotFound}, {ENODEV, ErrPortNotFound}, {ENXIO, ErrPortNotFound},
        {EBUSY, ErrPortInUse},     {EWOULDBLOCK, ErrPortInUse}, {EACCES, ErrPermission},
        {EPERM, ErrPermission},    {EIO, -EIO},               {EISDIR, -EISDIR},
    };
    for (const auto& c : cases) {
        const SerialError e = OpenError(c.err, 3, "/dev/ttyUSB0");
        EXPECT_EQ(e.code(), c.code) << std::strerror(c.err);
    }
    // The permission message must both say what went wrong and point at the dialout group.
    const std::string denied = OpenError(EACCES, 3, "/dev/ttyUSB0").what();
    EXPECT_NE(denied.find("permission"), std::string::npos) << denied;
    EXPECT_NE(denied.find("dialout"), std::string::npos) << denied;
    // An unmapped error keeps the system's own text.
    EXPECT_STREQ(OpenError(EIO, 3, "/dev/ttyUSB0").what(), std::strerror(EIO));
}

// Each case shows the lookup order: the variable wins, then an absolute XDG data folder, then the
// home's .local/share, and otherwise the run folder.
TEST(PortNames, OneRuleForTheFolderOfEveryProgram) {
    char dir[] = "/tmp/krt-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = dir;
    // A program counts as installed only when its bin folder's parent has share/krt-zara, which is
    // why /opt/bin/krt falls back to the run folder.
    std::filesystem::create_directories(prefix + "/share/krt-zara");
    const std::string installed = prefix + "/bin/krt";
    const std::string built = "/src/build/cli/krt";
    const struct {
        const char* what;
        PortsPlaces places;
        std::string folder;
    } cases[] = {
        {"the variable first", {"/x/ports", installed, "/data", "/home/u", "/run"}, "/x/ports"},
        {"installed: the per-user folder", {"", installed, "/data", "/home/u", "/run"}, "/data/krt-zara/ports"},
        {"installed without XDG_DATA_HOME", {"", installed, "", "/home/u", "/run"}, "/home/u/.local/share/krt-zara/ports"},
        {"a relative XDG_DATA_HOME is ignored", {"", installed, "data", "/home/u", "/run"},
         "/home/u/.local/share/krt-zara/ports"},
        {"a build: its run folder", {"", built, "/data", "/home/u", "/run"}, "/run/ports"},
        {"a bin folder without the package's data", {"", "/opt/bin/krt", "/data", "/home/u", "/run"}, "/run/ports"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortsDirectoryFor(c.places), c.folder) << c.what;
    std::filesystem::remove_all(prefix);
}

TEST(PortNames, AMissingPortNamesTheFolderItWasLookedUpIn) {
    ASSERT_EQ(setenv("KRT_PORTS_DIR", "/nowhere/ports", 1), 0);
    // A ttyS fallback path gets the folder that had no COM5 appended, so the message says where
    // the entry was looked for.
    EXPECT_STREQ(OpenError(ENOENT, 5, "/dev/ttyS4").what(),
                 "Port COM5 does not exist (/dev/ttyS4; no COM5 in /nowhere/ports)");
    // An entry of the folder names it already.
    EXPECT_STREQ(OpenError(ENOENT, 5, "/nowhere/ports/COM5").what(), "Port COM5 does not exist (/nowhere/ports/COM5)");
    // Unset so later tests do not inherit the folder.
    unsetenv("KRT_PORTS_DIR");
}

TEST(PortNames, EntriesOfThePortsFolderElseTtyS) {
    char dir[] = "/tmp/krt-names-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir;
    std::filesystem::create_symlink("/dev/ttyUSB0", folder + "/COM3");
    ASSERT_EQ(setenv("KRT_PORTS_DIR", dir, 1), 0);

    EXPECT_EQ(PortsDirectory(), folder);
    const struct {
        std::string name;
        std::string path;
    } cases[] = {
        {"\\\\.\\COM3", folder + "/COM3"},
        {"COM3", folder + "/COM3"},
        {"\\\\.\\COM12", "/dev/ttyS11"},
        {"com1", "/dev/ttyS0"},
        {"/dev/ttyACM0", "/dev/ttyACM0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DevicePathForName(c.name), c.path) << c.name;
    }
    EXPECT_EQ(DevicePath(3), folder + "/COM3");
    EXPECT_EQ(DevicePath(32), "/dev/ttyS31");

    unsetenv("KRT_PORTS_DIR");
    const std::string fallback = PortsDirectory();
    // Without the variable, the run folder here is the current directory.
    EXPECT_EQ(fallback, std::filesystem::current_path().string() + "/ports");
    std::filesystem::remove_all(folder);
}

} // namespace

namespace krt::serial {
namespace {

// A child that sleeps under a name longer than the kernel's 15-character comm.
struct LongNamedChild {
    pid_t pid = -1;
    LongNamedChild() {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "rotator-daemon-with-a-long-name", "-c", "sleep 30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Right after fork the child still shows the parent's name, so this polls up to 100 times
        // at 10 ms until the exec has taken effect.
        for (int i = 0; i < 100 && ProgramName("/proc/" + std::to_string(pid)) != "rotator-daemon-with-a-long-name"; ++i)
            ::usleep(10000);
    }
    ~LongNamedChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// ProgramName is expected to return the whole name, not one cut to 15 characters.
TEST(PortHolders, NamedWholeAndFoundThroughAUucpLockFile) {
    LongNamedChild child;
    EXPECT_EQ(ProgramName("/proc/" + std::to_string(child.pid)), "rotator-daemon-with-a-long-name");

    char dir[] = "/tmp/krt-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string lockDir = dir;
    const auto writeLock = [&](const std::string& content) {
        // The lock file is named LCK.. plus the device's base name.
        std::ofstream(lockDir + "/LCK..ttyUSB0", std::ios::binary) << content;
    };
    EXPECT_FALSE(UucpLockHolder("/dev/ttyUSB0", lockDir)) << "no lock file";

    char text[16];
    // Ten digits padded with spaces and a newline fit the 16-byte buffer.
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(child.pid));
    writeLock(text); // the usual text form
    auto holder = UucpLockHolder("/dev/ttyUSB0", lockDir);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, child.pid);
    EXPECT_EQ(DescribeHolders({*holder}), "rotator-daemon-with-a-long-name, pid " + std::to_string(child.pid));

    const int binary = child.pid;
    // The binary form is the pid's raw int bytes in native byte order.
    writeLock(std::string(reinterpret_cast<const char*>(&binary), sizeof binary)); // the old binary form
    holder = UucpLockHolder("/dev/ttyUSB0", lockDir);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, child.pid);

    // A lock whose pid is not running counts as no holder.
    writeLock("    999999\n"); // left by a program that is gone
    EXPECT_FALSE(UucpLockHolder("/dev/ttyUSB0", lockDir));
    std::filesystem::remove_all(lockDir);
}

} // namespace
} // namespace krt::serial
