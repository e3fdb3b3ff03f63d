/*
 * Drives the calibration Wizard through a fake Rig and checks the frames it writes, the pauses
 * between them and the reply timer. Activate shows step Two and writes the rotator type, and
 * ConfirmMaximum writes the clockwise capture and the maximum bearing, then moves to Three.
 * ConfirmMinimum sends the counter-clockwise capture, the minimum bearing, the no-points frame
 * and, when CorrectedMaximum gives a value, a corrected maximum; it then runs its close callback
 * before the parameter read and ends Hidden. Open picks the axis whose items and captures the
 * frames carry. Each test builds its own Rig, so no state passes between tests.
 */
#include "calibration/Wizard.h"

#include "protocol/Fakes.h"

#include <gtest/gtest.h>

namespace krt::calibration {
namespace {

using protocol::test::Bytes;
using protocol::test::Rig;

// Fixed frames shared by the tests; they are compared whole against what the fake port recorded.
const Bytes RotatorType{0x59, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0D};
const Bytes CaptureCw{0x56, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0D};
const Bytes CaptureCcw{0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D};
const Bytes NoPoints{0x59, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0D};
const Bytes ReadParameterZero{0x51, 0x00, 0x00, 0x00, 0x00, 0x0D};

// Builds a bearing write for an item, splitting the value into a high and a low byte: 540 gives
// 0x02 and 0x1C.
Bytes Bearing(int item, int value) {
    return {0x59, item, 0x02, (value >> 8) & 0xFF, value & 0xFF, 0x00, 0x00, 0x0D};
}

// One row: the maximum and minimum confirmed, and the corrected maximum expected, nullopt when
// none is written.
struct Case {
    int maximum;
    int minimum;
    std::optional<int> corrected;
};

// Inclusive bounds: a difference of exactly 180 is corrected, 181 is not; a
// corrected value exactly 540 above the minimum stays.
const Case cases[] = {
    {0, 0, 360},    {90, 0, 450},   {180, 0, 540},   {181, 0, std::nullopt}, {0, 90, 360},
    {5, 10, 365},   {10, 350, 730}, {100, 300, 820}, {180, 180, 540},        {270, 0, std::nullopt},
};

TEST(CalibrationWizard, BothStepsSendTheirFramesAndTheCorrectedBearing) {
    // Each row checks CorrectedMaximum alone, then runs the full wizard on a fresh Rig; the rows
    // 10/350 → 730 and 100/300 → 820 show a minimum high enough that the correction adds 720
    // rather than 360.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maximum) + "/" + std::to_string(c.minimum));
        EXPECT_EQ(CorrectedMaximum(c.maximum, c.minimum), c.corrected);

        Rig rig;
        Wizard wizard(rig.link, rig.pause);
        wizard.Activate();
        EXPECT_EQ(wizard.step(), Wizard::Step::Two);
        wizard.ConfirmMaximum(c.maximum);
        EXPECT_EQ(wizard.step(), Wizard::Step::Three);
        // What went out last before each pause, and whether a step-3 frame started ReplyTimer.
        rig.replyTimer.Stop();
        // The timer has just been stopped, so a true recorded here could only come from a step-3
        // frame.
        std::vector<std::pair<Bytes, bool>> atPause;
        // The hook runs inside each pause and captures the port's last frame and the timer state
        // at that moment.
        rig.pause.during = [&] { atPause.emplace_back(rig.port.LastFrame(), rig.replyTimer.Running()); };
        int closed = 0;
        // The close callback must run exactly once, and before ReadParameterZero is sent, which is
        // checked through the port's last frame at that moment.
        wizard.ConfirmMinimum(c.minimum, [&] {
            ++closed;
            EXPECT_TRUE(rig.port.LastFrame() != ReadParameterZero) << "the window goes before the read";
        });
        std::vector<Bytes> expected = {RotatorType, CaptureCw, Bearing(5, c.maximum),
                                       CaptureCcw,  Bearing(4, c.minimum), NoPoints};
        if (c.corrected)
            expected.push_back(Bearing(5, *c.corrected));
        // The parameter read ends every sequence, whether or not a correction was written.
        expected.push_back(ReadParameterZero);
        EXPECT_EQ(rig.port.Frames(), expected);
        // One 500 pause follows each step-3 frame except the read: four with a correction, three
        // without.
        EXPECT_EQ(rig.pause.pauses, std::vector<int>(c.corrected ? 4 : 3, 500));
        std::vector<std::pair<Bytes, bool>> expectedAtPause = {
            {CaptureCcw, false}, {Bearing(4, c.minimum), false}, {NoPoints, false}};
        if (c.corrected)
            expectedAtPause.emplace_back(Bearing(5, *c.corrected), false);
        EXPECT_EQ(atPause, expectedAtPause);
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(wizard.step(), Wizard::Step::Hidden);
    }
}

TEST(CalibrationWizard, FramesOneToThreeAreTimedAndTheStepThreeFramesAreNot) {
    Rig rig;
    Wizard wizard(rig.link, rig.pause);
    wizard.Activate();
    // Activate's rotator-type write starts ReplyTimer, and 1000 on the fake clock without a reply
    // logs a single Timeout 1.
    EXPECT_TRUE(rig.replyTimer.Running());
    rig.clock.Advance(1000);
    EXPECT_EQ(rig.log.Count("Timeout 1"), 1);

    wizard.ConfirmMaximum(270);
    EXPECT_EQ(rig.port.Frames().back(), Bearing(5, 270)); // 59 05 02 01 0E 00 00 0D
    EXPECT_TRUE(rig.replyTimer.Running());
    rig.Arrive({0x56, 0x01, 0, 0x03, 0x20, 0, 0, 0x0D}); // the capture's reply sends nothing
    EXPECT_EQ(rig.port.Frames().back(), Bearing(5, 270));
    EXPECT_TRUE(rig.replyTimer.Running()) << "the bearing's answer is still awaited";
    // Only the echo of the bearing write stops the timer.
    rig.Arrive(Bearing(5, 270));
    EXPECT_FALSE(rig.replyTimer.Running());

    rig.port.open = false; // the steps send nothing; the read reopens the port
    rig.port.written.clear();
    wizard.ConfirmMinimum(0, {});
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{ReadParameterZero}));
}

TEST(CalibrationWizard, ActivationRestartsAtStepTwoAndWritesTheRotatorTypeAgain) {
    Rig rig;
    Wizard wizard(rig.link, rig.pause);
    wizard.Activate();
    wizard.ConfirmMaximum(100);
    wizard.Activate();
    EXPECT_EQ(wizard.step(), Wizard::Step::Two);
    EXPECT_EQ(rig.port.Frames().back(), RotatorType);
    // The forgotten step-2 bearing takes no part in a later correction.
    wizard.ConfirmMinimum(0, {});
    // The frame just before the read is the correction of a maximum of 0 to 360, as in the 0/0
    // row, not one built from the earlier 100.
    EXPECT_EQ(rig.port.Frames().at(rig.port.Frames().size() - 2), Bearing(5, 360));
}

TEST(CalibrationWizard, LeavingSendsNothingAndAClosedPortStillAdvances) {
    Rig rig;
    // The port is closed before the wizard is made: the steps still advance and Leave hides the
    // wizard, with neither a write nor an error dialog.
    rig.port.open = false;
    Wizard wizard(rig.link, rig.pause);
    wizard.Activate();
    wizard.ConfirmMaximum(10);
    EXPECT_EQ(wizard.step(), Wizard::Step::Three);
    wizard.Leave();
    EXPECT_EQ(wizard.step(), Wizard::Step::Hidden);
    EXPECT_TRUE(rig.port.written.empty());
    EXPECT_TRUE(rig.dialogs.errors.empty());
}

TEST(CalibrationWizard, ARunningReadsTableRepliesDoNotMoveItToTheOtherAxis) {
    Rig rig;
    Wizard wizard(rig.link, rig.pause);
    wizard.Open(1);
    wizard.Activate();
    // A read started before the window opened reaches the second axis's tables.
    rig.Answer({0x59, 16, 0, 0, 1, 0, 9, 0x0D});
    // ASSERT ends the test if the answer did not move the link, because the checks below only mean
    // something with AxisNumber at 2.
    ASSERT_EQ(rig.link.AxisNumber, 2);
    rig.port.written.clear();
    // The frames still carry axis 1's captures and items 5 and 4, the ones chosen by Open(1).
    wizard.ConfirmMaximum(270);
    wizard.ConfirmMinimum(0, {});
    const auto frames = rig.port.Frames();
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0], CaptureCw);
    EXPECT_EQ(frames[1], Bearing(5, 270));
    EXPECT_EQ(frames[2], CaptureCcw);
    EXPECT_EQ(frames[3], Bearing(4, 0));
    EXPECT_EQ(frames[4], NoPoints);
}

TEST(CalibrationWizard, TheSecondAxisUsesItsOwnItemsAndCaptures) {
    Rig rig;
    Wizard wizard(rig.link, rig.pause);
    wizard.Open(2);
    wizard.Activate();
    wizard.ConfirmMaximum(200);
    wizard.ConfirmMinimum(10, {});
    const auto frames = rig.port.Frames();
    ASSERT_GE(frames.size(), 6u);
    // Byte 1 of each item frame holds its item, 7, 12, 11 and 13 for axis 2, and the two captures
    // differ from CaptureCw and CaptureCcw in byte 1 as well.
    EXPECT_EQ(frames[0][1], 7);
    EXPECT_EQ(frames[1], (Bytes{0x56, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0D}));
    EXPECT_EQ(frames[2][1], 12);
    EXPECT_EQ(frames[3], (Bytes{0x56, 0x03, 0x00, 0x00, 0x00, 0x00, 0x0D}));
    EXPECT_EQ(frames[4][1], 11);
    EXPECT_EQ(frames[5][1], 13);
}

} // namespace
} // namespace krt::calibration
