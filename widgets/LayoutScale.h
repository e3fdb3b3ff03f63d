#pragma once
// The windows' fixed pixel layouts were drawn for a narrow 8-point face on a
// desktop whose font is Qt's default of 9 points. With a larger desktop font
// the whole layout (windows, controls, offsets) grows by the fonts' ratio, so
// that no caption is clipped and nothing overlaps; at the default it is the
// layout as drawn.

class QFont;
class QWidget;

namespace krt::widgets {

inline constexpr double DrawnForDesktopPoints = 9.0;
inline constexpr double DrawnFacePoints = 8.0;

// The desktop font's ratio to the one the layouts were drawn for; never below 1.
[[nodiscard]] double DesktopFontScale(const QFont& desktop);

// `pixels` of the drawn layout at `scale`.
[[nodiscard]] int Scaled(int pixels, double scale);

// Moves and sizes every control inside `window` by `scale` (a label that
// sizes itself to its text goes on doing so). Controls that a parent's own
// layout places are left to it.
void ScaleLayout(QWidget& window, double scale);

} // namespace krt::widgets
