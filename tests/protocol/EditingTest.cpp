/*
 * Checks what Link sends when the user edits a setting. ParameterChanged stores the value in
 * Config and sends one 6-byte frame, and for parameters 0 and 2 it starts the reply timer.
 * HostBaudChanged and RestoreDefaults send the baud frame (parameter 1, 0x2580 = 9600), pause, and
 * then identify. LoadConfiguration changes the baud, pauses, writes the protocol and starts the
 * chained write. The pause's during hook queues bytes that arrive within the pause, so tests can
 * check that such replies are discarded.
 */
#include <gtest/gtest.h>

#include "Fakes.h"

namespace krt::protocol::test {
namespace {

using Field = int config::DeviceConfig::*;

// field points to the Config member the edit must be kept in. replyTimer says whether the write is
// timed.
struct EditCase {
    const char* name;
    int number;
    int value;
    Field field;
    Bytes frame;
    bool replyTimer;
};

// The mode byte is 2, except for the protocol, which is written with mode 1. −180 is sent as
// 0xFF4C (65536 − 180).
const EditCase editCases[] = {
    {"protocol GS232B is a mode-1 write", 0, 1, &config::DeviceConfig::Protocol, {0x51, 0x00, 0x01, 0x00, 0x01, 0x0D}, true},
    {"speed function Create", 2, 2, &config::DeviceConfig::SpeedFunction, {0x51, 0x02, 0x02, 0x00, 0x02, 0x0D}, true},
    {"low speed", 3, 3, &config::DeviceConfig::LowSpeed, {0x51, 0x03, 0x02, 0x00, 0x03, 0x0D}, false},
    {"delay 300", 4, 300, &config::DeviceConfig::Delay, {0x51, 0x04, 0x02, 0x01, 0x2C, 0x0D}, false},
    {"high speed", 5, 1, &config::DeviceConfig::HighSpeed, {0x51, 0x05, 0x02, 0x00, 0x01, 0x0D}, false},
    {"speed angle", 6, 2, &config::DeviceConfig::SpeedAngle, {0x51, 0x06, 0x02, 0x00, 0x02, 0x0D}, false},
    {"offset -180 in two's complement", 7, -180, &config::DeviceConfig::AntennaOffset, {0x51, 0x07, 0x02, 0xFF, 0x4C, 0x0D}, false},
    {"end stop CW", 8, 179, &config::DeviceConfig::EndStopCW, {0x51, 0x08, 0x02, 0x00, 0xB3, 0x0D}, false},
    {"end stop CCW", 9, 5, &config::DeviceConfig::EndStopCCW, {0x51, 0x09, 0x02, 0x00, 0x05, 0x0D}, false},
    {"tolerance", 10, 10, &config::DeviceConfig::Tolerance, {0x51, 0x0A, 0x02, 0x00, 0x0A, 0x0D}, false},
};

// An unchanged value is sent again, because each call sends its frame whether or not the value
// changed.
TEST(ParameterEditing, EachControlSendsItsFrameEveryTimeAndKeepsTheValue) {
    for (const auto& c : editCases) {
        Rig rig;
        rig.link.ParameterChanged(c.number, c.value);
        EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{c.frame})) << c.name;
        EXPECT_EQ(rig.link.FrameLength, 6) << c.name;
        EXPECT_EQ(rig.replyTimer.Running(), c.replyTimer) << c.name;
        // A later reply shows every field from Config, so the value must be kept there.
        EXPECT_EQ(rig.link.Config.*c.field, c.value) << c.name;
        rig.link.ParameterChanged(c.number, c.value); // unchanged, and sent again
        EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{c.frame, c.frame})) << c.name;
    }
}

// Numbers without a control send nothing and leave Config alone. This includes 1, the host baud,
// which HostBaudChanged handles instead.
TEST(ParameterEditing, ParametersWithoutAControlChangeNothing) {
    for (int number : {-1, 1, 11, 21, 256}) {
        Rig rig;
        const config::DeviceConfig before = rig.link.Config;
        rig.link.ParameterChanged(number, 3);
        EXPECT_TRUE(rig.port.written.empty()) << number;
        EXPECT_EQ(rig.link.Config.HostBaud, before.HostBaud) << number;
    }
}

// Index 0 hides both speed lists, 1 shows both, and 2 shows only the angle. Each change makes
// exactly one visibility call.
TEST(ParameterEditing, SpeedFunctionShowsTheSpeedListsItAllows) {
    struct {
        int index;
        bool lowAndHigh;
        bool angle;
    } const cases[] = {{0, false, false}, {1, true, true}, {2, false, true}};
    for (const auto& c : cases) {
        Rig rig;
        rig.link.ParameterChanged(2, c.index);
        EXPECT_EQ(rig.view.speedVisibilityCalls, 1) << c.index;
        EXPECT_EQ(rig.view.lowAndHighVisible, c.lowAndHigh) << c.index;
        EXPECT_EQ(rig.view.angleVisible, c.angle) << c.index;
    }
}

// For the timed writes (0 and 2), the acknowledgement stops the reply timer, so no timeout
// follows. A second write with no reply logs one timeout within 1000 ms. It also shows text 40
// with the port number, 3.
TEST(ParameterEditing, TimedWritesReportAMissingAcknowledgementAndAnAcknowledgementEndsThem) {
    for (int number : {0, 2}) {
        Rig rig;
        rig.link.ParameterChanged(number, 1);
        // The acknowledgement echoes the mode that was sent: 1 for the protocol and 2 for the
        // speed function.
        rig.Answer({0x51, number, number == 0 ? 1 : 2, 0, 1, 0, 0, 0x0D});
        EXPECT_EQ(rig.port.Frames().size(), 1u) << "the acknowledgement sends nothing further";
        rig.clock.Advance(3000);
        EXPECT_EQ(rig.log.Count("Timeout 1"), 0) << number;

        rig.link.ParameterChanged(number, 1);
        rig.clock.Advance(1000);
        EXPECT_EQ(rig.log.Count("Timeout 1"), 1) << number;
        EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"})) << number;
    }
}

// On a closed port FakePort would throw on a write, so nothing is sent. The value is still stored,
// and no error dialog appears.
TEST(ParameterEditing, AWriteOnAClosedPortSendsNothingAndKeepsTheValue) {
    Rig rig;
    rig.port.open = false;
    rig.link.ParameterChanged(4, 300);
    EXPECT_TRUE(rig.port.written.empty());
    EXPECT_EQ(rig.link.Config.Delay, 300);
    EXPECT_TRUE(rig.dialogs.errors.empty());
}

// The baud frame goes out at the old rate (9600). Then the groups are hidden, there is a 1000 ms
// pause, and identify is sent at 4800 with the identify timer running. After 200 ms without a
// reply, identify is retried at 9600.
TEST(HostBaudChange, SendsTheRateAtTheOldBaudHidesTheGroupsWaitsAndIdentifiesAt4800) {
    Rig rig;
    rig.port.baud = 9600;
    rig.link.HostBaudChanged(9600);
    EXPECT_EQ(rig.log.lines.at(0), "Change to 9600");
    ASSERT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0x01, 0x03, 0x25, 0x80, 0x0D}, {0x49, 0x02, 0x0D}}));
    EXPECT_EQ(rig.port.written.front().baud, 9600);
    EXPECT_EQ(rig.port.written.back().baud, 4800);
    EXPECT_EQ(rig.view.groupsVisible, (std::vector<bool>{false}));
    EXPECT_EQ(rig.pause.pauses, (std::vector<int>{1000}));
    EXPECT_TRUE(rig.identifyTimer.Running());
    // A controller that did not follow is found at 9600 by the fallback.
    rig.clock.Advance(200);
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x49, 0x02, 0x0D}));
    EXPECT_EQ(rig.port.written.back().baud, 9600);
}

// Replies that came in during the pause (here the baud change's acknowledgement)
// must not be taken for the answer to what follows it.
TEST(HostBaudChange, AnAcknowledgementWaitingFromThePauseDoesNotStopTheFallback) {
    Rig rig;
    // The baud frame's acknowledgement lands in rx during the pause. It is raised as
    // data-available once HostBaudChanged returns, and it must not stop the identify timer or the
    // fallback.
    rig.pause.during = [&] { rig.port.rx.assign({0x51, 0x01, 0x03, 0x25, 0x80, 0, 0, 0x0D}); };
    rig.link.HostBaudChanged(9600);
    rig.link.OnTriggerAvail(static_cast<std::uint16_t>(rig.port.rx.size()));
    EXPECT_TRUE(rig.identifyTimer.Running());
    rig.clock.Advance(200);
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x49, 0x02, 0x0D}));
    EXPECT_EQ(rig.port.written.back().baud, 9600);
}

// Two stale acknowledgements are queued during the pause. Only the reply to the defaults command
// (0x49 0x01) may start the read from parameter 0, which uses mode 0.
TEST(RestoreDefaults, RepliesWaitingFromThePauseDoNotHideTheDefaultsReply) {
    Rig rig;
    rig.port.baud = 9600;
    rig.pause.during = [&] {
        rig.port.rx.assign({0x51, 0x07, 0x02, 0xFF, 0xF6, 0, 0, 0x0D, 0x51, 0x01, 0x03, 0x25, 0x80, 0, 0, 0x0D});
    };
    rig.link.RestoreDefaults();
    rig.Answer({0x49, 0x01, 0, 0, 0, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x00, 0x00, 0x00, 0x00, 0x0D}));
}

// HostBaud 0 is replaced by 1, which selects 9600. There is a 500 ms pause, and the 3-byte
// defaults command is watched by the reply timer, not by the identify timer.
TEST(RestoreDefaults, SelectsNineSixHundredChangesBaudWaitsAndSendsTheDefaultsCommand) {
    Rig rig;
    rig.link.Config.HostBaud = 0;
    std::vector<std::vector<Bytes>> sentAtPause;
    rig.pause.during = [&] { sentAtPause.push_back(rig.port.Frames()); };
    rig.link.RestoreDefaults();
    // The baud frame, then the pause, then the defaults command.
    EXPECT_EQ(sentAtPause, (std::vector<std::vector<Bytes>>{{{0x51, 0x01, 0x03, 0x25, 0x80, 0x0D}}}));
    EXPECT_EQ(rig.link.Config.HostBaud, 1);
    EXPECT_GT(rig.view.configChanged, 0);
    EXPECT_EQ(rig.log.lines.at(0), "Change to 9600");
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0x01, 0x03, 0x25, 0x80, 0x0D}, {0x49, 0x01, 0x0D}}));
    EXPECT_EQ(rig.port.written.back().baud, 9600);
    EXPECT_EQ(rig.link.FrameLength, 3);
    EXPECT_EQ(rig.view.groupsVisible, (std::vector<bool>{false}));
    EXPECT_EQ(rig.pause.pauses, (std::vector<int>{500}));
    EXPECT_TRUE(rig.replyTimer.Running());
    EXPECT_FALSE(rig.identifyTimer.Running());
    // No reply: one no-reply report.
    rig.clock.Advance(5000);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
    // The controller's answer starts the read that shows its defaults.
    rig.Answer({0x49, 0x01, 0, 0, 0, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x00, 0x00, 0x00, 0x00, 0x0D}));
}

} // namespace
} // namespace krt::protocol::test

namespace krt::protocol::test {
namespace {

// This config stands for a loaded file: HostBaud 1 selects 9600, Delay 1234 is 0x04D2, and entry
// (14, 1) is 4242. These values show that the file replaces what the link held.
config::DeviceConfig LoadedFile() {
    config::DeviceConfig c;
    c.HostBaud = 1;
    c.Protocol = 2;
    c.Delay = 1234;
    c.AntennaOffset = -45;
    c.SpeedFunction = 2;
    c.LowSpeed = 1;
    c.HighSpeed = 2;
    c.SpeedAngle = 3;
    c.Mux = "1";
    c.AdcMin = "200";
    c.AdcMax = "800";
    c.BearingCCW = "10";
    c.BearingCW = "370";
    c.PointCountText = "2";
    *config::PointEntry(c, 14, 1) = 4242; // the file's points are written
    return c;
}

// At 4800, the load changes to 9600 and pauses for 1000 ms, while an acknowledgement queued in the
// pause is dropped. The protocol is then written with mode 1, and the chain begins at parameter 2.
// Speed function 2 leaves only the angle list visible.
TEST(ConfigurationLoad, ChangesBaudWaitsShowsTheFileAndStartsTheChainedWrite) {
    Rig rig;
    rig.port.baud = 4800;
    *config::PointEntry(rig.link.Config, 14, 1) = 7;
    rig.pause.during = [&] { rig.port.rx.assign({0x51, 0x01, 0x03, 0x25, 0x80, 0, 0, 0x0D}); };
    rig.link.LoadConfiguration(LoadedFile());
    EXPECT_EQ(rig.log.lines.at(0), "Change to 9600");
    // The baud change, the protocol, then the chained write from parameter 2.
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0x01, 0x03, 0x25, 0x80, 0x0D},
                                                     {0x51, 0x00, 0x01, 0x00, 0x02, 0x0D},
                                                     {0x51, 0x02, 0x01, 0x00, 0x02, 0x0D}}));
    EXPECT_EQ(rig.port.written.back().baud, 9600);
    EXPECT_EQ(rig.pause.pauses, (std::vector<int>{1000}));
    EXPECT_TRUE(rig.replyTimer.Running()); // the chained write's first step is watched
    const auto& c = rig.link.Config;
    EXPECT_EQ(c.Delay, 1234);
    EXPECT_EQ(c.Protocol, 2);
    EXPECT_EQ(c.RadiusText, "360°");
    EXPECT_EQ(*config::PointEntry(c, 14, 1), 4242);
    EXPECT_FALSE(rig.view.lowAndHighVisible);
    EXPECT_TRUE(rig.view.angleVisible);
    // The acknowledgement from the pause was discarded; the chain goes on from the controller's answer.
    rig.Answer({0x51, 0x02, 0x01, 0x00, 0x02, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x03, 0x01, 0x00, 0x01, 0x0D}));
    rig.Answer({0x51, 0x03, 0x01, 0x00, 0x01, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x04, 0x01, 0x04, 0xD2, 0x0D}));
}

// A file saved from a controller that reported 19200 or 38400 holds no baud
// choice: the load changes no rate and writes at the one the link runs at.
TEST(ConfigurationLoad, WithoutABaudChoiceChangesNoRateAndStillWrites) {
    // HostBaud values −1, 2 and 3 hold no baud choice. The load must not pause or change the rate,
    // and it keeps the file's value in Config.
    for (const int hostBaud : {-1, 2, 3}) {
        SCOPED_TRACE(hostBaud);
        Rig rig;
        rig.port.baud = 9600;
        config::DeviceConfig file = LoadedFile();
        file.HostBaud = hostBaud;
        rig.link.LoadConfiguration(file);
        EXPECT_EQ(rig.log.Count("Change to 4800") + rig.log.Count("Change to 9600"), 0);
        EXPECT_TRUE(rig.pause.pauses.empty());
        EXPECT_EQ(rig.port.Frames(),
                  (std::vector<Bytes>{{0x51, 0x00, 0x01, 0x00, 0x02, 0x0D}, {0x51, 0x02, 0x01, 0x00, 0x02, 0x0D}}));
        EXPECT_EQ(rig.port.written.back().baud, 9600);
        EXPECT_EQ(rig.link.Config.HostBaud, hostBaud);
    }
}

} // namespace
} // namespace krt::protocol::test
