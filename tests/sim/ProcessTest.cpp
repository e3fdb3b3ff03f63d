// krt-sim as a process: link, pseudo-terminal, signals, state file.
#include "fixtures/SimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The identify frame: letter, number 2 and a carriage return (13). kIdentifyReply is the
// eight-byte answer the tests expect. Its bytes 3 and 4 form the 16-bit number 0 * 256 + 11 = 11,
// the firmware number the command line defaults to.
const Bytes kIdentify = {'I', 2, 13};
const Bytes kIdentifyReply = {'I', 2, 0, 0, 11, 0, 0, 13};

// Makes a directory with a unique name under /tmp for one test, and deletes it with all its
// contents when the test ends.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array and not a string literal.
        char name[] = "/tmp/krt-sim-test-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload reports failures without throwing, so the destructor cannot
        // throw during stack unwinding.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The tool's side of the line: the linked device, raw, at a given rate.
class Port {
public:
    // O_NONBLOCK keeps read() from blocking, because poll() in read() does the waiting. O_NOCTTY
    // stops the pseudo-terminal from becoming the test's controlling terminal.
    Port(const fs::path& device, speed_t speed) : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (fd_ >= 0)
            setSpeed(speed);
    }
    ~Port()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }
    // cfmakeraw turns off line editing, echo and CR/LF translation, so every byte passes through
    // as sent. cfsetspeed sets the input and output rate together. The return codes are not
    // checked here.
    void setSpeed(speed_t speed)
    {
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, speed);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    // An ASSERT inside a helper returns only from this method: a short write marks the test
    // failed, but the test body keeps running.
    void write(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads until `count` bytes have come or `timeout` has passed.
    Bytes read(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        Bytes got;
        const auto deadline = Clock::now() + timeout;
        // The time left is recomputed on every pass, so several partial reads together stay within
        // `timeout`. The loop stops on timeout or a poll error and then returns fewer than `count`
        // bytes, which is empty if nothing came.
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buffer[64];
            // Reads at most the bytes still missing, so anything beyond `count` stays in the port
            // for the next call.
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            // A read that returns 0 or -1 (for example EAGAIN on the non-blocking fd) adds
            // nothing, and the loop polls again.
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

private:
    int fd_;
};

// Sets each of two rates on the slave and checks that the master's termios reports it for both
// directions. Using two rates means a default value cannot pass by chance.
TEST(PseudoTerminal, MasterSeesTheRateSetOnTheSlave)
{
    // The emulator relies on this to know the tool's rate.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (speed_t speed : {B4800, B9600}) {
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfsetspeed(&tio, speed);
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &tio), 0);
        termios seen{};
        ASSERT_EQ(::tcgetattr(master, &seen), 0);
        EXPECT_EQ(::cfgetospeed(&seen), speed);
        EXPECT_EQ(::cfgetispeed(&seen), speed);
    }
    ::close(slave);
    ::close(master);
}

// The link directory is two levels that do not yet exist. The link is named COM plus the number
// and points at the pty device. After a clean stop (status 0) symlink_status checks the link
// itself, so even a dangling link would fail the test.
TEST(SimProcess, LinksServesAndRemovesItsLinkOnSigterm)
{
    TempDir dir;
    const fs::path ports = dir.path() / "new" / "ports";  // created by the emulator
    test::SimProcess sim(ports, 7);
    ASSERT_TRUE(fs::is_symlink(sim.linkPath()));
    EXPECT_EQ(sim.linkPath(), ports / "COM7");
    EXPECT_EQ(fs::read_symlink(sim.linkPath()), sim.devicePath());

    Port port(sim.linkPath(), B9600);
    ASSERT_TRUE(port.isOpen());
    port.write(kIdentify);
    EXPECT_EQ(port.read(8), kIdentifyReply);

    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sim.linkPath())));
}

// The signal is sent directly, and the process removes its link on its own time, so the test polls
// for up to 10 s. stop() must still report exit status 0 afterwards.
TEST(SimProcess, SigintAlsoStopsItCleanly)
{
    TempDir dir;
    test::SimProcess sim(dir.path(), 5);
    ASSERT_EQ(::kill(sim.pid(), SIGINT), 0);
    const auto deadline = Clock::now() + 10s;
    while (fs::exists(fs::symlink_status(sim.linkPath())) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sim.linkPath())));
    EXPECT_EQ(sim.stop(), 0);
}

// The sim listens at 4800 and the port starts at 9600. No byte may come back within 300 ms. After
// switching the port to 4800, the same frame is answered in full.
TEST(SimProcess, AnswersOnlyAtItsHostBaud)
{
    TempDir dir;
    test::SimProcess sim(dir.path(), 2, {"--baud", "4800"});
    Port port(sim.linkPath(), B9600);
    port.write(kIdentify);
    EXPECT_TRUE(port.read(1, 300ms).empty());
    port.setSpeed(B4800);
    port.write(kIdentify);
    EXPECT_EQ(port.read(8), kIdentifyReply);
}

// The sim holds its reply for 200 ms, and the port changes rate before the reply starts. The test
// asserts that exactly four bytes arrive, and that they differ from the reply's first four bytes.
TEST(SimProcess, ReplyToAListenerAtAnotherRateArrivesAsGarbage)
{
    TempDir dir;
    test::SimProcess sim(dir.path(), 2, {"--delay", "200"});
    Port port(sim.linkPath(), B9600);
    port.write(kIdentify);
    // A port changes its rate only after the frame has left at the old one
    // (3 ms here); the emulator then has the frame before the change.
    std::this_thread::sleep_for(50ms);
    port.setSpeed(B4800);  // before the delayed reply starts
    const Bytes heard = port.read(8, 1500ms);
    EXPECT_EQ(heard.size(), 4u);
    EXPECT_NE(heard, Bytes(kIdentifyReply.begin(), kIdentifyReply.begin() + 4));
}

// A link left pointing at a pts device that does not exist is replaced by one to the live device.
TEST(SimProcess, ReplacesAStaleLink)
{
    TempDir dir;
    fs::create_symlink("/dev/pts/nonexistent", dir.path() / "COM4");
    test::SimProcess sim(dir.path(), 4);
    EXPECT_EQ(fs::read_symlink(dir.path() / "COM4"), sim.devicePath());
}

// A regular file where the link should go makes the sim exit with status 1, and the file stays a
// regular file.
TEST(SimProcess, LeavesAnEntryThatIsNotALinkAlone)
{
    TempDir dir;
    { std::ofstream(dir.path() / "COM4") << "keep"; }
    EXPECT_EQ(test::runSim({"--ports-dir", dir.path().string(), "--com", "4"}), 1);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "COM4"));
}

// With --wire, the time from write to the full reply covers 3 frame bytes and 8 reply bytes: 110
// bits / 9600 ≈ 11.5 ms, so 11 ms is a safe lower bound.
TEST(SimProcess, WireTimingTakesAtLeastTheLineTime)
{
    TempDir dir;
    test::SimProcess sim(dir.path(), 3, {"--wire"});
    Port port(sim.linkPath(), B9600);
    const auto start = Clock::now();
    port.write(kIdentify);
    EXPECT_EQ(port.read(8), kIdentifyReply);
    // 11 bytes of 10 bits at 9600 baud: only a lower bound is asserted.
    EXPECT_GE(Clock::now() - start, 11ms);
}

// Bad lines: no options, no ports directory, an unknown option, and a COM number outside the
// accepted range. Each must exit 2, and the empty directory shows that no link is made before the
// options are checked.
TEST(SimProcess, BadOptionsExitWithTwo)
{
    TempDir dir;
    const std::string d = dir.path().string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--com", "3"}, {"--ports-dir", d, "--com", "3", "--bogus"}, {"--ports-dir", d, "--com", "99"}})
        EXPECT_EQ(test::runSim(args), 2);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SimProcess, StateFileKeepsTheConfigurationAcrossARestart)
{
    TempDir dir;
    const fs::path state = dir.path() / "state.txt";
    // 0x03 * 256 + 0x09 = 777, sent with mode 2.
    const Bytes write = {'Q', 4, 2, 0x03, 0x09, 13};           // delay 777
    const Bytes writePoint = {'Y', 16, 2, 0, 5, 0x12, 0x34, 13};  // table 16, entry 5
    {
        test::SimProcess sim(dir.path(), 1, {"--state", state.string()});
        Port port(sim.linkPath(), B9600);
        port.write(write);
        // The reply echoes number, mode and value, padded with two zero bytes to eight bytes. The
        // point write's reply below is checked for length only.
        EXPECT_EQ(port.read(8), (Bytes{'Q', 4, 2, 0x03, 0x09, 0, 0, 13}));
        port.write(writePoint);
        EXPECT_EQ(port.read(8).size(), 8u);
        EXPECT_EQ(sim.stop(), 0);
    }
    // The state file must exist before the second process starts. The reads below use mode 0 and
    // must return the values the first process wrote.
    ASSERT_TRUE(fs::exists(state));
    test::SimProcess sim(dir.path(), 1, {"--state", state.string()});
    Port port(sim.linkPath(), B9600);
    port.write({'Q', 4, 0, 0, 0, 13});
    EXPECT_EQ(port.read(8), (Bytes{'Q', 4, 0, 0x03, 0x09, 0, 0, 13}));
    port.write({'Y', 16, 0, 0, 5, 0, 0, 13});
    EXPECT_EQ(port.read(8), (Bytes{'Y', 16, 0, 0, 5, 0x12, 0x34, 13}));
}

// An unparsable state file makes the sim exit with status 1 before any link is created.
TEST(SimProcess, RefusesAStateFileItCannotRead)
{
    TempDir dir;
    const fs::path state = dir.path() / "state.txt";
    { std::ofstream(state) << "something else\n"; }
    EXPECT_EQ(test::runSim({"--ports-dir", dir.path().string(), "--com", "1", "--state", state.string()}), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "COM1")));
}

// --make-hex says what it wrote and what the file is for.
TEST(SimProcess, MakeHexSaysWhatItWroteAndWhatComesNext)
{
    TempDir dir;
    const std::string hex = (dir.path() / "app12.hex").string();
    // KRT_SIM_PATH is the sim executable's path. popen runs the command through the shell, and the
    // loop collects its standard output line by line.
    const std::string command = std::string(KRT_SIM_PATH) + " --make-hex " + hex + " --firmware 12";
    std::FILE* sim = ::popen(command.c_str(), "r");
    ASSERT_NE(sim, nullptr);
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, sim))
        said += buffer;
    // pclose returns the wait status, and 0 means the command exited normally with status 0.
    EXPECT_EQ(::pclose(sim), 0);
    // The expected text is exact. It names the hex file, and the suggested image name is the hex
    // path with its extension replaced by .acy, in the same directory.
    EXPECT_EQ(said, "krt-sim: wrote " + hex +
                        ", the Intel HEX file of a test application with firmware version number 12 (30720 bytes of "
                        "application flash); make an image of it for an update with: krt compile " + hex + " " +
                        (dir.path() / "app12.acy").string() + "\n");
    EXPECT_GT(fs::file_size(hex), 0u);
}

}  // namespace
}  // namespace krt::sim
