// A controller behind Debian's ser2net: the port's entry is a link to an
// rfc2217:// (or tcp://) address, and everything the window does goes through
// the server, rate changes included.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "LinkLoop.h"
#include "fixtures/DelayProxy.h"
#include "fixtures/Ser2net.h"
#include "fixtures/SimProcess.h"
#include "sim/StateFile.h"

namespace krt::protocol::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int Com = 5;
constexpr int Points = 4;

sim::ControllerState Emulated() {
    sim::ControllerState s;
    const int parameters[] = {2, 9600, 2, 3, 4500, 1, 3, -180, 170, 11, 9};
    for (int i = 0; i < 11; ++i)
        s.parameters[i] = static_cast<std::uint16_t>(parameters[i] & 0xFFFF);
    const int items[] = {1, 55, 210, 810, 30, 400, Points};
    for (int i = 0; i < 7; ++i)
        s.items[i] = static_cast<std::uint16_t>(items[i]);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < sim::ControllerState::kPointsPerTable; ++i)
            s.tables[t][i] = static_cast<std::uint16_t>(30000 + t * 1000 + i * 3);
    return s;
}

class NetworkPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krt::test::HaveSer2net())
            GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
        dir_ = fs::temp_directory_path() / ("krt-net-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "sim");
        ::setenv("KRT_PORTS_DIR", dir_.c_str(), 1);
        std::ofstream(dir_ / "state.txt") << sim::formatState(Emulated());
        sim_ = std::make_unique<krt::test::SimProcess>(dir_ / "sim", 1,
                                                       std::vector<std::string>{"--state", (dir_ / "state.txt").string()});
    }
    void TearDown() override {
        rig_.reset();
        server_.reset();
        sim_.reset();
        ::unsetenv("KRT_PORTS_DIR");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // COM5 of the ports folder stands for the server's address.
    void Serve() { server_ = krt::test::ServeAsPort(sim_->devicePath(), dir_, Com); }

    void ReadWhole() {
        rig_ = std::make_unique<LinkOverSerial>(Com);
        rig_->link.OpenAndIdentify();
        ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 15s));
    }

    sim::ControllerState Stored() {
        return *sim::loadStateFile(dir_ / "state.txt").state;
    }

    fs::path dir_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<krt::test::Ser2net> server_;
    std::unique_ptr<LinkOverSerial> rig_;
};

TEST_F(NetworkPort, IdentifyFallsBackTo9600ThroughTheServerAndReadsEverything) {
    Serve();
    ReadWhole();
    // The 4800 attempt went unanswered: the server really ran the line at 4800.
    EXPECT_EQ(rig_->log.Count("Timeout 2"), 1);
    EXPECT_EQ(rig_->port.Baud(), 9600);
    EXPECT_TRUE(rig_->dialogs.errors.empty());
    EXPECT_TRUE(rig_->loop.errors.empty());
    const auto& c = rig_->link.Config;
    EXPECT_EQ(c.Delay, 4500);
    EXPECT_EQ(c.AntennaOffset, -180);
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= Points; ++i)
            EXPECT_EQ(c.PointTable[t][i], 30000 + t * 1000 + (i - 1) * 3) << t << "/" << i;
}

// Each read and each discard of waiting replies once closed the connection
// and made a new one: ser2net reopened the device each time, and another
// client could take the server in the gap.
TEST_F(NetworkPort, StartUpAReadAndDefaultsKeepOneConnection) {
    server_ = std::make_unique<krt::test::Ser2net>(sim_->devicePath());
    krt::test::DelayProxy counter(server_->port(), 0ms);
    ASSERT_EQ(::symlink(counter.address().c_str(), (dir_ / ("COM" + std::to_string(Com))).c_str()), 0);
    ReadWhole(); // the identify at 4800, again at 9600, and the read
    rig_->log.lines.clear();
    rig_->link.RequestRead();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 15s));
    rig_->log.lines.clear();
    rig_->link.RestoreDefaults();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->link.ReadComplete; }, 15s));
    EXPECT_EQ(Stored().parameters[4], 300) << "the factory delay";
    EXPECT_EQ(rig_->link.Config.Delay, 300);
    EXPECT_TRUE(rig_->dialogs.errors.empty()) << rig_->dialogs.errors.front();
    EXPECT_EQ(counter.connections(), 1);
}

TEST_F(NetworkPort, ALiveEditAndAChainedWriteReachTheController) {
    Serve();
    ReadWhole();
    rig_->link.ParameterChanged(4, 1234); // the delay entry
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return Stored().parameters[4] == 1234; }, 5s));

    config::DeviceConfig loaded = rig_->link.Config;
    loaded.AntennaOffset = 25;
    loaded.Tolerance = 7;
    for (int i = 1; i <= Points; ++i)
        loaded.PointTable[2][i] = 0xFF00 + i; // 0xFF bytes must be doubled on the way
    rig_->link.LoadConfiguration(loaded);
    ASSERT_TRUE(rig_->loop.RunUntil(
        [&] {
            const auto s = Stored();
            return s.parameters[7] == 25 && s.parameters[10] == 7 && s.tables[2][Points - 1] == 0xFF00 + Points;
        },
        15s));
    const auto s = Stored();
    for (int i = 0; i < Points; ++i)
        EXPECT_EQ(s.tables[2][i], 0xFF00 + i + 1) << i;
    EXPECT_EQ(s.parameters[4], 1234);
    EXPECT_TRUE(rig_->dialogs.errors.empty());
}

TEST_F(NetworkPort, ADroppedConnectionIsReportedOnceAndTheServerIsUsableWhenItIsBack) {
    Serve();
    rig_ = std::make_unique<LinkOverSerial>(Com);
    std::vector<std::string> reports;
    rig_->port.OnDeviceError = [&](serial::SerialPort&, const serial::SerialError& e) { reports.push_back(e.what()); };
    rig_->link.OpenAndIdentify();
    const auto answers = [&] {
        return std::count_if(rig_->log.lines.begin(), rig_->log.lines.end(),
                             [](const std::string& l) { return l.rfind("RXD ", 0) == 0; });
    };
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return answers() >= 6; }, 10s)); // mid-read
    server_->stop();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return !reports.empty(); }, 5s));
    rig_->loop.RunFor(300ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("COM5 (rfc2217://127.0.0.1:"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("the connection was lost"), std::string::npos) << reports[0];

    // Back as after an unplug: close, the server returns, open again.
    rig_->port.SetOpen(false);
    server_->start();
    rig_->log.lines.clear();
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 15s));
    EXPECT_EQ(rig_->link.Config.Delay, 4500);
}

TEST_F(NetworkPort, EachWayOfNotReachingTheServerGivesItsOwnMessage) {
    serial::SerialPort port;
    const auto openMessage = [&](const std::string& target) -> std::string {
        fs::remove(dir_ / "COM9");
        fs::create_symlink(target, dir_ / "COM9");
        port.SetComNumber(9);
        try {
            port.SetOpen(true);
        } catch (const serial::SerialError& e) {
            return e.what();
        }
        port.SetOpen(false);
        return "opened";
    };
    // A free port nobody listens on.
    server_ = std::make_unique<krt::test::Ser2net>(sim_->devicePath(), false);
    const int listening = server_->port();
    server_.reset();
    EXPECT_NE(openMessage("rfc2217://127.0.0.1:" + std::to_string(listening)).find("the connection was refused"),
              std::string::npos);
    EXPECT_NE(openMessage("rfc2217://no-such-host.invalid:7000").find("cannot find the host no-such-host.invalid"),
              std::string::npos);

    // A raw server does not take part in telnet: the line cannot be set up.
    server_ = std::make_unique<krt::test::Ser2net>(sim_->devicePath(), false);
    const std::string rawAddress = server_->address();
    EXPECT_NE(openMessage("rfc2217" + rawAddress.substr(3)).find("did not set the line up"), std::string::npos);
    // ... but serves as tcp://, where the rate cannot change.
    EXPECT_EQ(openMessage(rawAddress), "opened");
    port.SetOpen(true);
    try {
        port.SetBaud(port.Baud() == 4800 ? 9600 : 4800);
        ADD_FAILURE() << "a raw stream took a rate change";
    } catch (const serial::SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("raw stream and cannot change the line rate"), std::string::npos)
            << e.what();
    }
    port.SetOpen(false);

    // A second client of a served port is told the port is taken.
    server_ = std::make_unique<krt::test::Ser2net>(sim_->devicePath(), true);
    serial::SerialPort first;
    fs::create_symlink(server_->address(), dir_ / "COM8");
    first.SetComNumber(8);
    first.SetOpen(true);
    const std::string second = openMessage(server_->address());
    EXPECT_NE(second.find("in use by another client"), std::string::npos) << second;

    // ... unless the other client lets go soon: a server over a slow path
    // hears late that this tool's own last connection ended.
    std::thread letGo([&] {
        std::this_thread::sleep_for(300ms);
        first.SetOpen(false);
    });
    const std::string after = openMessage(server_->address());
    letGo.join();
    EXPECT_EQ(after, "opened");
}

TEST_F(NetworkPort, TheLineSetUpMeasuresThePathsRoundTrip) {
    server_ = std::make_unique<krt::test::Ser2net>(sim_->devicePath(), true);
    krt::test::DelayProxy path(server_->port(), 40ms);
    fs::create_symlink(path.address(), dir_ / "COM8");
    serial::SerialPort port;
    port.SetComNumber(8);
    port.SetOpen(true);
    // 40 ms each way and the server's own turn.
    EXPECT_GE(port.RoundTripMs(), 80);
    EXPECT_LT(port.RoundTripMs(), 400);
    port.SetOpen(false);
    EXPECT_EQ(port.RoundTripMs(), 0);
}

} // namespace
} // namespace krt::protocol::test
