/*
 * Grows fixed-pixel window layouts by the desktop font's ratio to the 9-point font they were drawn
 * for. Every child placed by hand is moved and resized by the same factor.
 */
#include "widgets/LayoutScale.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace krt::widgets {

double DesktopFontScale(const QFont& desktop)
{
    const double points = desktop.pointSizeF();
    // A 12-point desktop gives 12/9 ≈ 1.33 and an 8-point one gives 1. A font sized in pixels
    // reports no point size and also gives 1.
    return points > 0 ? std::max(1.0, points / DrawnForDesktopPoints) : 1.0;
}

int Scaled(int pixels, double scale)
{
    // std::lround rounds halves away from zero: 15 px at 1.5 becomes 23.
    return static_cast<int>(std::lround(pixels * scale));
}

void ScaleLayout(QWidget& window, double scale)
{
    if (scale == 1.0)
        return;
    const auto scaled = [scale](int pixels) { return Scaled(pixels, scale); };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        QWidget* parent = w->parentWidget();
        // Separate windows, children of nested windows, and widgets whose parent has a layout keep
        // their geometry.
        if (w->isWindow() || w->window() != &window || !parent || parent->layout())
            continue;
        // The inner parts of a list or a scrolled pane follow their owner's size.
        if (qobject_cast<QComboBox*>(parent) || qobject_cast<QAbstractScrollArea*>(parent) ||
            (parent->parentWidget() && qobject_cast<QAbstractScrollArea*>(parent->parentWidget())))
            continue;
        const QRect g = w->geometry();
        auto* label = qobject_cast<QLabel*>(w);
        // A non-wrapping label only moves and then fits its text; a wrapping label needs its width
        // scaled too.
        if (label && !label->wordWrap()) {
            label->move(scaled(g.x()), scaled(g.y()));
            label->adjustSize();
        } else {
            w->setGeometry(scaled(g.x()), scaled(g.y()), scaled(g.width()), scaled(g.height()));
        }
    }
}

} // namespace krt::widgets
