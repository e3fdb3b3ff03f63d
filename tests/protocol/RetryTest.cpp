// A step whose answer is lost or garbled on the line is asked again, as it
// was, before the exchange gives up with its one no-reply report; an answer
// that comes late is taken once and its duplicate answers nothing.
#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Controller.h"

namespace krt::protocol::test {
namespace {

// Gives each parameter and item a distinct value (parameter n = 10 + n, item n = 200 + n) so a
// misplaced value shows; parameter 1 is a real rate and item 6 a point count of 2.
ScriptedController TwoPointController() {
    ScriptedController c;
    for (int n = 0; n < 22; ++n)
        c.parameters[n] = 10 + n;
    c.parameters[1] = 9600;
    for (int n = 0; n < 14; ++n)
        c.items[n] = 200 + n;
    c.items[6] = 2;
    return c;
}

// Sets up a chained write with two points and each table entry equal to (table index + 1) × 256 +
// entry, so table 17 entry 2 is 4 × 256 + 2 = 0x0402.
void FillForWrite(config::DeviceConfig& c) {
    c.SpeedFunction = 1;
    c.Delay = 300;
    c.Mux = "77";
    c.AdcMin = "100";
    c.AdcMax = "900";
    c.BearingCCW = "10";
    c.BearingCW = "370";
    c.PointCountText = "2";
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= config::MaxPoints; ++i)
            c.PointTable[t][i] = (t + 1) * 256 + i;
}

// Answers every frame the link sends, except the first one `lose` picks,
// whose answer never comes; the clock runs while the line is silent.
void ServeLosing(Rig& rig, const ScriptedController& c, const std::function<bool(const Bytes&)>& lose) {
    bool lost = false;
    // Capped at 2000 rounds so a link that keeps sending cannot hang the test.
    for (std::size_t answered = 0, round = 0; round < 2000; ++round) {
        const auto frames = rig.port.Frames();
        // No new frame: while the reply timer runs, one time-out is let pass to bring a resend or
        // report; otherwise the exchange is over.
        if (frames.size() == answered) {
            if (!rig.replyTimer.Running())
                return;
            rig.clock.Advance(Link::ReplyTimeoutMs);
            continue;
        }
        answered = frames.size();
        // Only the first matching send is lost; its resend is answered.
        if (!lost && lose(frames.back())) {
            lost = true;
            continue;
        }
        const Bytes& f = frames.back();
        // Identify frames get a zero-value reply echoing their second byte; the controller answers
        // all other frames.
        rig.Arrive(f[0] == LetterI ? Bytes{f[0], f[1], 0, 0, 0, 0, 0, 0x0D} : c.Answer(f));
    }
}

int CountOf(const std::vector<Bytes>& frames, const Bytes& frame) {
    return static_cast<int>(std::count(frames.begin(), frames.end(), frame));
}

struct LostCase {
    const char* name;
    bool write;    // the chained write of a loaded file, or else a read
    bool defaults; // the read the defaults' answer starts
    Bytes lost;    // the frame whose first answer is lost
};

// Worked values: 0x012C = 300 is the Delay, 0x0172 = 370 the item 5 bearing, and 0x0301 = 3 × 256
// + 1 is table 16 entry 1 from FillForWrite.
const LostCase lostCases[] = {
    {"a parameter read", false, false, {0x51, 7, 0, 0, 0, 0x0D}},
    {"a calibration item read", false, false, {0x59, 3, 0, 0, 0, 0, 0, 0x0D}},
    {"a point-table read", false, false, {0x59, 15, 0, 0, 2, 0, 0, 0x0D}},
    {"the last point-table read", false, false, {0x59, 17, 0, 0, 2, 0, 0, 0x0D}},
    {"the defaults' read", false, true, {0x51, 0, 0, 0, 0, 0x0D}},
    {"a chained parameter write", true, false, {0x51, 4, 1, 0x01, 0x2C, 0x0D}},
    {"a chained item write", true, false, {0x59, 5, 1, 0x01, 0x72, 0, 0, 0x0D}},
    {"a chained point-table write", true, false, {0x59, 16, 1, 0, 1, 0x03, 0x01, 0x0D}},
};

TEST(Retries, ALostAnswerAtEachKindOfStepIsAskedForOnceMoreAndTheExchangeCompletes) {
    for (const LostCase& c : lostCases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const ScriptedController controller = TwoPointController();
        if (c.write) {
            FillForWrite(rig.link.Config);
            rig.link.StartChainedWrite();
        } else if (c.defaults) {
            rig.link.RestoreDefaults();
        } else {
            rig.link.RequestRead();
        }
        ServeLosing(rig, controller, [&](const Bytes& f) { return f == c.lost; });
        const auto frames = rig.port.Frames();
        EXPECT_EQ(CountOf(frames, c.lost), 2) << "sent, and once more";
        const auto at = std::find(frames.begin(), frames.end(), c.lost);
        ASSERT_NE(at, frames.end());
        // The resend follows the lost send directly, before the exchange moves on.
        EXPECT_EQ(*(at + 1), c.lost) << "asked again before anything else";
        EXPECT_TRUE(rig.dialogs.errors.empty()) << rig.dialogs.errors.front();
        EXPECT_EQ(rig.log.Count("Timeout 1"), 0);
        // Each resend is logged as the frame it is.
        std::string txd = "COM3 " + std::to_string(rig.port.baud) + "Baud TXD:";
        for (const int b : c.lost) {
            static constexpr char digits[] = "0123456789ABCDEF";
            txd += {digits[b >> 4], digits[b & 0xF], ' '};
        }
        EXPECT_EQ(rig.log.Count(txd), 2);
        if (c.write) {
            EXPECT_EQ(frames.back(), (Bytes{0x59, 17, 1, 0, 2, 0x04, 0x02, 0x0D})) << "the chain's last entry";
        } else {
            EXPECT_TRUE(rig.link.ReadComplete);
            // Parameter 4 is 10 + 4 = 14, parameter 10 is 20, and item 3 is 200 + 3.
            EXPECT_EQ(rig.link.Config.Delay, 14);
            EXPECT_EQ(rig.link.Config.Tolerance, 20);
            EXPECT_EQ(rig.link.Config.AdcMax, "203");
            // Entry 2 exists because item 6 gave two points.
            EXPECT_EQ(rig.link.Config.PointTable[1][2], ScriptedController::Entry(15, 2));
            EXPECT_EQ(rig.link.Config.PointTable[3][2], ScriptedController::Entry(17, 2));
        }
    }
}

TEST(Retries, ALateAnswerAfterTheResendIsTakenOnceAndItsDuplicateAnswersNothing) {
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "both answers in one burst" : "one after the other");
        Rig rig;
        rig.link.RequestRead();
        rig.Arrive({0x51, 0, 0, 0, 1, 0, 0, 0x0D});
        const Bytes askBaud{0x51, 1, 0, 0, 0, 0x0D};
        ASSERT_EQ(rig.port.LastFrame(), askBaud);
        // One time-out resends parameter 1.
        rig.clock.Advance(Link::ReplyTimeoutMs);
        ASSERT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0, 0, 0, 0, 0x0D}, askBaud, askBaud}));
        const Bytes answer{0x51, 1, 0, 0x25, 0x80, 0, 0, 0x0D};
        if (together) {
            Bytes both = answer;
            both.insert(both.end(), answer.begin(), answer.end());
            rig.Arrive(both);
            // In one burst, the second copy is logged as skipped bytes.
            EXPECT_EQ(rig.log.Count("Skipped 51 01 00 25 80 00 00 0D "), 1);
        } else {
            rig.Arrive(answer); // the first sending's, late
            rig.Arrive(answer); // the resend's
            // Arriving alone, the second copy is dropped as answering nothing.
            EXPECT_EQ(rig.log.Count("Dropped: no answer to a frame sent"), 1);
        }
        // Parameter 2 is asked for once, and the duplicate is not its answer.
        EXPECT_EQ(rig.port.Frames().size(), 4u);
        EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 2, 0, 0, 0, 0x0D}));
        EXPECT_EQ(rig.link.Config.BaudText, "9600");
        rig.Arrive({0x51, 2, 0, 0, 2, 0, 0, 0x0D});
        EXPECT_EQ(rig.link.Config.SpeedFunction, 2);
        EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 3, 0, 0, 0, 0x0D}));
        EXPECT_TRUE(rig.dialogs.errors.empty());
    }
}

TEST(Retries, ADuplicateTableAnswerIsNotTakenForTheNextEntry) {
    Rig rig;
    rig.link.Config.PointCountText = "3";
    rig.Answer({0x59, 13, 0, 0, 0, 0, 0, 0x0D}); // table 14 entry 1 is asked for
    const Bytes entryOne{0x59, 14, 0, 0, 1, 0, 0, 0x0D};
    ASSERT_EQ(rig.port.LastFrame(), entryOne);
    rig.clock.Advance(Link::ReplyTimeoutMs);
    ASSERT_EQ(rig.port.LastFrame(), entryOne);
    const Bytes answer{0x59, 14, 0, 0, 1, 0, 9, 0x0D};
    rig.Arrive(answer);
    // The duplicate names entry 1, so it cannot answer the request for entry 2.
    rig.Arrive(answer);
    EXPECT_EQ(rig.link.Config.PointTable[0][1], 9);
    EXPECT_EQ(rig.link.Config.PointTable[0][2], 0) << "entry 2 is still unread";
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x59, 14, 0, 0, 2, 0, 0, 0x0D}));
    EXPECT_EQ(CountOf(rig.port.Frames(), Bytes{0x59, 14, 0, 0, 2, 0, 0, 0x0D}), 1);
}

TEST(Retries, ThreeLostAnswersInARowEndTheExchangeWithOneReport) {
    Rig rig;
    rig.link.RequestRead();
    const Bytes first{0x51, 0, 0, 0, 0, 0x0D};
    for (int resend = 1; resend <= 3; ++resend) {
        // One millisecond short of the time-out, no resend has gone out yet.
        rig.clock.Advance(Link::ReplyTimeoutMs - 1);
        EXPECT_EQ(rig.port.Frames().size(), static_cast<std::size_t>(resend)) << "not before its time-out";
        rig.clock.Advance(1);
        EXPECT_EQ(rig.port.Frames(), std::vector<Bytes>(static_cast<std::size_t>(resend) + 1, first));
        EXPECT_TRUE(rig.dialogs.errors.empty());
    }
    // The time-out after the third resend reports instead of resending.
    rig.clock.Advance(Link::ReplyTimeoutMs);
    EXPECT_EQ(rig.port.Frames().size(), 4u);
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
    EXPECT_EQ(rig.log.Count("No reply on COM3 after 3 attempts"), 1);
    EXPECT_FALSE(rig.replyTimer.Running());
    // A late answer now continues nothing and reports nothing again.
    rig.Arrive({0x51, 0, 0, 0, 1, 0, 0, 0x0D});
    rig.clock.Advance(10 * Link::ReplyTimeoutMs);
    EXPECT_EQ(rig.port.Frames().size(), 4u);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
}

TEST(Retries, EachNewStepHasItsOwnAttempts) {
    Rig rig;
    rig.link.RequestRead();
    for (int n = 0; n < 5; ++n) {
        // Three resends, then the answer on the fourth send: four frames per step, so 5 × 4 plus
        // the request for parameter 5 makes 21.
        rig.clock.Advance(3 * Link::ReplyTimeoutMs); // three resends of this step
        rig.Arrive({0x51, n, 0, 0, 1, 0, 0, 0x0D});
    }
    EXPECT_TRUE(rig.dialogs.errors.empty());
    EXPECT_EQ(rig.port.Frames().size(), 5u * 4u + 1u);
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 5, 0, 0, 0, 0x0D}));
}

TEST(Retries, NoneAskedForEndTheExchangeAtTheFirstTimeOut) {
    Rig rig;
    // With zero retries the first time-out reports at once.
    rig.link.Retries = 0;
    rig.link.RequestRead();
    rig.clock.Advance(Link::ReplyTimeoutMs);
    EXPECT_EQ(rig.port.Frames().size(), 1u);
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
    for (const auto& line : rig.log.lines)
        EXPECT_EQ(line.find("attempts"), std::string::npos) << line;
}

TEST(Retries, AWatchedUserFrameWhoseAnswerIsLostIsReportedNotResent) {
    Rig rig;
    rig.link.ParameterChanged(2, 1); // the speed function, watched
    rig.clock.Advance(Link::ReplyTimeoutMs);
    EXPECT_EQ(rig.port.Frames().size(), 1u);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
    // Nor is a read's step resent when a user's watched frame beside it lost its answer.
    Rig during;
    during.link.RequestRead();
    during.link.ParameterChanged(2, 1);
    during.clock.Advance(Link::ReplyTimeoutMs);
    // The read's first step plus the user frame; neither is resent.
    EXPECT_EQ(during.port.Frames().size(), 2u);
    EXPECT_EQ(during.dialogs.errors.size(), 1u);
}

} // namespace
} // namespace krt::protocol::test
