// The user changes values while a read or a file load's write runs: the
// controller answers every frame in the order it was sent, and the running
// exchange must neither lose its step's answer to a user's acknowledgement nor
// stall in silence when that answer is lost.
#include <gtest/gtest.h>

#include "Fakes.h"

namespace krt::protocol::test {
namespace {

// The answer to the read of parameter n, and the acknowledgement of a single write.
Bytes ReadAnswer(int n, int value) { return {0x51, n, 0, 0, value, 0, 0, 0x0D}; }
Bytes WriteAck(int n, int value) { return {0x51, n, 2, 0, value, 0, 0, 0x0D}; }
Bytes ReadRequest(int n) { return {0x51, n, 0, 0, 0, 0x0D}; }

// A read that has sent its first step (parameter 0).
struct ReadRig : Rig {
    ReadRig() {
        link.RequestRead();
        port.written.clear();
    }
    [[nodiscard]] int Dropped() const { return log.Count("Dropped: no answer to a frame sent"); }
};

TEST(UserWritesDuringExchange, TwoWritesOfOneListAroundAStepAreAnsweredInOrder) {
    // A mouse wheel over "low-speed ": the same list written twice, a read step between.
    ReadRig rig;
    rig.link.ParameterChanged(3, 1);
    rig.Arrive(ReadAnswer(0, 1)); // the read asks for parameter 1
    rig.link.ParameterChanged(3, 2);
    rig.Arrive(WriteAck(3, 1));
    rig.Arrive(ReadAnswer(1, 0x25)); // the step's own answer, after the first write's
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.port.LastFrame(), ReadRequest(2));
    EXPECT_TRUE(rig.replyTimer.Running());
    rig.Arrive(WriteAck(3, 2));
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_TRUE(rig.replyTimer.Running()) << "the read still waits for parameter 2";
}

TEST(UserWritesDuringExchange, ManyQuickWritesNeverPushOutTheStep) {
    ReadRig rig;
    for (int i = 0; i < Link::MaxAwaitedAnswers + 4; ++i)
        rig.link.ParameterChanged(5, i % 3);
    rig.Arrive(ReadAnswer(0, 1));
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.port.LastFrame(), ReadRequest(1));
}

TEST(UserWritesDuringExchange, AStepAnswerAndAnAcknowledgementInOneEventAreBothTaken) {
    const struct {
        const char* name;
        Bytes before; // stray bytes ahead of the two answers
        const char* skipped;
    } cases[] = {
        {"back to back", {}, nullptr},
        {"behind one stray byte", {0xAA}, "Skipped AA "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadRig rig;
        rig.link.ParameterChanged(4, 300 & 0xFF);
        Bytes bytes = c.before;
        for (const Bytes& piece : {ReadAnswer(0, 2), WriteAck(4, 300 & 0xFF)})
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        rig.Arrive(bytes);
        EXPECT_EQ(rig.link.Config.Protocol, 2);
        EXPECT_EQ(rig.port.LastFrame(), ReadRequest(1));
        EXPECT_EQ(rig.log.Count("RXD 51 00 00 00 02 00 00 0D "), 1);
        EXPECT_EQ(rig.log.Count("RXD 51 04 02 00 2C 00 00 0D "), 1);
        EXPECT_EQ(rig.log.Count(c.skipped ? c.skipped : ""), c.skipped ? 1 : 0);
        EXPECT_EQ(rig.Dropped(), 0);
        EXPECT_TRUE(rig.replyTimer.Running());
    }
}

TEST(UserWritesDuringExchange, AStepAnswerLostBesideAUserWriteIsReportedOnce) {
    const struct {
        const char* name;
        std::vector<Bytes> arrivals; // after the read step and a user write went out
    } cases[] = {
        {"only the write's acknowledgement comes", {WriteAck(7, 5)}},
        {"the step's answer garbled, then the acknowledgement", {{0x51, 0, 0x0D, 0, 1, 0, 0, 0x44}, WriteAck(7, 5)}},
        {"the acknowledgement, then junk", {WriteAck(7, 5), {0x51, 0, 0, 0x0D, 0, 1, 0, 0x44}}},
        {"both in one event, the step's answer garbled", {{0x51, 0, 0, 0, 1, 0, 0, 0x44, 0x51, 7, 2, 0, 5, 0, 0, 0x0D}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadRig rig;
        rig.link.ParameterChanged(7, 5); // a single write, not timed itself
        for (const Bytes& bytes : c.arrivals)
            rig.Arrive(bytes);
        rig.clock.Advance((Link::DefaultRetries + 1) * Link::ReplyTimeoutMs);
        EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
        EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
        EXPECT_EQ(rig.port.written.size(), 6u + Link::DefaultRetries * 6u)
            << "nothing but the user's write and the step asked again went out";
    }
}

TEST(UserWritesDuringExchange, AnAcknowledgementDuringAFileLoadsWriteKeepsTheWriteWatched) {
    Rig rig;
    rig.link.StartChainedWrite();    // Q 2 mode 1
    rig.link.ParameterChanged(0, 1); // the protocol list: a timed user frame
    rig.Arrive({0x51, 2, 1, 0, 0, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame().at(1), 3); // parameter 3 is written next
    rig.Arrive({0x51, 0, 1, 0, 1, 0, 0, 0x0D});
    EXPECT_TRUE(rig.replyTimer.Running()) << "parameter 3 has not been answered";
    rig.clock.Advance((Link::DefaultRetries + 1) * Link::ReplyTimeoutMs); // asked again, then reported
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
}

TEST(UserWritesDuringExchange, AReportedStepIsNotReportedAgainWhenAnAcknowledgementFollows) {
    ReadRig rig;
    rig.clock.Advance((Link::DefaultRetries + 1) * Link::ReplyTimeoutMs); // parameter 0's answer is lost: reported
    ASSERT_EQ(rig.log.Count("Timeout 1"), 1);
    rig.link.ParameterChanged(3, 0);
    rig.Arrive(WriteAck(3, 0));
    rig.Arrive(ReadAnswer(0, 1)); // far too late
    rig.clock.Advance(3000);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
}

TEST(UserWritesDuringExchange, AWatchedUserFrameLostBeforeALaterAnswerIsReportedOnce) {
    Rig rig;
    rig.link.ParameterChanged(0, 2); // the protocol list, watched by ReplyTimer
    rig.link.ParameterChanged(4, 9); // single writes, not watched
    rig.link.ParameterChanged(5, 1);
    rig.Arrive(WriteAck(4, 9));
    rig.Arrive({0x51, 5, 2, 0, 1, 0, 0, 0x0D}); // a later answer must not stop the watch
    rig.clock.Advance(3000);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
}

TEST(UserWritesDuringExchange, AnIdentifyWhoseAnswerIsLostIsAskedAgain) {
    Rig rig;
    rig.link.OpenAndIdentify();
    rig.link.ParameterChanged(4, 9);
    rig.port.written.clear();
    rig.Arrive(WriteAck(4, 9)); // the controller hears this rate; the identify's answer was lost
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x49, 0x02, 0x0D}}));
    EXPECT_EQ(rig.port.written.back().baud, 4800);
    EXPECT_TRUE(rig.identifyTimer.Running());
    rig.Arrive({0x49, 0x02, 0, 0, 0x0B, 0, 0, 0x0D});
    EXPECT_TRUE(rig.link.Identified);
    EXPECT_EQ(rig.port.LastFrame(), ReadRequest(0));
}

TEST(UserWritesDuringExchange, TheHostBaudListKeepsTheChoiceWhileTheControllerSwitches) {
    Rig rig;
    rig.link.Config.HostBaud = 1;
    rig.link.HostBaudChanged(4800);
    EXPECT_EQ(rig.link.Config.HostBaud, 0);
}

} // namespace
} // namespace krt::protocol::test
