#pragma once
// The calibration steps: the user turns the rotator to its clockwise end and
// gives the antenna's bearing there (step 2), then to its counter-clockwise end
// (step 3). Each confirmation tells the controller to capture the end position
// and which bearing belongs to it. The wizard sends through the link and never
// waits for the controller: the replies only stop the link's timers.

#include "protocol/Link.h"
#include "protocol/Seams.h"

#include <functional>
#include <optional>

namespace krt::calibration {

inline constexpr int StepPauseMs = 500;
inline constexpr int AzimuthRotator = 0;

// The bearing sent for the clockwise end after step 3, when it must be moved
// above the counter-clockwise end's bearing (an overlap past north is given in
// degrees above 360): for P2 − P3 ≤ 180, P2 + 360 (or + 720 when P2 < P3),
// less 360 again when that lies more than 540 above P3. nullopt when
// P2 − P3 > 180: the bearing of step 2 stands.
[[nodiscard]] std::optional<int> CorrectedMaximum(int maximum, int minimum);

class Wizard {
public:
    enum class Step { Hidden, Two, Three };

    Wizard(protocol::Link& link, protocol::Pause& pause) : link_(link), pause_(pause) {}

    // The window is shown for `axis` (the "Calibration" button asks for axis 1).
    // Every frame of this visit addresses that axis, whatever replies of a
    // read still running meanwhile do to the link's AxisNumber.
    void Open(int axis) { axis_ = axis; }
    // Every activation of the window: back to step 2, and the rotator type
    // (azimuth) is written again.
    void Activate();
    // Step-2 OK with the bearing of the clockwise end.
    void ConfirmMaximum(int maximum);
    // Step-3 OK with the bearing of the counter-clockwise end: the captures and
    // bearings with their pauses; then `close` (the window goes) and a read of
    // the new calibration.
    void ConfirmMinimum(int minimum, const std::function<void()>& close);
    // Exit or the window's close box: nothing is sent, nothing is read.
    void Leave() { step_ = Step::Hidden; }

    [[nodiscard]] Step step() const { return step_; }

private:
    [[nodiscard]] int axis() const { return axis_; }
    void writeItem(int item, int value, bool timed);

    protocol::Link& link_;
    protocol::Pause& pause_;
    Step step_ = Step::Hidden;
    int maximum_ = 0;
    int axis_ = 1;
};

} // namespace krt::calibration
