// The link over the real SerialPort against a krt-sim process on a pseudo-terminal.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "LinkLoop.h"
#include "fixtures/SimProcess.h"
#include "config/WireEncoding.h"
#include "sim/ControllerState.h"

namespace krt::protocol::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// COM7 is the port the link opens and the one its no-reply message names.
constexpr int Com = 7;
// The point count the emulator reports as item 6; table entries past it must read as zero.
constexpr int Points = 5;

// A configuration unlike the factory one, so that every field is seen to travel.
sim::ControllerState EmulatorState(int hostBaud) {
    sim::ControllerState s;
    // The eleven settings in the order ExpectConfigEquals checks them, negative ones such as -180
    // stored as 16-bit two's complement; slots 11 to 21 get 111 to 121.
    const int parameters[] = {2, hostBaud, 2, 3, 4500, 1, 3, -180, 170, 11, 9};
    for (int i = 0; i < 22; ++i)
        s.parameters[i] = static_cast<std::uint16_t>(i < 11 ? parameters[i] & 0xFFFF : 100 + i);
    // items[1] to items[6] are calibration items 1 to 6, the sixth being the point count.
    const int items[] = {1, 55, 210, 810, 30, 400, Points, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 14; ++i)
        s.items[i] = static_cast<std::uint16_t>(items[i]);
    // Values from 40000 up lie beyond the signed 16-bit range, so they show that points travel
    // unsigned; each value differs, table 2 index 3 being 42021.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < sim::ControllerState::kPointsPerTable; ++i)
            s.tables[t][i] = static_cast<std::uint16_t>(40000 + t * 1000 + i * 7);
    return s;
}

class LinkAgainstSim : public ::testing::Test {
protected:
    // One folder per process and test; KRT_PORTS_DIR names it while the test runs.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("krt-e2e-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ::setenv("KRT_PORTS_DIR", dir_.c_str(), 1);
    }
    // The link goes before the emulator, the reverse of the order Start makes them; a folder that
    // cannot be removed is not an error.
    void TearDown() override {
        rig_.reset();
        sim_.reset();
        ::unsetenv("KRT_PORTS_DIR");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts the emulator with `state` and the extra options, and the link on its port.
    void Start(const sim::ControllerState& state, std::vector<std::string> options = {}) {
        // The state reaches the emulator through the file given with --state, after any options of
        // the caller.
        const fs::path stateFile = dir_ / "state.txt";
        std::ofstream(stateFile) << sim::formatState(state);
        options.insert(options.end(), {"--state", stateFile.string()});
        sim_ = std::make_unique<krt::test::SimProcess>(dir_, Com, options);
        rig_ = std::make_unique<LinkOverSerial>(Com);
    }

    // Byte settings are compared by their low byte, signed ones through DecodeSigned of both
    // bytes, and the host baud both as text and as list index, -2 standing for a rate off the
    // list; parameters 8 and 9 are the clockwise and counter-clockwise end stops.
    void ExpectConfigEquals(const sim::ControllerState& s) {
        const auto& c = rig_->link.Config;
        auto low = [](std::uint16_t v) { return v & 0xFF; };
        EXPECT_EQ(c.Protocol, low(s.parameters[0]));
        EXPECT_EQ(c.BaudText, std::to_string(s.parameters[1]));
        EXPECT_EQ(c.HostBaud, config::HostBaudIndexForRate(s.parameters[1]).value_or(-2));
        EXPECT_EQ(c.SpeedFunction, low(s.parameters[2]));
        EXPECT_EQ(c.LowSpeed, low(s.parameters[3]));
        EXPECT_EQ(c.Delay, s.parameters[4]);
        EXPECT_EQ(c.HighSpeed, low(s.parameters[5]));
        EXPECT_EQ(c.SpeedAngle, low(s.parameters[6]));
        EXPECT_EQ(c.AntennaOffset, config::DecodeSigned(s.parameters[7] >> 8, s.parameters[7]));
        EXPECT_EQ(c.EndStopCW, config::DecodeSigned(s.parameters[8] >> 8, s.parameters[8]));
        EXPECT_EQ(c.EndStopCCW, config::DecodeSigned(s.parameters[9] >> 8, s.parameters[9]));
        EXPECT_EQ(c.Tolerance, s.parameters[10]);
        for (int item = 1; item <= 6; ++item)
            EXPECT_EQ(*config::CalibrationItemText(c, item), std::to_string(s.items[item])) << item;
        for (int t = 0; t < 4; ++t)
            for (int i = 1; i <= config::MaxPoints; ++i)
                EXPECT_EQ(c.PointTable[t][i], i <= Points ? s.tables[t][i - 1] : 0) << t << "/" << i;
    }

    // No error dialog or loop error, no Timeout 1 in the log, and both timers stopped.
    void ExpectCleanRead() {
        EXPECT_TRUE(rig_->dialogs.errors.empty());
        EXPECT_TRUE(rig_->loop.errors.empty());
        EXPECT_EQ(rig_->log.Count("Timeout 1"), 0);
        EXPECT_FALSE(rig_->replyTimer.Running());
        EXPECT_FALSE(rig_->identifyTimer.Running());
    }

    fs::path dir_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<LinkOverSerial> rig_;
};

TEST_F(LinkAgainstSim, AnEmulatorAt9600IsFoundAfterThe4800AttemptAndReadWhole) {
    const auto state = EmulatorState(9600);
    Start(state);
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 10s));
    // One Timeout 2: the attempt at 4800 got no reply before 9600 was tried.
    EXPECT_EQ(rig_->log.Count("Timeout 2"), 1);
    EXPECT_EQ(rig_->port.Baud(), 9600);
    EXPECT_EQ(rig_->link.Config.FirmwareText, "1.1");
    EXPECT_TRUE(rig_->link.Identified);
    ExpectConfigEquals(state);
    ExpectCleanRead();
}

TEST_F(LinkAgainstSim, AnEmulatorAt4800IsFoundAtOnce) {
    const auto state = EmulatorState(4800);
    // --firmware 5 makes the emulator report a single digit, shown as 5 and a point.
    Start(state, {"--firmware", "5"});
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 10s));
    EXPECT_EQ(rig_->log.Count("Timeout 2"), 0);
    EXPECT_EQ(rig_->port.Baud(), 4800);
    EXPECT_EQ(rig_->link.Config.FirmwareText, "5.");
    ExpectConfigEquals(state);
    ExpectCleanRead();
}

TEST_F(LinkAgainstSim, ASilentEmulatorGivesTheNoControllerPath) {
    Start(EmulatorState(9600), {"--silent"});
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return !rig_->dialogs.errors.empty(); }, 5s));
    // The extra half second lets any late step run before the checks.
    rig_->loop.RunFor(500ms);
    EXPECT_EQ(rig_->log.Count("Timeout 2"), 2);
    EXPECT_EQ(rig_->port.Baud(), 9600);
    // After both rates fail, the port stays open at the last one tried.
    EXPECT_TRUE(rig_->port.Open());
    EXPECT_EQ(rig_->view.groupsVisible, (std::vector<bool>{true}));
    EXPECT_EQ(rig_->dialogs.errors, (std::vector<std::string>{"No reply on COM7: !"}));
    EXPECT_FALSE(rig_->link.Identified);
}

TEST_F(LinkAgainstSim, SplitRepliesAreStillRead) {
    const auto state = EmulatorState(9600);
    // --split delivers replies in pieces, given twice the usual time.
    Start(state, {"--split"});
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 20s));
    ExpectConfigEquals(state);
    ExpectCleanRead();
}

TEST_F(LinkAgainstSim, RepliesBehindTwoStrayBytesAreStillRead) {
    const auto state = EmulatorState(9600);
    // --stray 2 puts two extra bytes before replies, which the read must pass over.
    Start(state, {"--stray", "2"});
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 10s));
    ExpectConfigEquals(state);
    ExpectCleanRead();
}

TEST_F(LinkAgainstSim, AfterAHostBaudChangeTheControllerIsFoundAtItsNewRate) {
    auto state = EmulatorState(4800);
    Start(state);
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 10s));
    ASSERT_EQ(rig_->link.Config.BaudText, "4800");

    // Cleared so the first line afterwards is the change of rate.
    rig_->log.lines.clear();
    rig_->link.ChangeBaud(9600);
    EXPECT_EQ(rig_->port.Baud(), 9600);
    rig_->loop.RunFor(300ms); // the acknowledgement, sent at the old rate, is only logged
    // Identifying again times out once before finding the controller at 9600.
    rig_->link.OpenAndIdentify();
    ASSERT_TRUE(rig_->loop.RunUntil([&] { return rig_->ReadFinished(Points); }, 10s));
    EXPECT_EQ(rig_->log.lines.at(0), "Change to 9600");
    EXPECT_EQ(rig_->log.Count("Timeout 2"), 1);
    EXPECT_EQ(rig_->port.Baud(), 9600);
    // The stored rate is the only setting that changed.
    state.parameters[1] = 9600;
    ExpectConfigEquals(state);
    ExpectCleanRead();
}

} // namespace
} // namespace krt::protocol::test
