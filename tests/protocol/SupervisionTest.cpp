/*
 * Tests of how the link finds the controller: opening the port, sending the identify at 4800,
 * falling back to 9600 when the identify timer ("Timer2", logged as "Timeout 2") expires, and
 * reporting once when neither rate answers. The tests also cover the read that follows an answered
 * identify, and what happens when reopening the port fails. The fake clock drives the timers:
 * advancing it 199 ms and then 1 ms fires the identify time-out. Rig.Answer and Rig.Arrive feed
 * reply bytes to the link.
 */
#include <gtest/gtest.h>

#include "Fakes.h"

namespace krt::protocol::test {
namespace {

// The identify request: command 0x49, 0x02 and the terminator.
const Bytes Identify{0x49, 0x02, 0x0D};
const Bytes IdentifyReply{0x49, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x0D};

// One entry per written byte, since the fake port records each byte as its own write with the rate
// it went out at.
std::vector<int> BaudsOf(const FakePort& port) {
    std::vector<int> bauds;
    for (const auto& w : port.written)
        bauds.push_back(w.baud);
    return bauds;
}

// The port was closed at 9600. OpenAndIdentify opens it, returns it to 4800 for the three identify
// bytes, clears Identified and starts the identify timer.
TEST(LinkSupervision, OpenAndIdentifySendsTheIdentifyAt4800AndStartsTheIdentifyTimer) {
    Rig rig;
    rig.port.open = false;
    rig.port.baud = 9600;
    rig.link.Identified = true;
    rig.link.OpenAndIdentify();
    EXPECT_TRUE(rig.port.open);
    EXPECT_FALSE(rig.link.Identified);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{Identify}));
    EXPECT_EQ(BaudsOf(rig.port), (std::vector<int>{4800, 4800, 4800}));
    EXPECT_EQ(rig.log.lines, (std::vector<std::string>{"COM3 4800Baud TXD:49 02 0D "}));
    EXPECT_TRUE(rig.identifyTimer.Running());
}

// The answer comes 100 ms in, before the 200 ms time-out. The port stays at 4800, no fallback is
// logged, and the answer is followed by the read of parameter 0.
TEST(LinkSupervision, AControllerAt4800IsFoundAtOnce) {
    Rig rig;
    rig.link.OpenAndIdentify();
    rig.clock.Advance(100);
    rig.Answer(IdentifyReply);
    rig.clock.Advance(500);
    EXPECT_EQ(rig.log.Count("Timeout 2"), 0);
    EXPECT_EQ(rig.port.baud, 4800);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{Identify, {0x51, 0, 0, 0, 0, 0x0D}}));
}

// At 199 ms only the first identify has gone out. At 200 ms the time-out logs "Timeout 2" and
// resends the identify at 9600. The answer then stops the timer and sets Config.BaudText to
// "9600". Waiting another 500 ms adds no second time-out.
TEST(LinkSupervision, AControllerAt9600IsFoundAfterOneTimeoutTwo) {
    Rig rig;
    rig.link.OpenAndIdentify();
    rig.clock.Advance(199);
    EXPECT_EQ(rig.port.Frames().size(), 1u);
    rig.clock.Advance(1);
    EXPECT_EQ(rig.log.lines.back(), "COM3 9600Baud TXD:49 02 0D ");
    EXPECT_EQ(rig.log.Count("Timeout 2"), 1);
    rig.clock.Advance(50);
    rig.Answer(IdentifyReply);
    EXPECT_FALSE(rig.identifyTimer.Running());
    EXPECT_EQ(rig.link.Config.BaudText, "9600");
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{Identify, Identify, {0x51, 0, 0, 0, 0, 0x0D}}));
    rig.clock.Advance(500);
    EXPECT_EQ(rig.log.Count("Timeout 2"), 1);
    EXPECT_TRUE(rig.dialogs.errors.empty());
}

// The first time-out at 200 ms switches to 9600, and the second at 400 ms reports. The port is
// left open at 9600, the groups are shown once and one dialog appears. The last log line is a hint
// naming the emulator command, with its ports folder and COM number 3. Later ticks add nothing, so
// the supervision has ended.
TEST(LinkSupervision, NoControllerGivesTwoTimeoutsThePortAt9600TheGroupsAndOneMessage) {
    Rig rig;
    rig.link.OpenAndIdentify();
    rig.clock.Advance(400);
    EXPECT_EQ(rig.log.Count("Timeout 2"), 2);
    EXPECT_EQ(rig.port.baud, 9600);
    EXPECT_TRUE(rig.port.open);
    EXPECT_EQ(rig.view.groupsVisible, (std::vector<bool>{true}));
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
    EXPECT_EQ(BaudsOf(rig.port), (std::vector<int>{4800, 4800, 4800, 9600, 9600, 9600}));
    // After the message, what to do next: the cable, the port, and the emulator to try the tool with.
    const std::string hint = rig.log.lines.back();
    EXPECT_EQ(hint.rfind(NoControllerHint, 0), 0u) << hint;
    EXPECT_NE(hint.find("krt-sim --ports-dir "), std::string::npos) << hint;
    EXPECT_NE(hint.find(" --com 3"), std::string::npos) << hint;
    rig.clock.Advance(2000);
    EXPECT_EQ(rig.log.Count("Timeout 2"), 2);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
}

// A tick of Timer2 already due when the answer came finds the controller
// identified: it neither asks at the other rate nor reports a missing controller.
TEST(LinkSupervision, ATimeoutTwoAfterTheAnswerLeavesTheIdentifiedControllerAlone) {
    // For 9600, advancing by IdentifyTimeoutMs makes the fallback happen before the answer.
    // IdentifyTimerTick is then called by hand, standing in for a tick that was already queued.
    for (const int rate : {4800, 9600}) {
        SCOPED_TRACE(rate);
        Rig rig;
        rig.link.OpenAndIdentify();
        if (rate == 9600)
            rig.clock.Advance(Link::IdentifyTimeoutMs);
        rig.Answer(IdentifyReply);
        ASSERT_TRUE(rig.link.Identified);
        const auto sent = rig.port.Frames();
        rig.link.IdentifyTimerTick();
        EXPECT_EQ(rig.port.baud, rate);
        EXPECT_EQ(rig.port.Frames(), sent);
        EXPECT_TRUE(rig.dialogs.errors.empty());
        EXPECT_TRUE(rig.view.groupsVisible.empty());
    }
}

// A user frame sent between the identify and its time-out does not cancel the retry. At 200 ms the
// identify is the last frame again.
TEST(LinkSupervision, TheIdentifyRetryResendsTheIdentifyAfterAUserFrame) {
    Rig rig;
    rig.link.OpenAndIdentify();
    rig.link.SendUserFrame(ParameterFrame(4, ModeSingleWrite, 300), ParameterLength);
    rig.clock.Advance(200);
    EXPECT_EQ(rig.port.LastFrame(), Identify);
}

// failOpen makes the open fail. The dialog joins the fixed text and the fake's "port not found".
// No byte is written and the identify timer never starts.
TEST(LinkSupervision, APortThatCannotBeOpenedShowsThePortMessageAndSendsNothing) {
    Rig rig;
    rig.port.open = false;
    rig.port.failOpen = true;
    rig.link.OpenAndIdentify();
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"Port COM3 cannot be opened\nport not found"}));
    EXPECT_FALSE(rig.port.open);
    EXPECT_TRUE(rig.port.written.empty());
    EXPECT_FALSE(rig.identifyTimer.Running());
}

// RequestRead empties the receive buffer before sending the read of parameter 0, so stale bytes
// cannot be taken as its answer. It then starts the reply timer.
TEST(LinkSupervision, RequestReadDiscardsUnreadBytesAndSendsReadParameterZero) {
    Rig rig;
    rig.port.rx = {1, 2, 3};
    rig.link.RequestRead();
    EXPECT_TRUE(rig.port.rx.empty());
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0, 0, 0, 0, 0x0D}}));
    EXPECT_TRUE(rig.replyTimer.Running());
}

// The port is open here, and RequestRead's reopen fails. The SerialError leaves the call, before
// any byte is written or the reply timer starts.
TEST(LinkSupervision, AFailedReopenInRequestReadPropagatesAndSendsNothing) {
    Rig rig;
    rig.port.failOpen = true;
    EXPECT_THROW(rig.link.RequestRead(), serial::SerialError);
    EXPECT_TRUE(rig.port.written.empty());
    EXPECT_FALSE(rig.replyTimer.Running());
}

// The reply handler sets Identified before the read it starts tries to reopen the port. When that
// reopen throws, Identified stays true.
TEST(LinkSupervision, AFailedReopenAfterTheIdentifyReplyLeavesTheHandlerAsAnError) {
    Rig rig;
    rig.port.failOpen = true;
    EXPECT_THROW(rig.Answer(IdentifyReply), serial::SerialError);
    EXPECT_TRUE(rig.link.Identified);
    EXPECT_TRUE(rig.port.written.empty());
}

// The baud change writes six bytes at 4800. OpenAndIdentify returns to 4800 for the identify's
// three bytes, so nine bytes go out at 4800. The fallback then sends three at 9600.
TEST(LinkSupervision, AHostBaudChangeIsFollowedByIdentifyAt4800AndTheFallback) {
    Rig rig;
    rig.link.ChangeBaud(9600);
    rig.link.OpenAndIdentify();
    rig.clock.Advance(200);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 1, 3, 0x25, 0x80, 0x0D}, Identify, Identify}));
    EXPECT_EQ(BaudsOf(rig.port),
              (std::vector<int>{4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 9600, 9600, 9600}));
}

} // namespace
} // namespace krt::protocol::test

namespace krt::protocol::test {
namespace {

// The command line asks for only what it reports: the identify without the
// read it would start, one parameter without the rest of the chain.
TEST(LinkSupervision, NotFollowingReadsTheReplyOnlyUpdatesConfig) {
    // With FollowReads off, an identify answer only fills Config: byte 0x0C gives FirmwareText
    // "1.2". No read follows, and the identify timer stops.
    Rig rig;
    rig.link.FollowReads = false;
    rig.link.OpenAndIdentify();
    // Clearing the written bytes makes the next check see only what the answer sends.
    rig.port.written.clear();
    rig.Arrive({0x49, 0x02, 0, 0, 0x0C, 0, 0, 0x0D});
    EXPECT_TRUE(rig.link.Identified);
    EXPECT_EQ(rig.link.Config.FirmwareText, "1.2");
    EXPECT_TRUE(rig.port.written.empty());
    EXPECT_FALSE(rig.identifyTimer.Running());

    // One read of parameter 4 is sent and watched by the reply timer. Its answer 01 2C sets
    // Config.Delay to 300 and stops the timer, with no next step sent.
    rig.link.ReadParameter(4);
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x04, 0x00, 0x00, 0x00, 0x0D}));
    EXPECT_TRUE(rig.replyTimer.Running());
    rig.Arrive({0x51, 0x04, 0x00, 0x01, 0x2C, 0, 0, 0x0D});
    EXPECT_EQ(rig.link.Config.Delay, 300);
    EXPECT_EQ(rig.port.Frames().size(), 1u) << "no next step";
    EXPECT_FALSE(rig.replyTimer.Running());
    rig.clock.Advance(3000);
    EXPECT_TRUE(rig.dialogs.errors.empty());
}

} // namespace
} // namespace krt::protocol::test
