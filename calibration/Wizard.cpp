#include "calibration/Wizard.h"

#include "protocol/Frames.h"

namespace krt::calibration {

namespace {

constexpr int HalfTurn = 180;
constexpr int Turn = 360;
constexpr int LargestSpan = 540;

} // namespace

std::optional<int> CorrectedMaximum(int maximum, int minimum) {
    if (maximum - minimum > HalfTurn)
        return std::nullopt;
    int corrected = maximum + (maximum - minimum >= 0 ? Turn : 2 * Turn);
    if (corrected - minimum > LargestSpan)
        corrected -= Turn;
    return corrected;
}

void Wizard::writeItem(int item, int value, bool timed) {
    link_.SendUserFrame(protocol::CalibrationFrame(item, protocol::ModeSingleWrite, value, 0),
                        protocol::CalibrationLength, timed);
}

// Items of axis a: 7a-7 the rotator type, 7a-3 and 7a-2 the bearings of the
// counter-clockwise and clockwise ends, 7a-1 the point count. Captures: 3a-3
// the counter-clockwise end, 3a-2 the clockwise end.
void Wizard::Activate() {
    step_ = Step::Two;
    maximum_ = 0;
    writeItem(7 * axis() - 7, AzimuthRotator, true);
}

void Wizard::ConfirmMaximum(int maximum) {
    maximum_ = maximum;
    link_.SendUserFrame(protocol::CaptureFrame(3 * axis() - 2), protocol::CaptureLength, true);
    writeItem(7 * axis() - 2, maximum, true);
    step_ = Step::Three;
}

void Wizard::ConfirmMinimum(int minimum, const std::function<void()>& close) {
    link_.SendUserFrame(protocol::CaptureFrame(3 * axis() - 3), protocol::CaptureLength, false);
    pause_.Pause(StepPauseMs);
    writeItem(7 * axis() - 3, minimum, false);
    pause_.Pause(StepPauseMs);
    writeItem(7 * axis() - 1, 0, false);
    pause_.Pause(StepPauseMs);
    if (const auto corrected = CorrectedMaximum(maximum_, minimum)) {
        writeItem(7 * axis() - 2, *corrected, false);
        pause_.Pause(StepPauseMs);
    }
    step_ = Step::Hidden;
    if (close)
        close();
    link_.RequestRead();
}

} // namespace krt::calibration
