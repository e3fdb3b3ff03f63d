// Whether the configuration the link holds is a whole read of the controller
// on the line: what a backup before a bulk change may be made of.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Controller.h"

namespace krt::protocol::test {
namespace {

ScriptedController ControllerWithPoints(int count) {
    ScriptedController c;
    c.parameters = {1, 9600, 1, 2, 300, 3, 2, 5, 5, 6, 4};
    c.items = {0, 77, 100, 900, 10, 370, count};
    return c;
}

// A rig whose link has read the whole controller.
struct ReadRig : Rig {
    ScriptedController controller = ControllerWithPoints(2);
    ReadRig() {
        link.RequestRead();
        controller.Serve(*this);
    }
};

TEST(ReadComplete, IsSetOnlyWhenTheReadEndsWithTheLastTableEntry) {
    Rig rig;
    EXPECT_FALSE(rig.link.ReadComplete) << "nothing read yet";
    rig.link.RequestRead();
    const auto controller = ControllerWithPoints(2);
    // Up to the last entry of table 17 the read is not whole.
    for (int answered = 0; rig.port.Frames().size() > static_cast<std::size_t>(answered);) {
        EXPECT_FALSE(rig.link.ReadComplete) << "after " << answered << " replies";
        answered = static_cast<int>(rig.port.Frames().size());
        rig.Arrive(controller.Answer(rig.port.Frames().back()));
    }
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x59, 17, 0, 0, 2, 0, 0, 0x0D}));
    EXPECT_TRUE(rig.link.ReadComplete);
}

TEST(ReadComplete, AReadCutOffByTheTimeOutLeavesNoneAtHand) {
    ReadRig rig;
    ASSERT_TRUE(rig.link.ReadComplete);
    rig.link.RequestRead();
    rig.Arrive(rig.controller.Answer(rig.port.LastFrame())); // parameter 0, then silence
    rig.clock.Advance((Link::DefaultRetries + 1) * Link::ReplyTimeoutMs); // asked again, then reported
    ASSERT_EQ(rig.log.Count("Timeout 1"), 1);
    EXPECT_FALSE(rig.link.ReadComplete);
}

TEST(ReadComplete, IsClearedByWhatReplacesTheConfigurationAndKeptBySingleWrites) {
    const struct {
        const char* name;
        std::function<void(Link&)> action;
        bool kept;
    } cases[] = {
        {"a parameter write", [](Link& l) { l.ParameterChanged(4, 500); }, true},
        {"the protocol write", [](Link& l) { l.ParameterChanged(0, 2); }, true},
        {"a new read", [](Link& l) { l.RequestRead(); }, false},
        {"looking for the controller again", [](Link& l) { l.OpenAndIdentify(); }, false},
        {"a host-baud change", [](Link& l) { l.HostBaudChanged(4800); }, false},
        {"the factory defaults", [](Link& l) { l.RestoreDefaults(); }, false},
        {"a loaded file", [](Link& l) { l.LoadConfiguration(l.Config); }, false},
    };
    for (const auto& c : cases) {
        ReadRig rig;
        ASSERT_TRUE(rig.link.ReadComplete) << c.name;
        c.action(rig.link);
        EXPECT_EQ(rig.link.ReadComplete, c.kept) << c.name;
    }
}

TEST(ReadComplete, IsClearedWhenThePortToLookOnCannotBeHad) {
    ReadRig rig;
    rig.port.open = false;
    rig.port.failOpen = true;
    rig.link.OpenAndIdentify();
    EXPECT_FALSE(rig.link.ReadComplete);
}

} // namespace
} // namespace krt::protocol::test
