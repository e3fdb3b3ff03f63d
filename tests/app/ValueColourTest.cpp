// Values stay readable whatever the desktop's theme: the window drawn with a
// light and with a dark palette, every value label and the log measured.
#include "AppTestSupport.h"

#include "app/ValueColour.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>

namespace krt::app::test {
namespace {

// Dark theme: its window grey 0x353535 is also one of the backgrounds the rule test checks
// directly.
QPalette Dark()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, Qt::white);
    return p;
}

// Light theme: a near-white window and a white base behind black text; roles not set keep
// QPalette's defaults.
QPalette Light()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Text, Qt::black);
    return p;
}

// Empty fixture that only brings AppTest's setup and makeWindow into the TEST_F below.
class ValueColour : public AppTest {};

TEST_F(ValueColour, EveryValueAndTheLogReadWellOnALightAndADarkTheme)
{
    // The application palette is global, so it is saved here and put back after the loop; EXPECT
    // failures do not leave the test, so a failing check still reaches the restore.
    const QPalette before = QApplication::palette();
    for (const auto& [name, palette] : {std::pair{"light", Light()}, std::pair{"dark", Dark()}}) {
        SCOPED_TRACE(name);
        QApplication::setPalette(palette);
        // A fresh window per theme, built after setPalette so it starts from the palette under
        // test.
        const auto w = makeWindow();
        for (QLabel* label : {w->Label2, w->Label4, w->Label8, w->Label10, w->Label11, w->Label13, w->Label14,
                              w->Label6, w->Label16}) {
            const QPalette& p = label->palette();
            // Each label's own palette is measured, so colours set on the label count rather than
            // the application's; the label's name tags a failure.
            EXPECT_GE(ContrastRatio(p.color(QPalette::WindowText), p.color(QPalette::Window)), 4.5)
                << label->objectName().toStdString();
            // Blue must stay stronger than red, so contrast may not be bought by giving up the
            // blue hue.
            EXPECT_GT(p.color(QPalette::WindowText).blue(), p.color(QPalette::WindowText).red()) << "still blue";
        }
        const QPalette& log = w->Memo1->palette();
        // The log is checked on Text over Base, the roles a text edit draws with, not the Window
        // roles.
        EXPECT_GE(ContrastRatio(log.color(QPalette::Text), log.color(QPalette::Base)), 4.5);
    }
    QApplication::setPalette(before);
}

TEST(ValueColourRule, PlainBlueWhereItReadsAndTheNearestReadableBlueElsewhere)
{
    // Where plain blue already passes, as on white, it comes back unchanged.
    EXPECT_EQ(ReadableBlue(Qt::white), QColor(0, 0, 255));
    // White on black must give 21, pinning the scale on which the 4.5 thresholds are read.
    EXPECT_NEAR(ContrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    for (const QColor background : {QColor(0x35, 0x35, 0x35), QColor(Qt::black), QColor(255, 0, 0), QColor(0, 0, 128)})
        EXPECT_GE(ContrastRatio(ReadableBlue(background), background), 4.5) << background.name().toStdString();
}

} // namespace
} // namespace krt::app::test
