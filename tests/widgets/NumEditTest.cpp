/*
 * Tests the NumEdit number box through real shown windows and synthetic key, mouse, clipboard and
 * input-method events. The areas covered are how values are shown and read back under English,
 * German and French separators, how range bounds are accepted, what happens on leaving the box
 * with a value outside its range, how keys and inserted text are filtered, how entering the box
 * selects its text, how errors raised while leaving are reported, the disabled colour, and changes
 * of decimals and locale. Form builds a window with two boxes whose Beep and OnExit callbacks
 * increment counters, and press turns a string into key clicks. Tests that depend on focus first
 * wait for the window to become active.
 */
#include "widgets/NumEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krt::widgets {
namespace {

// English uses a point for decimals and a comma for groups, and German the other way round; in
// French a point is neither separator.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);
const QLocale kFrench(QLocale::French, QLocale::France);

// A real window with two boxes, counting beeps and OnExit calls.
struct Form {
    Form()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(first);
        layout->addWidget(second);
        for (int i = 0; i < 2; ++i) {
            // Replacing Beep and OnExit lets the tests count refusals and departures instead of
            // making real sounds.
            edits[i]->Beep = [this] { ++beeps; };
            edits[i]->OnExit = [this, i] { ++exits[i]; };
        }
        window.show();
        window.activateWindow();
    }
    // The result must be checked, because focus tests are meaningless until the window is active.
    [[nodiscard]] bool active() { return QTest::qWaitForWindowActive(&window); }
    void reset()
    {
        beeps = 0;
        exits[0] = exits[1] = 0;
    }

    // The counters outlive the window, whose teardown still sends focus events.
    int beeps = 0;
    int exits[2] = {0, 0};
    QWidget window;
    NumEdit* first = new NumEdit(&window);
    NumEdit* second = new NumEdit(&window);
    // Aliases of first and second, so the setup loop and the exits counters can be indexed by
    // position.
    NumEdit* edits[2] = {first, second};
};

// '\b' is Backspace, '\x7f' Delete, '\t' Tab from the focused box; the rest are typed.
void press(QWidget* target, const std::string& keys)
{
    // Each character is one key click. Tab goes to whichever widget has the focus at that moment,
    // while every other key goes to target, even after the focus has moved.
    for (const char key : keys) {
        switch (key) {
        case '\b':
            QTest::keyClick(target, Qt::Key_Backspace);
            break;
        case '\x7f':
            QTest::keyClick(target, Qt::Key_Delete);
            break;
        case '\t':
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            break;
        default:
            QTest::keyClick(target, key);
        }
    }
}

std::string conversionError(const std::string& text)
{
    // The German message must match what() character for character.
    return "'" + text + "' ist kein gültiger Gleitkommawert";
}

TEST(NumEdit, StartsAsAZeroRightAlignedBoxWithoutRange)
{
    NumEdit edit;
    EXPECT_EQ(edit.text(), QStringLiteral("0"));
    EXPECT_EQ(edit.Value(), 0.0L);
    EXPECT_EQ(edit.MinValue(), 0.0L);
    EXPECT_EQ(edit.MaxValue(), 0.0L);
    EXPECT_FALSE(edit.RangeActive());
    EXPECT_EQ(edit.Decimals(), -1);
    EXPECT_TRUE(edit.AutoSelect);
    EXPECT_EQ(edit.alignment(), Qt::AlignRight | Qt::AlignVCenter);
    // By default the disabled colour is the palette's active Button colour.
    EXPECT_EQ(edit.DisabledColor(), edit.palette().color(QPalette::Active, QPalette::Button));
    EXPECT_FALSE(edit.acceptDrops());
}

TEST(NumEdit, ShowsValuesInTheStandardForm)
{
    struct Case {
        long double value;
        int decimals;
        const QLocale& locale;
        const char* shown;
    };
    // With decimals -1, a fraction shows up to 14 decimal places, and very large values switch to
    // E notation (1e20 becomes "1E20"). A fixed number of decimals rounds half away from zero, so
    // 0.125 becomes "0.13" and -0.125 becomes "-0.13". A value that rounds to zero drops its minus
    // sign: -0.001 with 2 decimals shows "0.00". 20 decimals are cut to 14.
    const Case cases[] = {
        {5000, -1, kEnglish, "5000"},
        {-180, -1, kEnglish, "-180"},
        {12.5L, -1, kEnglish, "12.5"},
        {12.5L, -1, kGerman, "12,5"},
        {1234567.25L, -1, kGerman, "1234567,25"},
        {0.1L, -1, kEnglish, "0.1"},
        {0.1, -1, kEnglish, "0.1"}, // a double's 0.1 as well
        {1.0L / 3, -1, kEnglish, "0.33333333333333"},
        {-2.0L / 3, -1, kEnglish, "-0.66666666666667"},
        {-0.0L, -1, kEnglish, "0"},
        {-1e-20L, -1, kEnglish, "0"},
        {99999999999999999.0L, -1, kEnglish, "99999999999999999"},
        {1e20L, -1, kEnglish, "1E20"},
        {-1.5e20L, -1, kGerman, "-1,5E20"},
        {123456789012345678.0L, -1, kEnglish, "1.23456789012345678E17"},
        {5, 2, kEnglish, "5.00"},
        {0.125L, 2, kEnglish, "0.13"},
        {-0.125L, 2, kEnglish, "-0.13"},
        {2.5L, 0, kEnglish, "3"},
        {-0.001L, 2, kEnglish, "0.00"},
        {0.5L, 20, kEnglish, "0.50000000000000"},
    };
    // One box is reused for every case; setting the locale, decimals and value again for each case
    // is enough.
    Form form;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        NumEdit& edit = *form.first;
        edit.setLocale(c.locale);
        edit.SetDecimals(c.decimals);
        edit.SetValue(c.value);
        EXPECT_EQ(edit.text(), QString::fromUtf8(c.shown));
        // Reading the shown text back and formatting it again must give the same text, so a value
        // shown in the box is stable.
        EXPECT_EQ(edit.FormatValue(edit.Value()), edit.text()); // the box reads its own form back
    }
    // Setting values from code never calls OnExit and never beeps.
    EXPECT_EQ(form.exits[0], 0);
    EXPECT_EQ(form.beeps, 0);
}

TEST(NumEdit, ReadsTheTextWithTheLocalesSeparators)
{
    struct Case {
        const char* text;
        const QLocale& locale;
        std::optional<long double> value; // empty: the conversion error
        int integer;
    };
    const Case cases[] = {
        {"", kEnglish, 0.0L, 0},
        {"-", kEnglish, -0.0L, 0},
        {"1,234.5", kEnglish, 1234.5L, 1234},
        {"1.234,5", kGerman, 1234.5L, 1234},
        {"12.9", kEnglish, 12.9L, 12},
        {"-12.9", kEnglish, -12.9L, -12},
        {"3E9", kEnglish, 3e9L, INT_MAX},
        {"-3E9", kEnglish, -3e9L, INT_MIN},
        {"1E20", kEnglish, 1e20L, INT_MAX},
        {".5", kEnglish, 0.5L, 0},
        {"1E-5000", kEnglish, 0.0L, 0},
        {"1E", kEnglish, std::nullopt, 0},
        {"E5", kEnglish, std::nullopt, 0},
        {"1E5000", kEnglish, std::nullopt, 0},
        {".", kEnglish, std::nullopt, 0},
        {"1.5", kGerman, 15.0L, 15}, // the point groups in German
        {"1.5", kFrench, std::nullopt, 0}, // a point that is neither separator
        {"inf", kEnglish, std::nullopt, 0},
        {"1-2", kEnglish, std::nullopt, 0},
    };
    NumEdit edit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        edit.setLocale(c.locale);
        edit.setText(QString::fromUtf8(c.text));
        if (c.value) {
            EXPECT_EQ(edit.Value(), *c.value);
            EXPECT_EQ(std::signbit(edit.Value()), std::signbit(*c.value));
            EXPECT_EQ(edit.IntegerValue(), c.integer);
        } else {
            // Value must throw FloatConversionError with the German message for the exact text,
            // and IntegerValue must throw the same type.
            try {
                static_cast<void>(edit.Value());
                ADD_FAILURE() << "no conversion error";
            } catch (const FloatConversionError& error) {
                EXPECT_EQ(error.what(), conversionError(c.text));
            }
            EXPECT_THROW(static_cast<void>(edit.IntegerValue()), FloatConversionError);
        }
    }
}

TEST(NumEdit, TakesANewBoundOnlyWhenItKeepsMinimumBelowMaximum)
{
    struct Case {
        const char* name;
        std::vector<std::pair<char, long double>> steps; // '<' sets MinValue, '>' MaxValue
        long double min;
        long double max;
    };
    // A new bound is kept only if the minimum stays at or below the maximum, which both start at
    // 0. For example, in "minimum above zero first", 10 is refused against the maximum of 0, then
    // the maximum 20 is taken, so the result is 0 to 20.
    const Case cases[] = {
        {"maximum first", {{'>', 180}, {'<', -180}}, -180, 180},
        {"minimum above zero first", {{'<', 10}, {'>', 20}}, 0, 20},
        {"then minimum", {{'<', 10}, {'>', 20}, {'<', 10}}, 10, 20},
        {"negative maximum first", {{'>', -5}}, 0, 0},
        {"negative range", {{'<', -10}, {'>', -5}}, -10, -5},
        {"maximum below minimum", {{'>', 100}, {'<', 50}, {'>', 40}}, 50, 100},
        {"minimum above maximum", {{'>', 100}, {'<', 50}, {'<', 150}}, 50, 100},
        {"maximum equal to minimum", {{'>', 100}, {'<', 50}, {'>', 50}}, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NumEdit edit;
        for (const auto& [bound, value] : c.steps) {
            if (bound == '<')
                edit.SetMinValue(value);
            else
                edit.SetMaxValue(value);
        }
        EXPECT_EQ(edit.MinValue(), c.min);
        EXPECT_EQ(edit.MaxValue(), c.max);
    }
}

TEST(NumEdit, LeavingChecksTheRange)
{
    struct Case {
        long double min;
        long double max;
        bool invalidHandler;
        const char* typed;
        const char* shown;
        int beeps;
        bool staysInBox;
        int exits;
        int invalidEntries;
        int decimals = -1;
    };
    // A value outside the range is clamped to the nearest bound, with one beep; the focus stays in
    // the box and OnExit is not called. "200-" is read as -200 because the minus toggles the sign,
    // so it is clamped to -180. Bounds of 0 and 0 mean no range, so 99999 passes. An
    // OnInvalidEntry handler takes the place of clamping: the text stays, nothing beeps, and the
    // box is left without OnExit.
    const Case cases[] = {
        {0, 5000, false, "6000", "5000", 1, true, 0, 0},
        {-180, 180, false, "200-", "-180", 1, true, 0, 0},
        {-180, 180, false, "-200", "-180", 1, true, 0, 0},
        {-180, 180, false, "-150", "-150", 0, false, 1, 0},
        {-5, -1, false, "3", "-1", 1, true, 0, 0},
        {0, 0, false, "99999", "99999", 0, false, 1, 0},
        {0, 5000, false, "5000", "5000", 0, false, 1, 0},
        {0, 5000, false, "1E3", "1000", 0, false, 1, 0},
        {0, 5000, true, "6000", "6000", 0, false, 0, 1},
        {0, 5, false, "5.04", "5.0", 0, false, 1, 0, 1}, // checked as shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Form form;
        ASSERT_TRUE(form.active());
        int invalidEntries = 0;
        if (c.invalidHandler)
            form.first->OnInvalidEntry = [&] { ++invalidEntries; };
        form.second->setFocus();
        // Either order of the two bounds can be refused; this sequence never is.
        form.first->SetDecimals(c.decimals);
        form.first->SetMinValue(c.min);
        form.first->SetMaxValue(c.max);
        form.first->SetMinValue(c.min);
        ASSERT_EQ(form.first->MinValue(), c.min);
        ASSERT_EQ(form.first->MaxValue(), c.max);
        press(form.second, "\t"); // in as a user comes in, with the text selected
        ASSERT_TRUE(form.first->hasFocus());
        // Clears anything counted while getting into the box, so only the typed keys and the Tab
        // are measured.
        form.reset();
        press(form.first, std::string(c.typed) + "\t");
        EXPECT_EQ(form.first->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(form.beeps, c.beeps);
        EXPECT_EQ(QApplication::focusWidget(), c.staysInBox ? form.first : form.second);
        EXPECT_EQ(form.exits[0], c.exits);
        EXPECT_EQ(form.exits[1], 0);
        EXPECT_EQ(invalidEntries, c.invalidEntries);
    }
}

TEST(NumEdit, ClampingInOneBoxDoesNotMakeTheNeighbourLeave)
{
    Form form;
    ASSERT_TRUE(form.active());
    form.first->SetMaxValue(5000);
    form.first->setFocus();
    // The Tab after 6000 is taken up by clamping: the box keeps the focus, OnExit is not called,
    // and the second box sees nothing.
    press(form.first, "6000\t");
    EXPECT_EQ(form.first->text(), QStringLiteral("5000"));
    EXPECT_TRUE(form.first->hasFocus());
    EXPECT_EQ(form.beeps, 1);
    EXPECT_EQ(form.exits[0], 0);
    EXPECT_EQ(form.exits[1], 0);

    // A second Tab, now with a value inside the range, leaves normally: one OnExit for the first
    // box and still none for the second.
    press(form.first, "\t");
    EXPECT_EQ(form.exits[0], 1);
    EXPECT_TRUE(form.second->hasFocus());
    EXPECT_EQ(form.exits[1], 0);
    EXPECT_EQ(form.beeps, 1);
}

// Tab out of a value outside the range keeps the focus without moving it
// first: the focus never passes to the neighbour and back, which a screen
// reader would announce as the neighbour being focused.
TEST(NumEdit, TabOutOfARangeMovesTheFocusNowhere)
{
    Form form;
    ASSERT_TRUE(form.active());
    form.first->SetMaxValue(5000);
    form.first->setFocus();
    QStringList moves;
    // Records every focus change as "from>to", so any bounce through the neighbour would appear in
    // moves.
    const auto watch = QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget* from, QWidget* to) {
        moves << (from == form.first ? "first" : from == form.second ? "second" : "other") + QStringLiteral(">") +
                     (to == form.first ? "first" : to == form.second ? "second" : "other");
    });
    press(form.first, "6000\t");
    // The whole text is replaced, so the box again holds an out-of-range 6000, this time to be
    // left with Shift+Tab.
    form.first->selectAll();
    press(form.first, "6000");
    QTest::keyClick(form.first, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(form.first->text(), QStringLiteral("5000"));
    EXPECT_TRUE(form.first->hasFocus());
    // The first Tab and the Shift+Tab were both refused with clamping, with no focus change at all
    // and two beeps in total.
    EXPECT_EQ(moves, QStringList{}) << moves.join(u' ').toStdString();
    EXPECT_EQ(form.beeps, 2);
    EXPECT_EQ(form.exits[0], 0);
    press(form.first, "\t");
    EXPECT_EQ(moves, QStringList{QStringLiteral("first>second")});
    EXPECT_EQ(form.exits[0], 1);
    QObject::disconnect(watch);
}

TEST(NumEdit, FiltersTypedKeys)
{
    struct Case {
        const char* text;
        int caret;
        int selStart;
        int selLength;
        const char* keys;
        const char* shown;
        int beeps = 0;
        int decimals = -1;
        const QLocale& locale = kEnglish;
    };
    // A minus toggles the sign of the part the caret stands in: with "1E5", caret 3 gives "1E-5"
    // and caret 1 gives "-1E5". Typing "." when a separator already exists moves behind it, so
    // "12.5" with caret 1 and ".7" gives "12.75". An exponent that would pass 4932 is refused with
    // a beep, so "1E49" with "33" ends at "1E493". Deleting the last digit of a part leaves 0, so
    // "5" with Backspace gives "0".
    const Case cases[] = {
        // refused and converted characters
        {"25", 2, 0, 0, "x", "25", 1},
        {"25", 2, 0, 0, " ", "25", 1},
        {"25", 2, 0, 0, "e", "25E"},
        // minus toggles a sign
        {"25", 2, 0, 0, "-", "-25"},
        {"25", 2, 0, 0, "--", "25"},
        {"25", 1, 0, 0, "-7", "-275"},
        {"1E5", 3, 0, 0, "-", "1E-5"},
        {"1E-5", 4, 0, 0, "-", "1E5"},
        {"1E5", 1, 0, 0, "-", "-1E5"},
        {"-25", 0, 0, 0, "3", "-325"},
        // a lone 0 gives way to the digit
        {"0", 1, 0, 0, "7", "7"},
        {"-0", 2, 0, 0, "7", "-7"},
        {"0.5", 1, 0, 0, "3", "3.5"},
        {"1E0", 3, 0, 0, "5", "1E5"},
        {"10", 2, 0, 0, "7", "107"},
        // the exponent stops at 4932
        {"1E493", 5, 0, 0, "2", "1E4932"},
        {"1E4932", 6, 0, 0, "0", "1E4932", 1},
        {"1E-493", 6, 0, 0, "3", "1E-493", 1},
        {"1E49", 4, 0, 0, "33", "1E493", 1},
        // the decimal separator
        {"12.5", 1, 0, 0, ".7", "12.75"},
        {"1E5", 1, 0, 0, ".5", "1.5E5"},
        {"12", 2, 0, 0, ",5", "12,5", 0, -1, kGerman},
        {"12", 2, 0, 0, ".", "12", 1, -1, kGerman},
        {"12", 2, 0, 0, ".", "12", 1, 0},
        {"12", 2, 0, 0, ".5", "12.5", 0, 2},
        // E
        {"12E3", 1, 0, 0, "E4", "12E43"},
        {"12", 0, 0, 0, "E3", "12E3"},
        // a selection
        {"25", 0, 0, 2, "3", "3"},
        {"1234", 0, 1, 2, "5", "154"},
        {"1234", 0, 1, 2, "-", "-14"},
        {"1234", 0, 1, 2, ".", "1234."},
        // Backspace and Delete
        {"25", 2, 0, 0, "\b", "2"},
        {"5", 1, 0, 0, "\b", "0"},
        {"-5", 2, 0, 0, "\b", "-0"},
        {"5.25", 1, 0, 0, "\b", "0.25"},
        {"5E3", 1, 0, 0, "\b", "0E3"},
        {"-5", 1, 0, 0, "\b", "5"},
        {"-", 1, 0, 0, "\b", "0"},
        {"1E5", 3, 0, 0, "\b", "1E"},
        {"12.5", 0, 0, 0, "\b", "12.5"},
        {"5", 0, 0, 0, "\x7f", "0"},
        {"12", 0, 0, 0, "\x7f", "2"},
        {"12.5", 4, 0, 0, "\x7f", "12.5"},
        {"12.5", 0, 0, 4, "\b", "0"},
        {"12.5", 0, 0, 4, "\x7f", "0"},
        {"12.5", 0, 1, 3, "\x7f", "1"},
        {"12.5", 0, 0, 2, "\b", "0.5"},
        {"-5.5", 0, 0, 2, "\b", "0.5"},
        {"5", 1, 0, 0, "\b7", "7"},
        {"5.25", 1, 0, 0, "\b7", "7.25"},
    };
    // One box is reused; text, caret or selection, locale and decimals are set for each case
    // before keys are pressed.
    Form form;
    ASSERT_TRUE(form.active());
    NumEdit& edit = *form.first;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " + " + c.keys);
        form.reset();
        edit.setLocale(c.locale);
        edit.SetDecimals(c.decimals);
        edit.setText(QString::fromUtf8(c.text));
        if (c.selLength > 0)
            edit.setSelection(c.selStart, c.selLength);
        else
            edit.setCursorPosition(c.caret);
        press(&edit, c.keys);
        EXPECT_EQ(edit.text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(form.beeps, c.beeps);
    }
    // No case presses Tab, so the box keeps the focus and OnExit is never called.
    EXPECT_TRUE(edit.hasFocus());
    EXPECT_EQ(form.exits[0], 0);
}

TEST(NumEdit, EnteringTheBoxSelectsItsText)
{
    enum class Entry { Tab, Backtab, Click, ClickAndDrag, ClickAgain };
    struct Case {
        Entry entry;
        long double value;
        const char* typed;
        const char* shown;
    };
    // Every way of entering the box selects the whole text, so a typed digit replaces it. Only the
    // click that enters does this: the second click, 500 ms later, puts the caret at the left, so
    // "3" is inserted before "25".
    const Case cases[] = {
        {Entry::Tab, 0, "7", "7"},
        {Entry::Backtab, 25, "3", "3"},
        {Entry::Click, 0, "7", "7"},
        {Entry::Click, 25, "3", "3"},
        {Entry::ClickAndDrag, 12345, "9", "9"},
        {Entry::ClickAgain, 25, "3", "325"}, // only the click that enters selects
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Form form;
        ASSERT_TRUE(form.active());
        NumEdit* edit = form.first;
        edit->SetValue(c.value);
        form.second->setFocus();
        ASSERT_TRUE(form.second->hasFocus());
        const QPoint left(4, edit->height() / 2); // the text stands at the right
        switch (c.entry) {
        case Entry::Tab:
            QTest::keyClick(form.second, Qt::Key_Tab);
            break;
        case Entry::Backtab:
            QTest::keyClick(form.second, Qt::Key_Backtab);
            break;
        case Entry::Click:
            QTest::mouseClick(edit, Qt::LeftButton, {}, left);
            break;
        case Entry::ClickAndDrag:
        {
            // from behind the last digit into the middle of the number
            const int y = edit->height() / 2;
            // The drag ends left of the last three digits and would select only "345" on its own,
            // yet the typed 9 must replace the whole number.
            const QPoint middle(edit->width() - edit->fontMetrics().horizontalAdvance(QStringLiteral("345")) - 4, y);
            QTest::mousePress(edit, Qt::LeftButton, {}, QPoint(edit->width() - 2, y));
            QTest::mouseMove(edit, middle);
            QTest::mouseRelease(edit, Qt::LeftButton, {}, middle);
        }
            break;
        case Entry::ClickAgain:
            QTest::mouseClick(edit, Qt::LeftButton, {}, left);
            QTest::mouseClick(edit, Qt::LeftButton, {}, left, 500);
            break;
        }
        ASSERT_TRUE(edit->hasFocus());
        press(edit, c.typed);
        EXPECT_EQ(edit->text(), QString::fromUtf8(c.shown));
    }
}

TEST(NumEdit, ClipboardKeysStripGroupSeparatorsAndPasteThroughTheFilter)
{
    struct Case {
        const char* text;
        int selStart;
        int selLength; // 0: caret at the end
        QKeySequence::StandardKey key;
        const char* clipboardBefore;
        const char* shown;
        const char* clipboardAfter;
        int beeps;
    };
    // Copying drops group separators from the text it takes. Cutting everything leaves "0".
    // Pasting goes through the filter character by character: "1,5.7" pasted at the end of "2.5"
    // refuses the comma with one beep, and its point moves behind the existing separator, so 7
    // goes after "2." and the result is "2.7515".
    const Case cases[] = {
        {"1,234.5", 0, 7, QKeySequence::Copy, "", "1,234.5", "1234.5", 0},
        {"1,234.5", 2, 3, QKeySequence::Copy, "", "1,234.5", "234", 0},
        {"1,234.5", 0, 7, QKeySequence::Cut, "", "0", "1234.5", 0},
        {"12.5", 1, 2, QKeySequence::Cut, "x", "15", "2.", 0},
        {"25", 0, 2, QKeySequence::Paste, "12a3", "123", "12a3", 1},
        {"25", 0, 0, QKeySequence::Paste, "-5", "-255", "-5", 0},
        {"2.5", 0, 0, QKeySequence::Paste, "1,5.7", "2.7515", "1,5.7", 1},
    };
    Form form;
    ASSERT_TRUE(form.active());
    NumEdit& edit = *form.first;
    QClipboard* clipboard = QGuiApplication::clipboard();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.clipboardBefore);
        form.reset();
        clipboard->setText(QString::fromUtf8(c.clipboardBefore));
        edit.setText(QString::fromUtf8(c.text));
        if (c.selLength > 0)
            edit.setSelection(c.selStart, c.selLength);
        const QKeySequence key(c.key);
        // Sends the first key combination the platform binds to the standard action.
        QTest::keyClick(&edit, key[0].key(), key[0].keyboardModifiers());
        EXPECT_EQ(edit.text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(clipboard->text(), QString::fromUtf8(c.clipboardAfter));
        EXPECT_EQ(form.beeps, c.beeps);
    }
}

TEST(NumEdit, EveryWayOfInsertingTextGoesThroughTheFilter)
{
    enum class Way { PasteKey, ContextMenu, InputMethod };
    // Each way inserts "12a3" after the lone 0: the 1 replaces the 0, the letter is refused with
    // one beep, and the result is "123".
    for (const Way way : {Way::PasteKey, Way::ContextMenu, Way::InputMethod}) {
        SCOPED_TRACE(static_cast<int>(way));
        Form form;
        ASSERT_TRUE(form.active());
        NumEdit* edit = form.first;
        edit->setFocus();
        edit->setCursorPosition(1);
        QGuiApplication::clipboard()->setText(QStringLiteral("12a3"));
        switch (way) {
        case Way::PasteKey:
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
            break;
        case Way::ContextMenu: {
            bool triggered = false;
            // Runs inside the context menu's own event loop and finds the menu as the active
            // popup. It triggers the action named "edit-paste" and records whether that action was
            // enabled.
            QTimer::singleShot(0, edit, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                if (auto* paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"))) {
                    triggered = paste->isEnabled();
                    paste->trigger();
                }
                menu->close();
            });
            const QPoint at(4, edit->height() / 2);
            QContextMenuEvent event(QContextMenuEvent::Mouse, at, edit->mapToGlobal(at));
            QApplication::sendEvent(edit, &event);
            EXPECT_TRUE(triggered);
            break;
        }
        case Way::InputMethod: {
            QInputMethodEvent event;
            event.setCommitString(QStringLiteral("12a3"));
            QApplication::sendEvent(edit, &event);
            break;
        }
        }
        EXPECT_EQ(edit->text(), QStringLiteral("123"));
        EXPECT_EQ(form.beeps, 1);
    }
}

TEST(NumEdit, ErrorsWhileLeavingAreReported)
{
    struct Case {
        const char* typed;
        bool exitThrows;
        bool useReported; // otherwise the box's own message box
        std::string message;
        bool staysInBox;
        int exits;
    };
    // A conversion error keeps the focus in the box without calling OnExit. An OnExit that throws
    // still counts as one exit and the focus moves on, with its message reported. Without
    // Reported, the box shows its own message box.
    const Case cases[] = {
        {"1E", false, true, conversionError("1E"), true, 0},
        {"1E-", false, true, conversionError("1E-"), true, 0},
        {"5", true, true, "Verbindung unterbrochen", false, 1},
        {"1E", false, false, conversionError("1E"), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Form form;
        ASSERT_TRUE(form.active());
        NumEdit* edit = form.first;
        std::vector<std::string> reported;
        if (c.useReported) {
            // Reported wraps the work done on leaving and records any exception's message instead
            // of letting it escape.
            edit->Reported = [&](const std::function<void()>& work) {
                try {
                    work();
                } catch (const std::exception& error) {
                    reported.emplace_back(error.what());
                }
            };
        } else {
            // The box's modal message box runs its own loop; this timer reads its text and rejects
            // it from inside that loop.
            QTimer::singleShot(0, edit, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    reported.push_back(box->text().toStdString());
                    box->reject();
                }
            });
        }
        if (c.exitThrows) {
            edit->OnExit = [&] {
                ++form.exits[0];
                throw std::runtime_error("Verbindung unterbrochen");
            };
        }
        edit->setFocus();
        press(edit, std::string(c.typed) + "\t");
        if (!c.useReported) {
            form.window.activateWindow(); // a window manager's part after the box closes
            ASSERT_TRUE(form.active());
        }
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
        EXPECT_EQ(form.exits[0], c.exits);
        EXPECT_EQ(form.exits[1], 0);
        EXPECT_EQ(QApplication::focusWidget(), c.staysInBox ? edit : form.second);
    }
}

TEST(NumEdit, AnotherWindowTakingTheFocusIsNoLeaving)
{
    Form form;
    ASSERT_TRUE(form.active());
    form.first->SetMaxValue(5000);
    form.first->setFocus();
    // 6000 is outside the range but stays unclamped while the box keeps the focus.
    press(form.first, "6000");

    QWidget other;
    auto* otherBox = new QLineEdit(&other);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_TRUE(otherBox->hasFocus());
    // Losing the focus to another window is not leaving: no clamping, no beep and no OnExit.
    EXPECT_EQ(form.first->text(), QStringLiteral("6000"));
    EXPECT_EQ(form.beeps, 0);
    EXPECT_EQ(form.exits[0], 0);

    form.window.activateWindow();
    ASSERT_TRUE(form.active());
    ASSERT_TRUE(form.first->hasFocus());
    // Three Backspaces reduce "6000" to "6", inside the range, so this Tab leaves without a beep.
    press(form.first, "\b\b\b\t"); // 6
    EXPECT_EQ(form.exits[0], 1);
    EXPECT_EQ(form.beeps, 0);
}

TEST(NumEdit, PaintsTheDisabledColourOnlyWhileDisabled)
{
    Form form;
    ASSERT_TRUE(form.active());
    NumEdit* edit = form.second;
    const auto background = [edit] {
        // Samples a quarter of the way across, away from the right-aligned text, so the pixel is
        // background.
        return edit->grab().toImage().pixelColor(edit->width() / 4, edit->height() / 2);
    };
    const QColor window = edit->palette().color(QPalette::Active, QPalette::Base);
    // The two colours must differ, otherwise the checks below could not tell the states apart.
    ASSERT_NE(window, edit->DisabledColor());
    EXPECT_EQ(background(), window);
    edit->setEnabled(false);
    EXPECT_EQ(background(), edit->DisabledColor());
    edit->SetDisabledColor(Qt::red);
    EXPECT_EQ(background(), QColor(Qt::red));
    edit->setEnabled(true);
    EXPECT_EQ(background(), window);
}

TEST(NumEdit, DecimalsAreCutToTheirRangeAndRewriteTheText)
{
    struct Case {
        int decimals;
        int kept;
        const char* shown;
    };
    // 20 decimals are cut to 14, and any negative number becomes -1. Setting decimals rewrites the
    // current text, so 0 decimals round 12.5 to "13".
    const Case cases[] = {{2, 2, "12.50"}, {20, 14, "12.50000000000000"}, {0, 0, "13"}, {-7, -1, "12.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decimals);
        NumEdit edit;
        edit.setText(QStringLiteral("12.5"));
        edit.SetDecimals(c.decimals);
        EXPECT_EQ(edit.Decimals(), c.kept);
        EXPECT_EQ(edit.text(), QString::fromUtf8(c.shown));
    }
}

TEST(NumEdit, ALocaleChangeKeepsTheNumber)
{
    NumEdit edit;
    edit.setLocale(kEnglish);
    edit.SetValue(1234.5L);
    edit.setLocale(kGerman);
    // The text is rewritten with the new locale's separator, while the value stays 1234.5.
    EXPECT_EQ(edit.text(), QStringLiteral("1234,5"));
    EXPECT_EQ(edit.Value(), 1234.5L);
}

} // namespace
} // namespace krt::widgets
