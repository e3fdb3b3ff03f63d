/*
 * Computes each colour's WCAG luminance from its linearised sRGB channels and the contrast ratio
 * from two luminances, then tries mixes of pure blue toward white and toward black until one
 * reaches the readable ratio.
 */
#include "app/ValueColour.h"

#include <algorithm>
#include <cmath>

namespace krt::app {

namespace {

constexpr double Readable = 4.5;

double Channel(double c)
{
    c /= 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& c)
{
    return 0.2126 * Channel(c.red()) + 0.7152 * Channel(c.green()) + 0.0722 * Channel(c.blue());
}

QColor Mixed(const QColor& from, const QColor& to, double t)
{
    const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return {mix(from.red(), to.red()), mix(from.green(), to.green()), mix(from.blue(), to.blue())};
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // Adding 0.05 keeps the ratio finite when one colour is black: white on black gives 1.05 /
    // 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableBlue(const QColor& background)
{
    const QColor blue(0, 0, 255);
    QColor best = blue;
    // The smallest step away from blue, toward white or toward black, that reads well.
    for (int step = 0; step <= 20; ++step) {
        for (const QColor& end : {QColor(Qt::white), QColor(Qt::black)}) {
            const QColor candidate = Mixed(blue, end, step / 20.0);
            if (ContrastRatio(candidate, background) >= Readable)
                return candidate;
            if (ContrastRatio(candidate, background) > ContrastRatio(best, background))
                best = candidate;
        }
    }
    return best;
}

} // namespace krt::app
