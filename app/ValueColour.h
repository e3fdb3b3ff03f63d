#pragma once
// The colour the window draws values in (firmware, baud, ADC, bearings, radius
// and the log): blue, as far as it stays readable on the background the
// desktop's theme gives it.

#include <QColor>

namespace krt::app {

// WCAG contrast ratio of two colours, 1 to 21.
[[nodiscard]] double ContrastRatio(const QColor& a, const QColor& b);

// Blue when it reads well on `background` (a ratio of at least 4.5, WCAG AA);
// otherwise the blue nearest to it, lightened or darkened, that does.
[[nodiscard]] QColor ReadableBlue(const QColor& background);

} // namespace krt::app
