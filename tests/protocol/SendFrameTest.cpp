/*
 * Tests of how the link builds, sends and logs command frames, run against the fakes in one Rig: a
 * port that records each written byte with its baud rate, a log, error dialogs, two timers and a
 * clock. Each test sets up the link's CommandFrame or ReplyFrame, calls SendUserFrame, SendFrame
 * or ChangeBaud, then checks the bytes on the port, the log lines, the dialogs and the timers.
 * Parameter frames go out as 0x51, the parameter number, the mode, the value's high and low byte,
 * and the 0x0D terminator.
 */
#include <gtest/gtest.h>

#include "Fakes.h"

namespace krt::protocol::test {
namespace {

// 300 is 0x012C, so the value goes out high byte first as 01 2C. The log line gives the port, the
// rate and each byte as two hex digits followed by a space. FrameLength ends up as the six bytes
// sent.
TEST(SendFrame, WritesTheSingleWriteOfParameterFourAndLogsItsBytes) {
    Rig rig;
    rig.link.SendUserFrame(ParameterFrame(4, ModeSingleWrite, 300), ParameterLength);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0x04, 0x02, 0x01, 0x2C, 0x0D}}));
    ASSERT_EQ(rig.log.lines.size(), 1u);
    EXPECT_EQ(rig.log.lines[0], "COM3 4800Baud TXD:51 04 02 01 2C 0D ");
    EXPECT_EQ(rig.link.FrameLength, 6);
}

// The value is a 16-bit two's complement: -10 becomes 0xFFF6, sent as FF F6, and 180 becomes
// 0x00B4, whose high byte is zero.
TEST(SendFrame, EncodesAntennaOffsetsAsTwosComplement) {
    Rig rig;
    rig.link.SendUserFrame(ParameterFrame(7, ModeSingleWrite, -10), ParameterLength);
    rig.link.SendUserFrame(ParameterFrame(7, ModeSingleWrite, 180), ParameterLength);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 7, 2, 0xFF, 0xF6, 0x0D}, {0x51, 7, 2, 0x00, 0xB4, 0x0D}}));
}

// A closed port makes SendFrame return before it clears ReplyFrame, writes or logs, so the old
// reply survives.
TEST(SendFrame, WithThePortClosedLogsNothingAndKeepsTheReplyFrame) {
    Rig rig;
    rig.port.open = false;
    rig.link.ReplyFrame = {1, 2, 3, 4, 5, 6, 7, 8};
    rig.link.CommandFrame = {0x49, 2, 13, 0, 0, 0, 0, 0};
    rig.link.SendFrame(3);
    EXPECT_TRUE(rig.port.written.empty());
    EXPECT_TRUE(rig.log.lines.empty());
    EXPECT_EQ(rig.link.ReplyFrame, (std::array<int, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Unlike the closed-port case, an open port zeroes all eight reply slots before the bytes go out.
TEST(SendFrame, ClearsTheReplyFrameBeforeSending) {
    Rig rig;
    rig.link.ReplyFrame = {1, 2, 3, 4, 5, 6, 7, 8};
    rig.link.CommandFrame = {0x49, 2, 13, 0, 0, 0, 0, 0};
    rig.link.SendFrame(3);
    EXPECT_EQ(rig.link.ReplyFrame, (std::array<int, 8>{}));
}

// The fake port takes two writes and fails the third. Each byte is one write, so two bytes stay
// written. The dialog joins the port's fixed text and the port's own message with a newline. The
// TXD line is logged only after a whole frame is written, so no line appears.
TEST(SendFrame, AWriteErrorShowsThePortMessageClosesThePortAndLogsNothing) {
    Rig rig;
    rig.port.writesBeforeFailure = 2;
    rig.link.ReplyFrame = {1, 2, 3, 4, 5, 6, 7, 8};
    rig.link.SendUserFrame(ParameterFrame(4, ModeSingleWrite, 300), ParameterLength);
    EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"Port COM3 cannot be opened\nwrite failed"}));
    EXPECT_FALSE(rig.port.open);
    EXPECT_EQ(rig.port.written.size(), 2u); // bytes already written stay written
    EXPECT_TRUE(rig.log.lines.empty());
    // ReplyFrame was cleared before the first write, so the failure does not bring back the old
    // reply.
    EXPECT_EQ(rig.link.ReplyFrame, (std::array<int, 8>{}));
}

// The adapter unplugged in the middle of a read: the failed write of the next
// step is the one report; the time-out started for that step does not add a
// second box for the same fault.
TEST(SendFrame, AWriteErrorDuringAnExchangeIsReportedOnce) {
    Rig rig;
    rig.Answer({0x51, 3, 0, 0, 1, 0, 0, 0x0D});
    ASSERT_EQ(rig.port.Frames().size(), 1u);
    // With zero writes left, the first byte of the next step's frame fails.
    rig.port.writesBeforeFailure = 0;
    rig.Arrive({0x51, 4, 0, 0, 1, 0, 0, 0x0D});
    ASSERT_EQ(rig.dialogs.errors.size(), 1u);
    // 3000 ms is past the reply time-out, yet no "Timeout 1" is logged and no second dialog
    // appears.
    rig.clock.Advance(3000);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 0);
}

// The eight-byte calibration frame fills all slots. The later six-byte frame overwrites only slots
// 0 to 5, so slot 6 keeps 0x78, the low byte of 0x5678, and slot 7 keeps 0x0D. The port saw 8 + 6
// bytes in all.
TEST(SendFrame, ASixByteSendAfterAnEightByteFrameKeepsSlotsSixAndSeven) {
    Rig rig;
    rig.link.SendUserFrame(CalibrationFrame(2, ModeSingleWrite, 0x1234, 0x5678), CalibrationLength);
    rig.link.SendUserFrame(ParameterFrame(4, ModeSingleWrite, 300), ParameterLength);
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x04, 0x02, 0x01, 0x2C, 0x0D}));
    EXPECT_EQ(rig.link.CommandFrame[6], 0x78);
    EXPECT_EQ(rig.link.CommandFrame[7], 0x0D);
    EXPECT_EQ(rig.port.written.size(), 8u + 6u);
}

// A length of 12 is cut to the eight slots of CommandFrame.
TEST(SendFrame, ALengthBeyondTheBufferSendsEightSlotsOnly) {
    Rig rig;
    rig.link.CommandFrame = {0x59, 1, 2, 3, 4, 5, 6, 13};
    rig.link.SendFrame(12);
    EXPECT_EQ(rig.port.written.size(), 8u);
}

// 9600 is 0x2580, sent as parameter 1 in mode 3 with 25 80. Every byte goes out at the old 4800
// before the port switches, and neither timer is left running.
TEST(ChangeBaud, LogsTheRateSendsTheChangeAtTheOldRateAndSwitches) {
    Rig rig;
    rig.link.ChangeBaud(9600);
    EXPECT_EQ(rig.log.lines.at(0), "Change to 9600");
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 0x01, 0x03, 0x25, 0x80, 0x0D}}));
    for (const auto& w : rig.port.written)
        EXPECT_EQ(w.baud, 4800);
    EXPECT_EQ(rig.port.baud, 9600);
    EXPECT_FALSE(rig.replyTimer.Running());
    EXPECT_FALSE(rig.identifyTimer.Running());
}

// 4800 is 0x12C0, so the value bytes are 12 C0.
TEST(ChangeBaud, ToFourThousandEightHundredSendsTwelveC0) {
    Rig rig;
    rig.port.baud = 9600;
    rig.link.ChangeBaud(4800);
    EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 0x01, 0x03, 0x12, 0xC0, 0x0D}));
    EXPECT_EQ(rig.port.baud, 4800);
}

// The capture frame is seven bytes and the defaults frame three (0x49, 1, 0x0D). After both sends
// the reply timer runs.
TEST(UserFrames, CaptureAndDefaultsFramesHaveTheirLengths) {
    Rig rig;
    rig.link.SendUserFrame(CaptureFrame(1), CaptureLength, true);
    rig.link.SendUserFrame(DefaultsFrame(), IdentifyLength);
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x56, 1, 0, 0, 0, 0, 0x0D}, {0x49, 1, 0x0D}}));
    EXPECT_TRUE(rig.replyTimer.Running());
}

} // namespace
} // namespace krt::protocol::test
