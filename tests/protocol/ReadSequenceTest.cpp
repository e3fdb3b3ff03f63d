/*
 * Drives whole reads of the device configuration against a ScriptedController and checks the exact
 * frames sent, the fields filled from the replies, and how a missing or mismatched reply ends a
 * read. ExpectedRead builds the frame list a complete read must produce: 22 parameter requests, 14
 * item requests, then the four point tables walked entry by entry. ControllerWithPoints sets the
 * item that becomes the point count, so one helper covers empty, small and oversized tables. The
 * last tests send user frames in the middle of a read and show that the read's own next request is
 * unchanged.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "Controller.h"

namespace krt::protocol::test {
namespace {

// Lists the requests in send order: parameters 0 to 21 in 6-byte frames, items 0 to 13, then
// tables 14 to 17, each from entry 1 to tableLength before the next table starts. For tableLength
// 3 that is 22 + 14 + 4 × 3 = 48 frames.
std::vector<Bytes> ExpectedRead(int tableLength) {
    std::vector<Bytes> frames;
    for (int n = 0; n <= 21; ++n)
        frames.push_back({0x51, n, 0, 0, 0, 0x0D});
    for (int n = 0; n <= 13; ++n)
        frames.push_back({0x59, n, 0, 0, 0, 0, 0, 0x0D});
    for (int t = 14; t <= 17; ++t)
        for (int i = 1; i <= tableLength; ++i)
            frames.push_back({0x59, t, 0, 0, i, 0, 0, 0x0D});
    return frames;
}

ScriptedController ControllerWithPoints(int count) {
    ScriptedController c;
    // Parameter 7 holds the 16-bit pattern of -10 (65526), which the read must turn back into -10.
    c.parameters = {1, 9600, 1, 2, 300, 3, 2, -10 & 0xFFFF, 5, 6, 4};
    // Items 0 to 6 in order; item 6 is the point count, so count decides how many entries each
    // table read asks for.
    c.items = {0, 77, 100, 900, 10, 370, count};
    return c;
}

TEST(ReadSequence, RunsThroughParametersItemsAndTablesForPointCountsZeroThreeAndThirtySix) {
    for (int count : {0, 3, 36}) {
        Rig rig;
        const auto controller = ControllerWithPoints(count);
        rig.link.RequestRead();
        controller.Serve(rig);

        const int tableLength = std::max(count, 1); // entry 1 is asked for even with no points
        EXPECT_EQ(rig.port.Frames(), ExpectedRead(tableLength)) << count;
        EXPECT_EQ(rig.view.groupsVisible, std::vector<bool>(tableLength, true)) << count;
        for (int t = 14; t <= 17; ++t)
            for (int i = 1; i <= count; ++i)
                ASSERT_EQ(rig.link.Config.PointTable[t - 14][i], ScriptedController::Entry(t, i)) << count;
        EXPECT_EQ(rig.link.AxisNumber, 2);
        // Once the last table 17 reply is taken, no reply is awaited, so the 5000 ms advance below
        // must not raise a time-out.
        EXPECT_FALSE(rig.replyTimer.Running());
        rig.clock.Advance(5000);
        EXPECT_EQ(rig.log.Count("Timeout 1"), 0) << count;
        EXPECT_TRUE(rig.dialogs.errors.empty()) << count;
    }
}

TEST(ReadSequence, FillsTheConfigurationFromTheReplies) {
    Rig rig;
    rig.link.RequestRead();
    ControllerWithPoints(3).Serve(rig);
    const auto& c = rig.link.Config;
    EXPECT_EQ(c.Protocol, 1);
    EXPECT_EQ(c.HostBaud, 1);
    EXPECT_EQ(c.BaudText, "9600");
    EXPECT_EQ(c.SpeedFunction, 1);
    EXPECT_EQ(c.LowSpeed, 2);
    EXPECT_EQ(c.Delay, 300);
    EXPECT_EQ(c.HighSpeed, 3);
    EXPECT_EQ(c.SpeedAngle, 2);
    // 65526 read as a signed 16-bit value: 65526 - 65536 = -10.
    EXPECT_EQ(c.AntennaOffset, -10);
    EXPECT_EQ(c.EndStopCW, 5);
    EXPECT_EQ(c.EndStopCCW, 6);
    EXPECT_EQ(c.Tolerance, 4);
    EXPECT_EQ(c.Mux, "77");
    EXPECT_EQ(c.AdcMin, "100");
    EXPECT_EQ(c.AdcMax, "900");
    EXPECT_EQ(c.BearingCCW, "10");
    EXPECT_EQ(c.BearingCW, "370");
    EXPECT_EQ(c.PointCountText, "3");
    // Bearings 10 and 370 are 360 apart, matching the radius text.
    EXPECT_EQ(c.RadiusText, "360°");
}

TEST(ReadSequence, StopsWithTimeoutOneOnceWhenAParameterReplyIsMissing) {
    Rig rig;
    rig.link.RequestRead();
    // Answers parameter 0 only, so parameter 1 is asked for and never answered.
    rig.Answer({0x51, 0, 0, 0, 1, 0, 0, 0x0D});
    rig.clock.Advance(999);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 0);
    rig.clock.Advance(1);
    // At 1000 ms the first time-out resends instead of reporting.
    EXPECT_EQ(rig.log.Count("Timeout 1"), 0);
    EXPECT_EQ(rig.port.Frames().size(), 3u); // parameter 1 asked again
    rig.clock.Advance(5000);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
    // The two first sends plus DefaultRetries resends of parameter 1; the report comes on the
    // time-out after the last resend.
    EXPECT_EQ(rig.port.Frames().size(), 2u + Link::DefaultRetries); // asked again three times, then no more
}

TEST(ReadSequence, APointCountAboveThirtySixReadsThirtySixEntriesPerTable) {
    Rig rig;
    rig.link.RequestRead();
    ControllerWithPoints(40).Serve(rig);
    // Count 40 is shown as read, but each table stops at 36 entries: 22 + 14 + 4 × 36 = 180
    // frames.
    EXPECT_EQ(rig.port.Frames(), ExpectedRead(36));
    EXPECT_EQ(rig.link.Config.PointCountText, "40");
}

// A table reply names the entry it carries; one that names another entry than
// the one asked for is no answer: nothing is stored, and the time-out reports
// the stalled read.
TEST(ReadSequence, ATableReplyForAnotherIndexIsDroppedAndTheReadTimesOut) {
    // Wrong indexes: zero, the next entry, one past the 36-entry limit, and a value that needs
    // both index bytes.
    for (int badEcho : {0, 3, 37, 0x1234}) {
        Rig rig;
        auto controller = ControllerWithPoints(3);
        controller.echo = [badEcho](int table, int index) { return table == 14 && index == 2 ? badEcho : index; };
        rig.link.RequestRead();
        controller.Serve(rig);
        const auto expected = ExpectedRead(3);
        // 22 parameters, 14 items, then table 14 entries 1 and 2; entry 3 is never asked for
        // because entry 2 got no answer.
        EXPECT_EQ(rig.port.Frames(), std::vector<Bytes>(expected.begin(), expected.begin() + 22 + 14 + 2)) << badEcho;
        EXPECT_EQ(rig.link.Config.PointTable[0][1], ScriptedController::Entry(14, 1)) << badEcho;
        EXPECT_EQ(rig.link.Config.PointTable[0][2], 0) << badEcho;
        EXPECT_EQ(rig.link.Config.PointTable[0][3], 0) << badEcho;
        EXPECT_EQ(rig.log.Count("Dropped: no answer to a frame sent"), 1) << badEcho;
        // DefaultRetries resends of entry 2, each after one ReplyTimeoutMs, then one more time-out
        // that reports.
        rig.clock.Advance((Link::DefaultRetries + 1) * Link::ReplyTimeoutMs); // asked again, then reported
        EXPECT_EQ(rig.log.Count("Timeout 1"), 1) << badEcho;
    }
}

TEST(ReadSequence, AMidReadSingleWriteDoesNotChangeTheNextReadFrame) {
    Rig rig;
    rig.link.RequestRead();
    rig.Answer({0x51, 0, 0, 0, 1, 0, 0, 0x0D});
    rig.Answer({0x51, 1, 0, 0x25, 0x80, 0, 0, 0x0D});
    rig.Answer({0x51, 2, 0, 0, 1, 0, 0, 0x0D}); // the link now waits for parameter 3
    rig.link.SendUserFrame(ParameterFrame(4, ModeSingleWrite, 300), ParameterLength);
    // The single write (mode 2, value 300 = 0x012C) goes out at once, between two read steps.
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x04, 0x02, 0x01, 0x2C, 0x0D}));
    rig.Answer({0x51, 3, 0, 0, 2, 0, 0, 0x0D});
    // The read's parameter 4 request still has mode 0 and a zero value, so the user frame left the
    // read's next frame alone.
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x04, 0x00, 0x00, 0x00, 0x0D}));
}

TEST(ReadSequence, AMidTableCaptureDoesNotChangeTheNextTableRequest) {
    Rig rig;
    // Point count 3 gives table 14 an entry 2 to ask for after entry 1.
    rig.link.Config.PointCountText = "3";
    rig.Answer({0x59, 13, 0, 0, 0, 0, 0, 0x0D});
    rig.link.SendUserFrame(CaptureFrame(1), CaptureLength);
    rig.Answer({0x59, 14, 0, 0, 1, 0, 9, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x59, 14, 0, 0, 2, 0, 0, 0x0D}));
}

} // namespace
} // namespace krt::protocol::test
