/*
 * Checks the chained write, in which Link walks parameter frames (letter 0x51) from 2 to 21, then
 * calibration item frames (0x59) from 0 to 13, then point-table entries for tables 14 to 17. The
 * next frame goes out when the reply to the previous one arrives. ScriptedController::Serve
 * answers every frame until the link stops sending. Rig::Answer lets a test enter the chain midway
 * by feeding the reply to a frame the link is made to have sent.
 */
#include <gtest/gtest.h>

#include "Controller.h"
#include "config/StrToInt.h"

namespace krt::protocol::test {
namespace {

// Every field gets a distinct value so each slot of a frame can be checked. Entry i of table t
// holds (t+1)*256+i, so the high byte names the table (1 to 4) and the low byte the index: table
// 0, index 2 gives 0x0102.
void FillConfig(config::DeviceConfig& c, const std::string& pointCount) {
    c.SpeedFunction = 1;
    c.LowSpeed = 2;
    c.Delay = 300;
    c.HighSpeed = 3;
    c.SpeedAngle = 2; // not written by this chain
    c.AntennaOffset = -10;
    c.EndStopCW = 5;
    c.EndStopCCW = 6;
    c.Tolerance = 4;
    // The calibration items are text and are turned into integers when written: "77" is sent as
    // 0x4D, "900" as 0x0384 and "370" as 0x0172.
    c.Mux = "77";
    c.AdcMin = "100";
    c.AdcMax = "900";
    c.BearingCCW = "10";
    c.BearingCW = "370";
    c.PointCountText = pointCount;
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= config::MaxPoints; ++i)
            c.PointTable[t][i] = (t + 1) * 256 + i;
}

// These are the frames for a point count of "2", each with mode byte 1. Parameters are 16-bit
// big-endian, so Delay 300 is 0x012C and AntennaOffset −10 is 0xFFF6 in two's complement. Table
// frames carry the index in bytes 3–4 and the entry in bytes 5–6.
const std::vector<Bytes> WriteWithTwoPoints{
    {0x51, 0x02, 1, 0x00, 0x01, 0x0D},
    {0x51, 0x03, 1, 0x00, 0x02, 0x0D},
    {0x51, 0x04, 1, 0x01, 0x2C, 0x0D},
    {0x51, 0x05, 1, 0x00, 0x03, 0x0D},
    {0x51, 0x06, 1, 0x00, 0x02, 0x0D}, // the speed angle
    {0x51, 0x07, 1, 0xFF, 0xF6, 0x0D},
    {0x51, 0x08, 1, 0x00, 0x05, 0x0D},
    {0x51, 0x09, 1, 0x00, 0x06, 0x0D},
    {0x51, 0x0A, 1, 0x00, 0x04, 0x0D},
    {0x51, 0x0B, 1, 0x00, 0x04, 0x0D}, // 11..15 repeat the bytes before
    {0x51, 0x0C, 1, 0x00, 0x04, 0x0D},
    {0x51, 0x0D, 1, 0x00, 0x04, 0x0D},
    {0x51, 0x0E, 1, 0x00, 0x04, 0x0D},
    {0x51, 0x0F, 1, 0x00, 0x04, 0x0D},
    {0x51, 0x10, 1, 0x00, 0x00, 0x0D}, // 16 as 0
    {0x51, 0x11, 1, 0x00, 0x00, 0x0D},
    {0x51, 0x12, 1, 0x00, 0x00, 0x0D},
    {0x51, 0x13, 1, 0x00, 0x00, 0x0D},
    {0x51, 0x14, 1, 0x00, 0x00, 0x0D},
    {0x51, 0x15, 1, 0x00, 0x00, 0x0D},
    {0x59, 0x00, 1, 0x00, 0x00, 0x00, 0x00, 0x0D}, // rotator type as 0
    {0x59, 0x01, 1, 0x00, 0x4D, 0x00, 0x00, 0x0D},
    {0x59, 0x02, 1, 0x00, 0x64, 0x00, 0x00, 0x0D},
    {0x59, 0x03, 1, 0x03, 0x84, 0x00, 0x00, 0x0D},
    {0x59, 0x04, 1, 0x00, 0x0A, 0x00, 0x00, 0x0D},
    {0x59, 0x05, 1, 0x01, 0x72, 0x00, 0x00, 0x0D},
    {0x59, 0x06, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x07, 1, 0x00, 0x02, 0x00, 0x00, 0x0D}, // 7..13 repeat the bytes before
    {0x59, 0x08, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x09, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x0A, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x0B, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x0C, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x0D, 1, 0x00, 0x02, 0x00, 0x00, 0x0D},
    {0x59, 0x0E, 1, 0x00, 0x01, 0x01, 0x01, 0x0D},
    {0x59, 0x0E, 1, 0x00, 0x02, 0x01, 0x02, 0x0D},
    {0x59, 0x0F, 1, 0x00, 0x01, 0x02, 0x01, 0x0D},
    {0x59, 0x0F, 1, 0x00, 0x02, 0x02, 0x02, 0x0D},
    {0x59, 0x10, 1, 0x00, 0x01, 0x03, 0x01, 0x0D},
    {0x59, 0x10, 1, 0x00, 0x02, 0x03, 0x02, 0x0D},
    {0x59, 0x11, 1, 0x00, 0x01, 0x04, 0x01, 0x0D},
    {0x59, 0x11, 1, 0x00, 0x02, 0x04, 0x02, 0x0D},
};

// The whole chain is run. After the last acknowledgement the reply timer is stopped, so 3000 ms
// pass without a timeout being logged.
TEST(ChainedWrite, WritesParametersItemsAndTablesWithTheExactSlotContents) {
    Rig rig;
    FillConfig(rig.link.Config, "2");
    rig.link.StartChainedWrite();
    EXPECT_TRUE(rig.replyTimer.Running()); // the first frame is timed like the rest
    ScriptedController{}.Serve(rig);
    EXPECT_EQ(rig.port.Frames(), WriteWithTwoPoints);
    EXPECT_FALSE(rig.replyTimer.Running());
    rig.clock.Advance(3000);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 0);
}

// Entering at the reply to item 13 jumps straight to the tables. A count of 0 still writes index 1
// of each table, whose entry (t+1)*256+1 gives bytes 1, t+1, 1.
TEST(ChainedWrite, WritesEntryOneOfEachTableWhenThereAreNoPoints) {
    Rig rig;
    FillConfig(rig.link.Config, "0");
    rig.Answer({0x59, 13, 1, 0, 0, 0, 0, 0x0D});
    ScriptedController{}.Serve(rig);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x59, 14, 1, 0, 1, 1, 1, 0x0D},
                                                     {0x59, 15, 1, 0, 1, 2, 1, 0x0D},
                                                     {0x59, 16, 1, 0, 1, 3, 1, 0x0D},
                                                     {0x59, 17, 1, 0, 1, 4, 1, 0x0D}}));
}

// A count of 500 is capped at 36 entries per table. The last frame is index 36 of table 17, with
// entry 4*256+36, sent as bytes 4 and 36.
TEST(ChainedWrite, APointCountAboveThirtySixWritesThirtySixEntriesPerTable) {
    Rig rig;
    FillConfig(rig.link.Config, "500");
    rig.Answer({0x59, 13, 1, 0, 0, 0, 0, 0x0D});
    ScriptedController{}.Serve(rig);
    const auto frames = rig.port.Frames();
    ASSERT_EQ(frames.size(), 4u * 36u);
    EXPECT_EQ(frames.back(), (Bytes{0x59, 17, 1, 0, 36, 4, 36, 0x0D}));
}

// A stray PointIndex is set before the reply to table 15. The next frame must still carry an index
// from 1 to 3 (the count is "3") together with the entry stored there. frame[1]−14 maps tables 14
// to 17 onto rows 0 to 3.
TEST(ChainedWrite, AnOutOfRangePointIndexNeverLeavesTheTable) {
    for (int stray : {-7, 0, 99}) {
        Rig rig;
        FillConfig(rig.link.Config, "3");
        rig.link.PointIndex = stray;
        rig.Answer({0x59, 15, 1, 0, 0, 0, 0, 0x0D});
        const Bytes frame = rig.port.LastFrame();
        ASSERT_EQ(frame.size(), 8u) << stray;
        const int index = frame[3] * 256 + frame[4];
        EXPECT_GE(index, 1) << stray;
        EXPECT_LE(index, 3) << stray;
        EXPECT_EQ(frame[5] * 256 + frame[6], rig.link.Config.PointTable[frame[1] - 14][index]) << stray;
    }
}

// The reply to parameter 21 sends item 0 as the only frame. The reply to item 0 makes the link
// convert Mux for item 1, and "Mux" throws ConversionError. No further frame goes out, and the
// reply timer is left stopped.
TEST(ChainedWrite, ACalibrationTextThatIsNoNumberRaisesTheConversionErrorAndSendsNothing) {
    Rig rig;
    FillConfig(rig.link.Config, "2");
    rig.link.Config.Mux = "Mux";
    rig.Answer({0x51, 21, 1, 0, 0, 0, 0, 0x0D});
    ASSERT_EQ(rig.port.Frames().size(), 1u);
    try {
        rig.Answer({0x59, 0, 1, 0, 0, 0, 0, 0x0D});
        FAIL() << "no conversion error";
    } catch (const config::ConversionError& e) {
        EXPECT_STREQ(e.what(), "'Mux' ist kein gültiger Integerwert");
    }
    EXPECT_EQ(rig.port.Frames().size(), 1u);
    EXPECT_FALSE(rig.replyTimer.Running());
}

// Parameters 11 to 15 repeat parameter 10's bytes (0x0004). A user's single write of Delay 300 in
// the middle of the chain must not leak into frame 12.
TEST(ChainedWrite, AMidWriteSingleWriteDoesNotChangeTheRepeatedBytes) {
    Rig rig;
    FillConfig(rig.link.Config, "2");
    rig.Answer({0x51, 9, 1, 0, 6, 0, 0, 0x0D});
    rig.Answer({0x51, 10, 1, 0, 4, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x0B, 1, 0x00, 0x04, 0x0D}));
    rig.link.SendUserFrame(ParameterFrame(4, ModeSingleWrite, 300), ParameterLength);
    rig.Answer({0x51, 11, 1, 0, 4, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x0C, 1, 0x00, 0x04, 0x0D}));
}

// Items 7 to 13 repeat item 6's bytes. A single calibration write of 0x1234 between items 5 and 6
// must leave item 7 at 0x0002.
TEST(ChainedWrite, AMidWriteCalibrationWriteDoesNotChangeTheRepeatedItemBytes) {
    Rig rig;
    FillConfig(rig.link.Config, "2");
    rig.Answer({0x59, 5, 1, 0x01, 0x72, 0, 0, 0x0D});
    rig.link.SendUserFrame(CalibrationFrame(4, ModeSingleWrite, 0x1234, 0), CalibrationLength);
    rig.Answer({0x59, 6, 1, 0, 2, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x59, 0x07, 1, 0x00, 0x02, 0x00, 0x00, 0x0D}));
}

} // namespace
} // namespace krt::protocol::test
