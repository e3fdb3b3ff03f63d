// The real libAVRootloader.so against the real krt-sim on a pseudo-terminal.
#include "TestHost.h"
#include "firmware/BootProtocol.h"
#include "fixtures/SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace krt::firmware::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boot::kOk;
namespace proto = krt::firmware::proto;

// The COM number shared by the host (set in SetUp) and every emulator started by startSim. The
// library and the emulator meet on it only through the ports folder, so both places must use the
// same value.
constexpr int kCom = 3;

// Widens each byte of the path to one char16_t, because the host's file fields are UTF-16. Only
// plain ASCII paths, such as the mkdtemp folders used here, come through unchanged.
std::u16string wide(const fs::path& p)
{
    const std::string s = p.string();
    return {s.begin(), s.end()};
}

class Firmware : public ::testing::Test {
protected:
    // KRT_PORTS_DIR must point at the test's own ports folder before the library is opened. That
    // way the library and the emulator resolve COM3 to the same link.
    void SetUp() override
    {
        char name[] = "/tmp/krt-fw-test-XXXXXX";
        // mkdtemp fills in the X's of the local array in place, and the resulting path is copied
        // into dir_ before the array goes out of scope.
        dir_ = ::mkdtemp(name);
        ::setenv("KRT_PORTS_DIR", (dir_ / "ports").c_str(), 1);
        loader_ = library_.open(&host_);
        host_.loader = loader_;
        host_.com = kCom;
    }
    void TearDown() override
    {
        // The loader is released before the emulator is stopped. The folder is removed last, with
        // an error_code so a failed removal cannot throw during teardown.
        loader_->release();
        sim_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void startSim(std::vector<std::string> args = {})
    {
        // The running emulator is stopped first, so no two processes ever serve the same COM
        // number at once.
        sim_.reset();
        sim_ = std::make_unique<krt::test::SimProcess>(dir_ / "ports", kCom, args);
    }

    // An image of the application with this version, compiled by the library.
    void compileImage(int version)
    {
        const auto hex = dir_ / ("app" + std::to_string(version) + ".hex");
        // The emulator itself writes the hex for this version. The library then compiles that hex
        // into the .acy image that later transfers send.
        ASSERT_EQ(krt::test::runSim({"--make-hex", hex.string(), "--firmware", std::to_string(version)}), 0);
        host_.dataFile = wide(hex);
        host_.imageFile = wide(dir_ / ("app" + std::to_string(version) + ".acy"));
        ASSERT_EQ(loader_->CompileImage(-1, -1), kOk);
        // The records of the compile are cleared, so that later checks on modes, lines and
        // progress codes see only the transfer under test.
        host_.modes.clear();
        host_.lines.clear();
        host_.codes.clear();
    }

    // The controller's answer to "I" 2 at 9600 baud, or nothing when it is silent.
    std::optional<int> identify()
    {
        // A started application listens once its restart is over, as a real part does.
        std::this_thread::sleep_for(5 * proto::kRestartTime);
        // The port is opened directly, outside the library. O_NOCTTY keeps the test from taking
        // the terminal as its controlling terminal. A missing link, as when no emulator runs,
        // yields nullopt.
        const int fd = ::open(sim_->linkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return std::nullopt;
        // A raw line at 9600 baud, so the bytes pass unaltered at the rate the application answers
        // on.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B9600);
        ::tcsetattr(fd, TCSANOW, &t);
        const std::uint8_t frame[] = {'I', 2, 13};
        std::optional<int> version;
        if (::write(fd, frame, sizeof frame) == 3) {
            std::vector<std::uint8_t> got;
            // Bytes are collected until eight have arrived. A silent controller ends the loop
            // after one 500 ms poll, and so does a short reply; either leaves fewer than eight
            // bytes and no version.
            while (got.size() < 8) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 500) <= 0)
                    break;
                std::uint8_t b[8];
                const auto n = ::read(fd, b, sizeof b);
                if (n <= 0)
                    break;
                got.insert(got.end(), b, b + n);
            }
            // The version is big-endian in bytes 3 and 4 of an 'I' 2 reply; for example 0x00, 0x0B
            // gives 11.
            if (got.size() >= 8 && got[0] == 'I' && got[1] == 2)
                version = got[3] << 8 | got[4];
        }
        ::close(fd);
        return version;
    }

    fs::path dir_;
    Library library_;
    TestHost host_{library_};
    boot::IAVRootloader* loader_ = nullptr;
    std::unique_ptr<krt::test::SimProcess> sim_;
};

TEST_F(Firmware, ConnectListsTheDeviceProgramVerifiesAndStartsTheNewVersion)
{
    compileImage(42);
    startSim();
    // Before any transfer, the emulator runs its built-in application, version 11.
    ASSERT_EQ(identify(), 11);

    ASSERT_EQ(loader_->Connect(0), kOk);
    EXPECT_EQ(loader_->Mode(), boot::kModeConnected);
    boot::IBootDevice* d = loader_->Device();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(loader_->Connection(), nullptr);
    EXPECT_EQ(loader_->Connection()->OneWire(), 0);
    EXPECT_EQ(d->Signature(), 0x1E950F);
    EXPECT_EQ(d->FlashSize(), 32768);
    EXPECT_EQ(d->AppFlashSize(), 30720);
    EXPECT_EQ(d->PageSize(), 128);
    EXPECT_EQ(d->EepromSize(), 1024);
    EXPECT_EQ(d->SramSize(), 2048);
    EXPECT_EQ(d->SramStart(), 256);
    EXPECT_EQ(d->CryptoFlags(), 0);
    EXPECT_EQ(d->AppVersion(), 11);
    EXPECT_NE(std::u16string(d->Name()), u"");

    ASSERT_EQ(loader_->ProgramDevice(-1, -1), kOk);
    EXPECT_EQ(loader_->Disconnect(), kOk);
    // The sequence of library modes reported to the host from connect through programming to
    // disconnect, ending at 0 (idle).
    EXPECT_EQ(host_.modes, (std::vector<std::uint8_t>{1, 2, 3, 2, 0}));
    EXPECT_EQ(host_.passwordAsked, 0);
    EXPECT_GT(host_.pumps, 0);
    // Progress codes rise to 100; no line reports an error.
    EXPECT_TRUE(std::is_sorted(host_.codes.begin(), host_.codes.end()));
    EXPECT_EQ(host_.codes.back(), 100);
    EXPECT_TRUE(host_.said("Application started"));

    EXPECT_EQ(identify(), 42);
}

TEST_F(Firmware, FaultsOnTheLineAreRetriedAndTheTransferSucceeds)
{
    compileImage(7);
    // Each case restarts the emulator with one injected fault on the line. The expected line names
    // the page the library had to send again.
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    const Case cases[] = {
        {{"--corrupt-byte", "5"}, "Page 5: damaged on the line; sending it again"},
        {{"--drop-byte", "100"}, "Page 100: damaged on the line; sending it again"},
        {{"--drop-byte", "239"}, "Page 239: no acknowledgement; sending it again"},  // the last page: nothing follows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        host_.lines.clear();
        startSim(c.args);
        EXPECT_EQ(loader_->ProgramDevice(-1, -1), kOk);
        EXPECT_EQ(loader_->Disconnect(), kOk);
        EXPECT_TRUE(host_.said(c.line));
        EXPECT_EQ(identify(), 7);
    }
}

TEST_F(Firmware, APowerLossLeavesTheBootloaderInChargeAndTheNextTransferRecovers)
{
    compileImage(5);
    const auto state = (dir_ / "state").string();
    // The emulator is made to die partway through the transfer. The state file keeps its flash, so
    // the next start sees what was really written.
    startSim({"--state", state, "--die-after", "20"});
    EXPECT_NE(loader_->ProgramDevice(-1, -1), kOk);
    EXPECT_EQ(loader_->Mode(), boot::kModeIdle);  // the link is gone
    // The emulator's exit status when it dies on purpose.
    EXPECT_EQ(sim_->stop(), 3);
    EXPECT_TRUE(host_.said("connection to the controller is lost"));

    startSim({"--state", state});
    EXPECT_EQ(identify(), std::nullopt);  // no verified application: the bootloader stays
    ASSERT_EQ(loader_->Connect(0), kOk);
    EXPECT_EQ(loader_->Device()->AppValid(), 0);
    EXPECT_EQ(loader_->Disconnect(), kOk);  // refuses to start the broken application
    EXPECT_TRUE(host_.said("stays in its bootloader"));
    EXPECT_EQ(identify(), std::nullopt);

    ASSERT_EQ(loader_->ProgramDevice(-1, -1), kOk);
    EXPECT_EQ(loader_->Disconnect(), kOk);
    EXPECT_EQ(identify(), 5);
    // The verified flash survives a restart.
    startSim({"--state", state});
    EXPECT_EQ(identify(), 5);
}

TEST_F(Firmware, AnApplicationDeafToTheSignTextIsUpdatedThroughAPowerCycleWhileConnecting)
{
    const std::string powerCycle = "no bootloader answered; switch the controller off and on while this runs";
    compileImage(21);
    startSim({"--deaf-app"});
    ASSERT_EQ(identify(), 11);  // it runs, but no sign text restarts it
    bool cycled = false;
    // onPump runs on each pump of Connect. When the library asks for a power cycle, SIGUSR1 makes
    // the emulator switch off and on once, and the cycled flag keeps this from repeating.
    host_.onPump = [&] {
        if (!cycled && host_.said(powerCycle)) {
            cycled = true;
            ASSERT_EQ(::kill(sim_->pid(), SIGUSR1), 0);  // the user switches it off and on
        }
    };
    ASSERT_EQ(loader_->Connect(0), kOk) << ::testing::PrintToString(host_.lines);
    host_.onPump = nullptr;
    EXPECT_TRUE(cycled);
    // An error-coded line: the kind the window logs and krt prints without --verbose.
    const auto at = std::find(host_.lines.begin(), host_.lines.end(), powerCycle) - host_.lines.begin();
    ASSERT_LT(at, static_cast<long>(host_.lines.size()));
    EXPECT_EQ(host_.codes[static_cast<std::size_t>(at)], boot::kOutputError);
    EXPECT_EQ(loader_->Device()->AppVersion(), 11);
    ASSERT_EQ(loader_->ProgramDevice(-1, -1), kOk) << ::testing::PrintToString(host_.lines);
    EXPECT_EQ(loader_->Disconnect(), kOk);
    EXPECT_EQ(identify(), 21);
}

TEST_F(Firmware, APowerLossBetweenClearingTheMarkAndTheFirstPageLeavesTheOldApplicationWholeButUnverified)
{
    compileImage(8);
    const auto state = (dir_ / "state").string();
    // The emulator dies right after clearing the application's valid mark, before any page is
    // written.
    startSim({"--state", state, "--die-at-unmark"});
    EXPECT_NE(loader_->ProgramDevice(-1, -1), kOk);
    EXPECT_EQ(sim_->stop(), 3);
    ASSERT_FALSE(host_.lines.empty());
    EXPECT_EQ(host_.lines.back(), "The controller now waits in its bootloader and needs a firmware update");

    startSim({"--state", state});
    EXPECT_EQ(identify(), std::nullopt);  // the mark is gone: the bootloader stays
    // Nothing of the old application was touched: it verifies as it is.
    compileImage(11);
    ASSERT_EQ(loader_->VerifyDevice(-1, -1), kOk) << ::testing::PrintToString(host_.lines);
    compileImage(8);
    ASSERT_EQ(loader_->ProgramDevice(-1, -1), kOk) << ::testing::PrintToString(host_.lines);
    EXPECT_EQ(loader_->Disconnect(), kOk);
    EXPECT_EQ(identify(), 8);
}

TEST_F(Firmware, AnImageThatDoesNotFitIsRefusedBeforeAnythingIsWritten)
{
    compileImage(9);
    // One case shrinks the application area and the other doubles the page size. Either way the
    // version-9 image cannot be placed.
    for (const auto& args : {std::vector<std::string>{"--app-flash", "16384"},
                             std::vector<std::string>{"--page-size", "256"}}) {
        startSim(args);
        host_.lines.clear();
        EXPECT_EQ(loader_->ProgramDevice(-1, -1), boot::kRefused);
        EXPECT_TRUE(host_.said("does not fit the device")) << args[0];
        EXPECT_EQ(loader_->Disconnect(), kOk);
        EXPECT_EQ(identify(), 11) << args[0];  // the old application is whole and runs again
    }
}

TEST_F(Firmware, DisconnectFromInsideAPumpStopsTheTransferSafely)
{
    compileImage(3);
    startSim();
    int pagesSeen = 0;
    // After the first "Written" line, the pump closes the link as the window would. On every pump,
    // a nested ProgramDevice call must be turned away as busy.
    host_.onPump = [&] {
        if (host_.said("Written") && ++pagesSeen == 1) {
            EXPECT_EQ(loader_->Disconnect(), kOk);  // the window's close request
        }
        EXPECT_EQ(loader_->ProgramDevice(-1, -1), boot::kBusy);
    };
    // The interrupted outer transfer reports that it was stopped, not that it failed.
    EXPECT_EQ(loader_->ProgramDevice(-1, -1), boot::kStopped);
    host_.onPump = nullptr;
    EXPECT_EQ(loader_->Mode(), boot::kModeIdle);
    EXPECT_EQ(loader_->Connection(), nullptr);
    EXPECT_EQ(identify(), std::nullopt);  // half written: stays in the bootloader
    ASSERT_EQ(loader_->ProgramDevice(-1, -1), kOk);
    EXPECT_EQ(loader_->Disconnect(), kOk);
    EXPECT_EQ(identify(), 3);
}

TEST_F(Firmware, APortThatCannotBeOpenedIsReportedAndNothingHangs)
{
    // No emulator: COM3 names no device.
    EXPECT_EQ(loader_->Connect(0), boot::kNotConnected);
    EXPECT_EQ(loader_->Mode(), boot::kModeIdle);
    // Told once, with the reason: the host's SetLine on the closed port does not replace it.
    ASSERT_EQ(std::count(host_.codes.begin(), host_.codes.end(), boot::kOutputError), 1);
    EXPECT_TRUE(host_.said("does not exist"));
    EXPECT_FALSE(host_.said("not open"));
    // The port is held by another program.
    startSim();
    const int holder = ::open(sim_->linkPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // Another program takes an exclusive flock on the emulator's link, so the library's own open
    // must report the port as in use.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(loader_->Connect(0), boot::kNotConnected);
    EXPECT_TRUE(host_.said("in use"));
    ::close(holder);
}

}  // namespace
}  // namespace krt::firmware::test
