/*
 * Checks the main window's controls against a fixed inventory and the layout rules they keep.
 * Inventory lists each named control with its class, parent, caption, tooltip, geometry, colour
 * and visibility as built in an empty folder. The first test also proves that no other control
 * with a numbered designer-style name exists. Further tests cover list items, numeric ranges,
 * stacking, tab order, growth with a larger desktop font, and whether captions and list items fit
 * in both shipped languages. DesktopFont sets the application font for the windows built while it
 * lives, and shownIn builds a shown window with the shipped language table.
 */
#include "AppTestSupport.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QFile>
#include <QFrame>
#include <QApplication>
#include <QRegularExpression>
#include <QStyle>
#include <QStatusBar>
#include <QStyleOptionComboBox>
#include <QTest>

#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include "app/TComSelectForm.h"
#include "calibration/TForm2.h"
#include "widgets/NumEdit.h"

namespace krt::app::test {
namespace {

// Marks a width or height that is not fixed; the test then compares against the label's sizeHint
// instead.
constexpr int TextSized = -1; // labels take the size of their text

struct Control {
    const char* name;
    const char* kind;
    const char* parent;
    const char* caption;
    const char* hint;
    QRect geometry; // width and height TextSized for labels
    // blue means the text is drawn in pure blue. visible means shown within the window, which is
    // false for developer-only controls unless DeveloperMode is set.
    bool blue;
    bool visible;
};

// AT places a label whose size comes from its text.
#define AT(x, y) QRect(x, y, TextSized, TextSized)
// Controls marked Dev are always built but are visible only when DeveloperMode is set.
constexpr bool Dev = DeveloperMode;
// The parameter lists: a choice counts once it is committed.
constexpr const char* List = "krt::widgets::ChoiceList";

// As built and started in an empty folder (port 1 and "EN" selected).
const Control Inventory[] = {
    {"GroupBox1", "QGroupBox", "Form1", "Info", "", {0, 0, 406, 36}, false, true},
    {"Label1", "QLabel", "GroupBox1", "Firmware:", "", AT(5, 15), false, true},
    {"Label2", "QLabel", "GroupBox1", "Firmware", "", AT(55, 15), true, true},
    {"Label3", "QLabel", "GroupBox1", "Baudrate:", "", AT(110, 15), false, true},
    {"Label4", "QLabel", "GroupBox1", "Baudrate", "", AT(160, 15), true, true},
    {"Button11", "QPushButton", "GroupBox1", "Compile", "", {325, 6, 75, 25}, false, Dev},
    {"Label8", "QLabel", "Form1", "Mux", "", AT(95, 0), true, true},
    {"Label16", "QLabel", "Form1", "0", "", AT(130, 45), true, true},
    {"Panel1", "QFrame", "Form1", "", "", {0, 40, 406, 66}, false, true},
    {"Button2", "QPushButton", "Panel1", "Read KRT", "", {5, 5, 75, 25}, false, true},
    {"Button3", "QPushButton", "Panel1", "Default", "", {85, 5, 75, 25}, false, true},
    {"Button4", "QPushButton", "Panel1", "Help", "", {245, 5, 75, 25}, false, true},
    {"Button7", "QPushButton", "Panel1", "Exit", "", {325, 5, 75, 25}, false, true},
    {"Button8", "QPushButton", "Panel1", "Calibration", "", {5, 35, 75, 25}, false, true},
    {"Button5", "QPushButton", "Panel1", "Save", "", {245, 35, 75, 25}, false, true},
    {"Button6", "QPushButton", "Panel1", "Load", "", {325, 35, 75, 25}, false, true},
    {"Button1", "QPushButton", "Form1", "Firmware", "", {165, 45, 75, 25}, false, true},
    {"GroupBox5", "QGroupBox", "Form1", "Configuration", "", {0, 110, 406, 46}, false, true},
    {"Label17", "QLabel", "GroupBox5", "COM:", "", AT(5, 20), false, true},
    {"ComboBox1", "QComboBox", "GroupBox5", "1", "1..32", {35, 15, 41, 21}, false, true},
    {"Label18", "QLabel", "GroupBox5", "Language:", "", AT(80, 20), false, true},
    {"ComboBox2", "QComboBox", "GroupBox5", "EN", "EN - DE", {135, 15, 41, 21}, false, true},
    {"Label19", "QLabel", "GroupBox5", "Protocol:", "", AT(180, 20), false, true},
    {"ComboBox3", List, "GroupBox5", "", "GS232A - GS232B - DCU1", {225, 15, 70, 21}, false, true},
    {"Label52", "QLabel", "GroupBox5", "Baudrate:", "", AT(295, 20), false, true},
    {"ComboBox6", List, "GroupBox5", "", "4800 - 9600", {345, 15, 55, 21}, false, true},
    {"GroupBox2", "QGroupBox", "Form1", "Calibration-data axis", "", {0, 160, 406, 41}, false, true},
    {"Label7", "QLabel", "GroupBox2", "ADC-Data:", "", AT(5, 20), false, true},
    {"Label10", "QLabel", "GroupBox2", "min", "", AT(65, 20), true, true},
    {"Label11", "QLabel", "GroupBox2", "max", "", AT(90, 20), true, true},
    {"Label12", "QLabel", "GroupBox2", "Bearings:", "", AT(135, 20), false, true},
    {"Label13", "QLabel", "GroupBox2", "0", "", AT(185, 20), true, true},
    {"Label14", "QLabel", "GroupBox2", "0", "", AT(215, 20), true, true},
    {"Label5", "QLabel", "GroupBox2", "Radius:", "", AT(250, 20), false, true},
    {"Label6", "QLabel", "GroupBox2", "max", "", AT(295, 20), true, true},
    {"GroupBox4", "QGroupBox", "Form1", "Configuration axis", "", {0, 205, 201, 121}, false, true},
    {"Label34", "QLabel", "GroupBox4", "Delay before move:", "", AT(5, 19), false, true},
    {"NumEdit2", "krt::widgets::NumEdit", "GroupBox4", "0", "0..5000 ms", {145, 15, 50, 21}, false, true},
    {"Label37", "QLabel", "GroupBox4", "Antenna-offset:", "", AT(5, 39), false, true},
    {"NumEdit5", "krt::widgets::NumEdit", "GroupBox4", "0", "-180°..+180°", {145, 35, 50, 21}, false, true},
    {"Label38", "QLabel", "GroupBox4", "Endstop CCW/DWN:", "", AT(5, 59), false, true},
    {"NumEdit6", "krt::widgets::NumEdit", "GroupBox4", "0", "0°..179° relative to endstop", {145, 55, 50, 21}, false, true},
    {"Label39", "QLabel", "GroupBox4", "Endstop CW/UP:", "", AT(5, 79), false, true},
    {"NumEdit7", "krt::widgets::NumEdit", "GroupBox4", "0", "0°..179° relative to endstop", {145, 75, 50, 21}, false, true},
    {"Label41", "QLabel", "GroupBox4", "Tolerance:", "", AT(5, 99), false, true},
    {"NumEdit9", "krt::widgets::NumEdit", "GroupBox4", "0", "0°..10°", {145, 95, 50, 21}, false, true},
    {"GroupBox7", "QGroupBox", "Form1", "Configuration speed", "", {205, 205, 201, 121}, false, true},
    {"Label32", "QLabel", "GroupBox7", "Speed function", "", AT(5, 21), false, true},
    {"ComboBox4", List, "GroupBox7", "", "none - Yaesu/Kenpro - Create", {100, 17, 95, 21}, false, true},
    {"Label33", "QLabel", "GroupBox7", "low-speed ", "", AT(5, 46), false, true},
    {"ComboBox5", List, "GroupBox7", "", "1-2-3-4", {125, 42, 70, 21}, false, true},
    {"Label35", "QLabel", "GroupBox7", "high-speed", "", AT(5, 71), false, true},
    {"ComboBox7", List, "GroupBox7", "", "1-2-3-4", {125, 67, 70, 21}, false, true},
    {"Label9", "QLabel", "GroupBox7", "Speed angle", "", AT(5, 96), false, true},
    {"ComboBox8", List, "GroupBox7", "", "0-10-20-30", {125, 92, 70, 21}, false, true},
    {"Memo1", "QPlainTextEdit", "Form1", "", "log", {0, 330, 406, 76}, true, true},
    {"Button14", "QPushButton", "Form1", "X", "clear log", {385, 335, 20, 20}, false, true},
    {"Button15", "QPushButton", "Form1", "S", "save log", {385, 355, 20, 25}, false, true},
    {"Memo2", "QPlainTextEdit", "Form1", "Memo2", "", {0, 410, 406, 81}, false, Dev},
};
#undef AT

bool IsBlue(const QWidget* w)
{
    // Plain text panes colour their text through the Text role, labels and other widgets through
    // WindowText; either must be exactly Qt::blue.
    const QPalette::ColorRole role = qobject_cast<const QPlainTextEdit*>(w) ? QPalette::Text : QPalette::WindowText;
    return w->palette().color(role) == QColor(Qt::blue);
}

// Matches numbered designer names such as Label12 or Panel1, so the helper widgets Qt creates
// inside controls are not counted.
const QRegularExpression ControlName(QStringLiteral("^(Label|Button|ComboBox|NumEdit|Memo|GroupBox|Panel)\\d+$"));

class TForm1Layout : public AppTest {
protected:
    // The window shown in a shipped language (the language file copied in first).
    std::unique_ptr<TForm1> shownIn(const char* language)
    {
        // Copied only once, so a test can build several windows in the same folder.
        if (!exists(QStringLiteral("KRT-M_language.csv")))
            EXPECT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                    path(QStringLiteral("KRT-M_language.csv"))));
        // Port 1 and the given language, placed at 50,50.
        writeFile(QStringLiteral("KRT-M.ini"), QByteArray("1\r\n") + language + "\r\n50\r\n50\r\n");
        auto window = makeWindow();
        window->show();
        return window;
    }
};

TEST_F(TForm1Layout, HasEveryControlWithItsCaptionHintGeometryAndVisibility)
{
    const auto window = makeWindow();
    std::set<QString> listed;
    for (const Control& c : Inventory) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        listed.insert(name);
        auto* w = window->findChild<QWidget*>(name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(c.parent));
        EXPECT_EQ(Caption(w), QString::fromUtf8(c.caption));
        EXPECT_EQ(w->toolTip(), QString::fromUtf8(c.hint));
        EXPECT_EQ(w->pos(), c.geometry.topLeft());
        // For text-sized labels the expected size is the label's own size hint.
        const QSize size = c.geometry.width() == TextSized ? w->sizeHint() : c.geometry.size();
        EXPECT_EQ(w->size(), size);
        EXPECT_EQ(IsBlue(w), c.blue);
        EXPECT_EQ(w->isVisibleTo(window.get()), c.visible);
    }
    std::set<QString> present;
    // Every numbered control in the window must appear in Inventory, and every listed one was
    // found above, so the two sets must match.
    for (const QWidget* w : window->findChildren<QWidget*>())
        if (ControlName.match(w->objectName()).hasMatch())
            present.insert(w->objectName());
    EXPECT_EQ(present, listed);
}

TEST_F(TForm1Layout, ControlsAreTheMembersOfTheSameName)
{
    const auto window = makeWindow();
    // Checks that the public members point at the widgets with those object names.
    const std::pair<const char*, QWidget*> members[] = {
        {"Button2", window->Button2},     {"Label16", window->Label16}, {"Label8", window->Label8},
        {"ComboBox6", window->ComboBox6}, {"NumEdit2", window->NumEdit2}, {"Memo1", window->Memo1},
        {"Button11", window->Button11},   {"Memo2", window->Memo2},     {"Panel1", window->Panel1},
    };
    for (const auto& [name, member] : members)
        EXPECT_EQ(member->objectName(), QString::fromLatin1(name));
}

TEST_F(TForm1Layout, ListsHoldTheirItemsAndOnlyPortAndLanguageTakeTypedText)
{
    const auto window = makeWindow();
    QStringList ports;
    // The port list holds 0 to 32, which is 33 items.
    for (int n = 0; n <= 32; ++n)
        ports << QString::number(n);
    const std::pair<QComboBox*, QStringList> lists[] = {
        {window->ComboBox1, ports},
        {window->ComboBox2, {"EN", "DE"}},
        {window->ComboBox3, {"GS232A", "GS232B", "DCU1"}},
        {window->ComboBox6, {"4800", "9600"}},
        {window->ComboBox4, {"none", "Yaesu/Kenpro", "Create"}},
        {window->ComboBox5, {"1", "2", "3", "4"}},
        {window->ComboBox7, {"1", "2", "3", "4"}},
        {window->ComboBox8, {"0", "10", "20", "30"}},
    };
    for (const auto& [combo, items] : lists) {
        SCOPED_TRACE(combo->objectName().toStdString());
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i)
            shown << combo->itemText(i);
        EXPECT_EQ(shown, items);
        // Only the port and language boxes take typed text; the other lists start with no item
        // selected.
        const bool typed = combo == window->ComboBox1 || combo == window->ComboBox2;
        EXPECT_EQ(combo->isEditable(), typed);
        if (!typed) {
            EXPECT_EQ(combo->currentIndex(), -1);
        }
    }
}

TEST_F(TForm1Layout, EntriesAreNumericWithTheirRanges)
{
    const auto window = makeWindow();
    const std::tuple<widgets::NumEdit*, int, int> entries[] = {
        {window->NumEdit2, 0, 5000}, {window->NumEdit5, -180, 180}, {window->NumEdit6, 0, 179},
        {window->NumEdit7, 0, 179},  {window->NumEdit9, 0, 10},
    };
    for (const auto& [edit, minimum, maximum] : entries) {
        SCOPED_TRACE(edit->objectName().toStdString());
        EXPECT_FALSE(edit->isReadOnly());
        EXPECT_EQ(edit->MinValue(), minimum);
        EXPECT_EQ(edit->MaxValue(), maximum);
        // Only the horizontal part of the alignment is compared.
        EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    }
}

// Where a label's text is drawn: its glyphs, not its box.
QRect Ink(const QLabel* label)
{
    // The text's bounding rectangle in the label's font, moved from the label's own coordinates
    // into its parent's.
    return label->fontMetrics().boundingRect(label->text()).translated(label->pos());
}

// In both shipped languages, the text of every label ends at least one pixel
// before the control or the text that follows it on its row.
// The desktop's font for the windows made meanwhile: 0 points is the default.
class DesktopFont {
public:
    // before_ keeps the application font for the destructor to restore; 0 or less leaves the font
    // unchanged.
    explicit DesktopFont(double points) : before_(QApplication::font())
    {
        if (points <= 0)
            return;
        QFont larger = before_;
        larger.setPointSizeF(points);
        QApplication::setFont(larger);
    }
    ~DesktopFont() { QApplication::setFont(before_); }

private:
    QFont before_;
};

// The layouts' rules below hold at the default font and with a 16-point
// desktop font, where the whole window grows by 16/9.
constexpr double DesktopPoints[] = {0, 16};

// For each visible label except the two holders, the ink must lie inside its parent, and any
// sibling on the same row to its right must start at least one pixel after the ink ends. QRect's
// right() is the last pixel, so with ink right 49 a sibling at left 51 leaves 51 - 49 - 1 = 1 free
// pixel and passes, while one at 50 fails.
TEST_F(TForm1Layout, CaptionsKeepClearOfTheirNeighboursInEveryShippedLanguage)
{
    for (const double points : DesktopPoints)
    for (const char* language : {"EN", "DE"}) {
        SCOPED_TRACE(language + std::string(" at ") + std::to_string(points) + " points");
        const DesktopFont font(points);
        const auto window = shownIn(language);
        ASSERT_EQ(window->ComboBox2->currentText(), QString::fromLatin1(language));
        for (const QLabel* label : window->findChildren<QLabel*>()) {
            if (!label->isVisible() || label == window->Label8 || label == window->Label16)
                continue; // the holders lie under their cover on purpose
            const QRect ink = Ink(label);
            EXPECT_TRUE(label->parentWidget()->rect().contains(ink)) << label->objectName().toStdString();
            for (const QWidget* other : label->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const auto* next = qobject_cast<const QLabel*>(other);
                // Labels are measured by their ink, other controls by their geometry.
                const QRect box = next ? Ink(next) : other->geometry();
                // Same row means the two vertical ranges overlap.
                const bool onTheRow = box.top() <= ink.bottom() && box.bottom() >= ink.top();
                // Siblings that start at or left of the label's ink are not checked against it.
                if (other == label || !other->isVisible() || !onTheRow || box.left() <= ink.left())
                    continue;
                EXPECT_GE(box.left() - ink.right() - 1, 1)
                    << label->objectName().toStdString() << " \"" << label->text().toStdString() << "\" runs into "
                    << other->objectName().toStdString();
            }
        }
    }
}

// What showing `text` whole in `combo` needs: its width at the box's font, plus
// the two pixels a line edit (and about as much the style's own label) keeps
// clear on either side; and the room the style leaves for text beside its
// frame and arrow.
struct TextRoom {
    int needed;
    int room;
};

TextRoom RoomFor(const QComboBox* combo, const QString& text)
{
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    option.frame = combo->hasFrame();
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    // The room is the edit field's width as the style reports it for the box's current options;
    // needed adds 2 pixels on each side to the text's advance, so a 30-pixel item needs 34.
    return {combo->fontMetrics().horizontalAdvance(text) + 2 * 2, field.width()};
}

// Every list shows each of its items whole in its box, in both shipped
// languages, and the wider boxes still keep clear of what follows on their row.
TEST_F(TForm1Layout, EveryListShowsItsLongestItemWhole)
{
    for (const double points : DesktopPoints)
    for (const char* language : {"EN", "DE"}) {
        SCOPED_TRACE(language + std::string(" at ") + std::to_string(points) + " points");
        const DesktopFont font(points);
        const auto window = shownIn(language);
        const auto combos = window->findChildren<QComboBox*>();
        // All eight lists in Inventory must be found.
        ASSERT_EQ(combos.size(), 8);
        for (const QComboBox* combo : combos) {
            for (int i = 0; i < combo->count(); ++i) {
                const QString item = combo->itemText(i);
                const TextRoom text = RoomFor(combo, item);
                EXPECT_LE(text.needed, text.room)
                    << combo->objectName().toStdString() << " cuts \"" << item.toStdString() << "\"";
            }
            for (const QWidget* other : combo->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (other == combo || !other->isVisible())
                    continue;
                const auto* label = qobject_cast<const QLabel*>(other);
                const QRect box = label ? Ink(label) : other->geometry();
                // After widening, no visible sibling, whether a label's ink or a control's box,
                // may overlap the list.
                EXPECT_FALSE(box.intersects(combo->geometry()))
                    << combo->objectName().toStdString() << " overlaps " << other->objectName().toStdString();
            }
            EXPECT_TRUE(combo->parentWidget()->rect().contains(combo->geometry())) << combo->objectName().toStdString();
        }
    }
}

TEST_F(TForm1Layout, WindowHasItsCaptionSizeFontAndColour)
{
    const auto window = makeWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Service-Tool KRT-Zara V1.1"));
    // The status line adds its row under the log (or the second memo).
    EXPECT_EQ(window->size(), QSize(406, (Dev ? 491 : 406) + window->StatusBar1->height()));
    // The status bar is 20 pixels high and starts where the log ends, at 406, or at 491 below the
    // second memo in developer mode.
    EXPECT_EQ(window->StatusBar1->geometry(), QRect(0, Dev ? 491 : 406, 406, 20));
    EXPECT_EQ(window->font().pointSize(), 8);
    EXPECT_EQ(window->font().styleHint(), QFont::SansSerif);
    // Developer builds paint the window background red.
    EXPECT_EQ(window->palette().color(QPalette::Window) == QColor(255, 0, 0), Dev);
}

TEST_F(TForm1Layout, ALargerDesktopFontGrowsTheWholeWindowByItsRatio)
{
    const DesktopFont font(16);
    const auto window = makeWindow();
    // Worked: the window's 406 pixels become lround(406 × 16/9) = lround(721.8) = 722, and 205
    // becomes 364; the font grows from 8 to about 14.22 points.
    const double ratio = 16.0 / 9.0;
    const auto grown = [ratio](int pixels) { return static_cast<int>(std::lround(pixels * ratio)); };
    EXPECT_EQ(window->width(), grown(406));
    EXPECT_NEAR(window->font().pointSizeF(), 8 * ratio, 0.01);
    EXPECT_EQ(window->GroupBox4->geometry(), QRect(0, grown(205), grown(201), grown(121)));
    EXPECT_EQ(window->NumEdit2->geometry(), QRect(grown(145), grown(15), grown(50), grown(21)));
    EXPECT_EQ(window->Label34->pos(), QPoint(grown(5), grown(19)));
    // Labels keep the size of their text rather than a scaled box.
    EXPECT_EQ(window->Label34->size(), window->Label34->sizeHint());
    // The window ends right below the status bar.
    EXPECT_EQ(window->height(), window->StatusBar1->geometry().bottom() + 1);
    // The calibration window built from this window grows by the same ratio: its 446 pixels become
    // 793.
    const auto wizard = MakeCalibrationWindow(*window);
    EXPECT_EQ(wizard->width(), grown(446));
    EXPECT_EQ(wizard->Button1->geometry(), QRect(grown(365), grown(5), grown(75), grown(25)));
}

// "Select Port" grows with the desktop's font by the main window's ratio, its
// texts whole and inside it.
TEST_F(TForm1Layout, SelectPortGrowsByTheMainWindowsRatio)
{
    for (const double points : DesktopPoints) {
        SCOPED_TRACE(points);
        const DesktopFont font(points);
        // At the default font the ratio is 1, so the form keeps its client size.
        const double ratio = points > 0 ? points / 9.0 : 1.0;
        const auto grown = [ratio](int pixels) { return static_cast<int>(std::lround(pixels * ratio)); };
        TComSelectForm form;
        EXPECT_EQ(form.size(), QSize(grown(TComSelectForm::ClientWidth), grown(TComSelectForm::ClientHeight)));
        EXPECT_NEAR(form.font().pointSizeF(), 8 * ratio, 0.01);
        EXPECT_EQ(form.OkBtn->geometry(), QRect(grown(8), grown(95), grown(85), grown(27)));
        EXPECT_EQ(form.PortsComboBox->geometry(), QRect(grown(8), grown(64), grown(201), grown(21)));
        EXPECT_EQ(form.Label1->pos(), QPoint(grown(18), grown(14)));
        EXPECT_EQ(form.DeviceLabel->width(), grown(201));
        // Each label is at least as wide as its text and ends inside the form.
        for (const QLabel* label : {form.Label1, form.Label2, form.AdaptersLabel}) {
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << Caption(label).toStdString();
            EXPECT_LE(label->geometry().right(), form.width()) << Caption(label).toStdString();
        }
    }
}

TEST_F(TForm1Layout, HoldersLieUnderTheirCoverAndTheButtonsOverThePanes)
{
    const auto window = makeWindow();
    window->show();
    const std::pair<QWidget*, bool> seen[] = {
        {window->Label8, false}, {window->Label16, false}, {window->Button1, true},
        {window->Button14, true}, {window->Button15, true},
    };
    for (const auto& [control, onTop] : seen) {
        SCOPED_TRACE(control->objectName().toStdString());
        // The control's centre in window coordinates. Whether childAt finds the control there
        // shows whether it is on top: Label8 and Label16 must be covered, the buttons uncovered.
        const QPoint centre = control->mapTo(window.get(), control->rect().center());
        EXPECT_EQ(window->childAt(centre) == control, onTop);
    }
}

TEST_F(TForm1Layout, TabAndShiftTabMoveOnFromTheLogPane)
{
    const auto window = makeWindow();
    window->show();
    window->activateWindow();
    // Key clicks only move focus in an active window, so the test waits for activation first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->Memo1->setFocus();
    ASSERT_TRUE(window->Memo1->hasFocus());
    const QString logBefore = window->Memo1->toPlainText();
    // Tab must leave the log pane rather than insert a tab character; Backtab from the newly
    // focused widget brings focus back.
    QTest::keyClick(window->Memo1, Qt::Key_Tab);
    EXPECT_FALSE(window->Memo1->hasFocus());
    EXPECT_EQ(window->Memo1->toPlainText(), logBefore) << "no tab typed into the log";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(window->Memo1->hasFocus());
}

TEST_F(TForm1Layout, TabOrderRunsFromTheLogPaneThroughTheGroups)
{
    const auto window = makeWindow();
    QStringList order;
    // Walks the focus chain once round from Memo1, keeping only numbered controls that accept Tab
    // focus; the blue value labels are in the chain too.
    QWidget* w = window->Memo1;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && ControlName.match(w->objectName()).hasMatch())
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != window->Memo1);
    const QStringList expected = {
        "Memo1",     "Label2",    "Label4",    "Button11",  "Button1",   "Button2",   "Button3",
        "Button4",   "Button7",   "Button8",   "Button5",   "Button6",   "Label10",   "Label11",
        "Label13",   "Label14",   "Label6",    "ComboBox1", "ComboBox2", "ComboBox3", "ComboBox6",
        "NumEdit2",  "NumEdit5",  "NumEdit6",  "NumEdit7",  "NumEdit9",  "ComboBox4", "ComboBox5",
        "ComboBox7", "ComboBox8", "Button14",  "Button15",  "Memo2",
    };
    EXPECT_EQ(order, expected);
}

} // namespace
} // namespace krt::app::test
