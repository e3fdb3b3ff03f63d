#pragma once
// A single-line edit box that only ever holds a number. It filters the keys
// typed into it, keeps its text in the standard form, and checks its range when
// the focus leaves it: an entry outside the range is pulled back to the bound
// that was crossed, with a beep, and the user stays in the box.

#include <QColor>
#include <QLineEdit>
#include <QLocale>

#include <functional>
#include <stdexcept>
#include <string>

namespace krt::widgets {

// The conversion error of a text that is not a number ("'1E' ist kein gültiger
// Gleitkommawert"), raised by Value() and IntegerValue().
class FloatConversionError : public std::runtime_error {
public:
    explicit FloatConversionError(const std::string& text);
};

class NumEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit NumEdit(QWidget* parent = nullptr);

    // The number in the box. Reading strips group separators; an empty text is
    // 0 and a lone minus sign -0. Raises FloatConversionError when the text
    // does not convert. Writing shows the number in the standard form.
    [[nodiscard]] long double Value() const;
    void SetValue(long double value);
    // Value() truncated toward zero to a 32-bit integer (saturated at its limits).
    [[nodiscard]] int IntegerValue() const;

    // The range applies only while one of the bounds is non-zero. A new maximum
    // takes effect only if it differs and is not below the minimum; a new
    // minimum only if it differs and is not above the maximum.
    [[nodiscard]] long double MinValue() const { return minValue_; }
    [[nodiscard]] long double MaxValue() const { return maxValue_; }
    void SetMinValue(long double value);
    void SetMaxValue(long double value);
    [[nodiscard]] bool RangeActive() const { return minValue_ != 0 || maxValue_ != 0; }

    // -1: free number of decimals; 0..14 fixed (larger values are cut to 14).
    [[nodiscard]] int Decimals() const { return decimals_; }
    void SetDecimals(int decimals);

    // The whole text is selected when the box gains the focus (keyboard or mouse).
    bool AutoSelect = true;
    // Background while disabled; the window colour while enabled.
    [[nodiscard]] QColor DisabledColor() const { return disabledColor_; }
    void SetDisabledColor(const QColor& color);

    // Raised when the focus leaves the box with its value in range.
    std::function<void()> OnExit;
    // When assigned, raised instead of clamping an out-of-range value.
    std::function<void()> OnInvalidEntry;
    // Runs the leave-the-box handling; an exception from it (a text that does
    // not convert, or one from OnExit) ends it and is shown. Empty: the box
    // shows the error's message in a critical message box itself.
    std::function<void(const std::function<void()>&)> Reported;
    // The beep for a refused key or a clamped value. Empty: QApplication::beep.
    std::function<void()> Beep;

    // The clipboard operations the edit's keys and menu use, through the key filter.
    void copy();
    void cut();
    void paste();

    // The standard text form of a number in the current locale: at least one
    // integer digit, up to 14 fractional digits only when there is a fraction,
    // no group separators (5000, -180, 12.5 with the locale's separator).
    [[nodiscard]] QString FormatValue(long double value) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // Feeds characters through the key filter as one edit; with
    // `replaceSelection` a selection is first deleted as the Delete key would.
    void typeText(const QString& chars, bool replaceSelection);
    void eraseKey(bool backward);
    void leave();
    void report(const std::function<void()>& work);
    void beep();
    void applyDisabledColor();
    void relocalise();

    long double minValue_ = 0;
    long double maxValue_ = 0;
    int decimals_ = -1;
    QColor disabledColor_;
    // The locale the text was written in, to carry it over a locale change.
    QLocale textLocale_;
    // A FocusIn was seen and not yet left: only such a box handles a FocusOut.
    bool entered_ = false;
    // The focus came by a mouse press: that press keeps the whole text selected.
    bool selectOnPress_ = false;
    bool holdSelection_ = false;
};

} // namespace krt::widgets
