#include "widgets/NumEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace krt::widgets {

namespace {

constexpr int kMaxDecimals = 14;
// A long double carries 18 significant decimal digits through text and back.
constexpr int kSignificantDigits = 18;
// The largest decimal exponent a long double reaches.
constexpr int kMaxExponent = 4932;

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

struct Separators {
    QString decimal;
    QString group;
};

Separators separatorsOf(const QLocale& locale)
{
    return {locale.decimalPoint(), locale.groupSeparator()};
}

// Reads a text of the form [+-]digits[.digits][E[+-]digits] (the separators as
// in `sep`). An empty text is 0 and a lone minus sign -0.
long double parseNumber(const QString& shown, const Separators& sep)
{
    QString s = shown;
    if (!sep.group.isEmpty())
        s.remove(sep.group);
    s = s.trimmed();
    if (s.isEmpty())
        return 0.0L;
    if (s == u"-")
        return -0.0L;
    const auto invalid = [&shown] { return FloatConversionError(shown.toStdString()); };
    if (sep.decimal != u".") {
        // A point that is not this locale's separator is no part of a number.
        if (s.contains(u'.'))
            throw invalid();
        s.replace(sep.decimal, QStringLiteral("."));
    }
    const QByteArray bytes = s.toLatin1(); // anything outside Latin-1 turns into '?' and fails below
    const char* const begin = bytes.constData();
    const char* const end = begin + bytes.size();

    // Check the shape ourselves: from_chars would also take "inf", "nan" and the like.
    const char* p = begin;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    const char* firstNonZero = nullptr;
    const char* point = nullptr;
    int digits = 0;
    for (; p != end && (isDigit(*p) || (*p == '.' && !point)); ++p) {
        if (*p == '.') {
            point = p;
            continue;
        }
        ++digits;
        if (*p != '0' && !firstNonZero)
            firstNonZero = p;
    }
    if (digits == 0)
        throw invalid();
    const char* const mantissaEnd = p;
    long exponent = 0;
    if (p != end && (*p == 'E' || *p == 'e')) {
        ++p;
        const bool negativeExponent = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end)
            throw invalid();
        for (; p != end && isDigit(*p); ++p)
            exponent = std::min(exponent * 10 + (*p - '0'), 1000000L);
        if (negativeExponent)
            exponent = -exponent;
    }
    if (p != end)
        throw invalid();

    long double value = 0;
    const char* const first = *begin == '+' ? begin + 1 : begin;
    const auto [ptr, ec] = std::from_chars(first, end, value);
    if (ec == std::errc() && ptr == end)
        return value;
    if (ec == std::errc::result_out_of_range && firstNonZero) {
        // Too small to hold reads as zero; too large is an error.
        const char* const pointAt = point ? point : mantissaEnd;
        const long order = (firstNonZero < pointAt ? pointAt - firstNonZero - 1 : pointAt - firstNonZero) + exponent;
        if (order < 0)
            return negative ? -0.0L : 0.0L;
    }
    throw invalid();
}

// Adds one unit in the last digit of a plain "[-]ddd[.ddd]" text.
void incrementLastDigit(std::string& s)
{
    int i = static_cast<int>(s.size()) - 1;
    for (; i >= 0; --i) {
        if (s[i] == '.')
            continue;
        if (s[i] == '-')
            break;
        if (s[i] == '9') {
            s[i] = '0';
            continue;
        }
        ++s[i];
        return;
    }
    s.insert(s.begin() + (i + 1), '1');
}

// `value` with `frac` fractional digits, a half rounded away from zero (printf
// would round an exact half to even, showing 0.125 as 0.12).
std::string fixedDigits(long double value, int frac)
{
    char buf[128];
    // An exact half at `frac` digits has at most frac + 1 binary fraction
    // digits, so frac + 1 decimals show it exactly.
    const long double scaled = std::ldexp(value, frac + 1);
    if (scaled == std::trunc(scaled)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, frac + 1);
        std::string s(buf, r.ptr);
        if (s.back() == '5') {
            s.pop_back();
            if (s.back() == '.')
                s.pop_back();
            incrementLastDigit(s);
            return s;
        }
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, frac);
    return {buf, r.ptr};
}

QString formatNumber(long double value, int decimals, const QString& decimalSeparator)
{
    if (!std::isfinite(value))
        throw std::invalid_argument("NumEdit: the value is not a finite number");
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, kSignificantDigits - 1);
    const std::string scientific(buf, r.ptr); // "-1.23456789012345678e+17"
    const auto e = scientific.find('e');
    int exponent = 0;
    const char* exponentText = scientific.data() + e + 1;
    if (*exponentText == '+')
        ++exponentText;
    std::from_chars(exponentText, scientific.data() + scientific.size(), exponent);

    std::string out;
    if (value != 0 && exponent >= kSignificantDigits - 1) {
        // 18 or more integer digits: "1.5E20", which the box reads back.
        out = scientific.substr(0, e);
        while (out.back() == '0')
            out.pop_back();
        if (out.back() == '.')
            out.pop_back();
        out += 'E' + std::to_string(exponent);
    } else {
        const int wanted = decimals < 0 ? kMaxDecimals : decimals;
        const int frac = exponent >= 0 ? std::min(wanted, kSignificantDigits - 1 - exponent) : wanted;
        out = fixedDigits(value, frac);
        if (decimals < 0) {
            if (out.find('.') != std::string::npos) {
                while (out.back() == '0')
                    out.pop_back();
                if (out.back() == '.')
                    out.pop_back();
            }
        } else if (frac < wanted) {
            if (frac == 0)
                out += '.';
            out.append(static_cast<size_t>(wanted - frac), '0');
        }
        // Something that rounds to zero shows no sign.
        if (out.front() == '-' && out.find_first_of("123456789") == std::string::npos)
            out.erase(0, 1);
    }
    QString text = QString::fromLatin1(out);
    text.replace(u'.', decimalSeparator);
    return text;
}

// The text, caret and selection the key filter works on.
struct EditState {
    QString text;
    int caret = 0;
    int selStart = 0;
    int selLength = 0;
};

EditState readState(const QLineEdit& edit)
{
    EditState s{edit.text(), edit.cursorPosition(), edit.selectionStart(), edit.selectionLength()};
    if (s.selLength <= 0) {
        s.selStart = s.caret;
        s.selLength = 0;
    }
    return s;
}

// Applies the state as one edit of the changed middle part, so undo and
// textEdited work as for typing.
void writeState(QLineEdit& edit, const EditState& s)
{
    const QString old = edit.text();
    if (s.text != old) {
        const qsizetype common = std::min(old.size(), s.text.size());
        qsizetype prefix = 0;
        while (prefix < common && old[prefix] == s.text[prefix])
            ++prefix;
        qsizetype suffix = 0;
        while (suffix < common - prefix && old[old.size() - 1 - suffix] == s.text[s.text.size() - 1 - suffix])
            ++suffix;
        const auto removed = static_cast<int>(old.size() - prefix - suffix);
        if (removed > 0)
            edit.setSelection(static_cast<int>(prefix), removed);
        else
            edit.setCursorPosition(static_cast<int>(prefix));
        edit.insert(s.text.mid(prefix, s.text.size() - prefix - suffix));
    }
    edit.deselect();
    edit.setCursorPosition(s.caret);
}

int signLength(const QString& text)
{
    return text.startsWith(u'-') ? 1 : 0;
}

// Backspace (or Delete) of one character, without a selection.
void eraseOne(EditState& s, bool backward, const QString& decimal)
{
    const int at = backward ? s.caret - 1 : s.caret;
    if (at < 0 || at >= s.text.size())
        return;
    const QChar removed = s.text[at];
    s.text.remove(at, 1);
    s.caret = at;
    if (isDigit(removed)) {
        // The only integer digit of the mantissa leaves a 0 behind, so the
        // text keeps a number's shape.
        const int ePos = static_cast<int>(s.text.indexOf(u'E'));
        const bool inMantissa = ePos < 0 || at <= ePos;
        const bool endsInteger = at == s.text.size() || QStringView(s.text).mid(at).startsWith(decimal)
                                 || s.text[at] == u'E';
        if (inMantissa && at == signLength(s.text) && endsInteger)
            s.text.insert(at, u'0');
    }
    if (s.text.isEmpty())
        s.text = QStringLiteral("0");
}

// Backspace or Delete; a selection is removed as that many Backspaces, the
// whole text becomes 0.
void erase(EditState& s, bool backward, const QString& decimal)
{
    if (s.selLength <= 0) {
        eraseOne(s, backward, decimal);
        return;
    }
    if (s.selLength >= s.text.size()) {
        s.text = QStringLiteral("0");
        s.caret = 1;
    } else {
        s.caret = s.selStart + s.selLength;
        for (int n = s.selLength; n > 0; --n)
            eraseOne(s, true, decimal);
    }
    s.selStart = s.caret;
    s.selLength = 0;
}

bool exponentInRange(const QString& text, int ePos)
{
    int exponent = 0;
    for (qsizetype i = ePos + 1; i < text.size(); ++i) {
        if (!isDigit(text[i]))
            continue;
        exponent = exponent * 10 + (text[i].unicode() - u'0');
        if (exponent > kMaxExponent)
            return false;
    }
    return true;
}

// One typed character. Returns false when it is refused (the caller beeps).
bool typeChar(EditState& s, QChar typed, const QString& decimal, bool decimalsAllowed)
{
    const QChar ch = typed == u'e' ? QChar(u'E') : typed;
    const bool digit = isDigit(ch);
    const bool minus = ch == u'-';
    const bool exponentMark = ch == u'E';
    const bool separator = decimalsAllowed && decimal.size() == 1 && ch == decimal[0];
    if (!digit && !minus && !exponentMark && !separator)
        return false;

    if (s.selLength > 0) {
        if (digit || minus)
            s.text.remove(s.selStart, s.selLength);
        s.caret = s.selStart;
        s.selLength = 0;
    }
    if (s.caret == 0 && signLength(s.text) == 1)
        s.caret = 1;
    const int ePos = static_cast<int>(s.text.indexOf(u'E'));

    if (minus) {
        // Toggles a sign, keeping the caret at its digit.
        const int at = ePos >= 0 && s.caret > ePos ? ePos + 1 : 0;
        if (at < s.text.size() && s.text[at] == u'-') {
            s.text.remove(at, 1);
            if (s.caret > at)
                --s.caret;
        } else {
            s.text.insert(at, u'-');
            ++s.caret;
        }
        return true;
    }
    if (separator) {
        const int existing = static_cast<int>(s.text.indexOf(decimal));
        if (existing >= 0) {
            s.caret = existing + 1;
            return true;
        }
        const int at = ePos >= 0 ? ePos : static_cast<int>(s.text.size());
        s.text.insert(at, ch);
        s.caret = at + 1;
        return true;
    }
    if (exponentMark) {
        if (ePos < 0)
            s.text.append(ch);
        s.caret = ePos >= 0 ? ePos + 1 : static_cast<int>(s.text.size());
        return true;
    }

    // A digit. A lone 0 (integer part or exponent) next to the caret is
    // replaced instead of kept in front.
    if (ePos < 0 || s.caret <= ePos) {
        const int sign = signLength(s.text);
        const int separatorAt = static_cast<int>(s.text.indexOf(decimal));
        int integerEnd = ePos >= 0 ? ePos : static_cast<int>(s.text.size());
        if (separatorAt >= 0 && separatorAt < integerEnd)
            integerEnd = separatorAt;
        if (integerEnd == sign + 1 && s.text[sign] == u'0' && (s.caret == sign || s.caret == sign + 1)) {
            s.text[sign] = ch;
            s.caret = sign + 1;
        } else {
            s.text.insert(s.caret, ch);
            ++s.caret;
        }
        return true;
    }
    int digitsAt = ePos + 1;
    if (digitsAt < s.text.size() && s.text[digitsAt] == u'-')
        ++digitsAt;
    const int caret = std::max(s.caret, digitsAt);
    QString candidate = s.text;
    int newCaret = caret + 1;
    if (candidate.size() == digitsAt + 1 && candidate[digitsAt] == u'0' && caret <= digitsAt + 1) {
        candidate[digitsAt] = ch;
        newCaret = digitsAt + 1;
    } else {
        candidate.insert(caret, ch);
    }
    if (!exponentInRange(candidate, ePos))
        return false;
    s.text = candidate;
    s.caret = newCaret;
    return true;
}

// What QLineEdit itself would take as text input rather than a shortcut.
bool isTextInput(const QKeyEvent& event)
{
    const QString text = event.text();
    if (text.isEmpty())
        return false;
    const QChar c = text.front();
    if (c.category() == QChar::Other_Format)
        return true;
    const auto mods = event.modifiers();
    if (mods == Qt::ControlModifier || mods == (Qt::ShiftModifier | Qt::ControlModifier))
        return false;
    return c.isPrint() || c.category() == QChar::Other_PrivateUse
           || (c.isHighSurrogate() && text.size() > 1 && text[1].isLowSurrogate());
}

QString menuText(const char* text, QKeySequence::StandardKey key)
{
    QString label = QCoreApplication::translate("QLineEdit", text);
    const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
    if (!shortcut.isEmpty())
        label += u'\t' + shortcut;
    return label;
}

} // namespace

FloatConversionError::FloatConversionError(const std::string& text)
    : std::runtime_error("'" + text + "' ist kein gültiger Gleitkommawert")
{
}

NumEdit::NumEdit(QWidget* parent)
    : QLineEdit(parent)
    , textLocale_(locale())
{
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Drops would bypass the key filter.
    setAcceptDrops(false);
    setDragEnabled(false);
    setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    disabledColor_ = palette().color(QPalette::Active, QPalette::Button);
    applyDisabledColor();
    setText(QStringLiteral("0"));
}

long double NumEdit::Value() const
{
    return parseNumber(text(), separatorsOf(locale()));
}

void NumEdit::SetValue(long double value)
{
    const QString shown = FormatValue(value);
    if (shown != text())
        setText(shown);
}

int NumEdit::IntegerValue() const
{
    const long double value = Value();
    if (value >= static_cast<long double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<long double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value); // truncates toward zero
}

void NumEdit::SetMinValue(long double value)
{
    if (value != minValue_ && value <= maxValue_)
        minValue_ = value;
}

void NumEdit::SetMaxValue(long double value)
{
    if (value != maxValue_ && value >= minValue_)
        maxValue_ = value;
}

void NumEdit::SetDecimals(int decimals)
{
    decimals = decimals < 0 ? -1 : std::min(decimals, kMaxDecimals);
    if (decimals == decimals_)
        return;
    decimals_ = decimals;
    try {
        SetValue(Value());
    } catch (const FloatConversionError&) {
        // A half-typed entry stays as it is; leaving the box reports it.
    }
}

void NumEdit::SetDisabledColor(const QColor& color)
{
    disabledColor_ = color;
    applyDisabledColor();
}

void NumEdit::applyDisabledColor()
{
    // The style paints a disabled box with the Disabled group's base colour;
    // the enabled groups keep the window colour.
    QPalette p = palette();
    p.setColor(QPalette::Disabled, QPalette::Base, disabledColor_);
    setPalette(p);
}

QString NumEdit::FormatValue(long double value) const
{
    return formatNumber(value, decimals_, locale().decimalPoint());
}

void NumEdit::copy()
{
    if (!hasSelectedText())
        return;
    QString selected = selectedText();
    const QString group = locale().groupSeparator();
    if (!group.isEmpty())
        selected.remove(group);
    QGuiApplication::clipboard()->setText(selected);
}

void NumEdit::cut()
{
    if (!hasSelectedText())
        return;
    copy();
    if (isReadOnly())
        return;
    EditState s = readState(*this);
    erase(s, false, locale().decimalPoint());
    writeState(*this, s);
}

void NumEdit::paste()
{
    if (isReadOnly())
        return;
    typeText(QGuiApplication::clipboard()->text(), true);
}

void NumEdit::typeText(const QString& chars, bool replaceSelection)
{
    const QString decimal = locale().decimalPoint();
    EditState s = readState(*this);
    if (replaceSelection && s.selLength > 0)
        erase(s, false, decimal);
    bool typed = false;
    for (qsizetype i = 0; i < chars.size(); ++i) {
        if (chars[i].isHighSurrogate() && i + 1 < chars.size() && chars[i + 1].isLowSurrogate()) {
            ++i;
            beep();
            continue;
        }
        if (typeChar(s, chars[i], decimal, decimals_ != 0))
            typed = true;
        else
            beep();
    }
    writeState(*this, s);
    // A key that typed the very text shown (a 7 over a selected 7) changes
    // nothing in the line, yet the user typed: the entry counts as edited.
    if (typed)
        setModified(true);
}

void NumEdit::eraseKey(bool backward)
{
    EditState s = readState(*this);
    erase(s, backward, locale().decimalPoint());
    writeState(*this, s);
}

void NumEdit::beep()
{
    if (Beep)
        Beep();
    else
        QApplication::beep();
}

void NumEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Cut)) {
        if (!isReadOnly())
            cut();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste();
        event->accept();
        return;
    }
    if (isReadOnly()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete || event->matches(QKeySequence::Backspace)
        || event->matches(QKeySequence::Delete)) {
        eraseKey(key != Qt::Key_Delete && !event->matches(QKeySequence::Delete));
        event->accept();
        return;
    }
    // The line editor's own whole-word and whole-line deletions would bypass
    // the rules above.
    if (event->matches(QKeySequence::DeleteEndOfLine) || event->matches(QKeySequence::DeleteCompleteLine)
        || event->matches(QKeySequence::DeleteStartOfWord) || event->matches(QKeySequence::DeleteEndOfWord)) {
        event->accept();
        return;
    }
    if (isTextInput(*event)) {
        typeText(event->text(), false);
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void NumEdit::inputMethodEvent(QInputMethodEvent* event)
{
    if (isReadOnly() || event->commitString().isEmpty()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // The composition still shows; the committed text goes through the filter.
    QInputMethodEvent composing(event->preeditString(), event->attributes());
    QLineEdit::inputMethodEvent(&composing);
    typeText(event->commitString(), false);
    event->accept();
}

void NumEdit::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const bool editable = !isReadOnly();
    const bool selection = hasSelectedText();
    const auto add = [&](const char* text, QKeySequence::StandardKey key, const char* name, bool enabled,
                         auto&& run) {
        QAction* action = menu.addAction(menuText(text, key));
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, run);
    };
    add(QT_TRANSLATE_NOOP("QLineEdit", "Cu&t"), QKeySequence::Cut, "edit-cut", editable && selection, [this] { cut(); });
    add(QT_TRANSLATE_NOOP("QLineEdit", "&Copy"), QKeySequence::Copy, "edit-copy", selection, [this] { copy(); });
    add(QT_TRANSLATE_NOOP("QLineEdit", "&Paste"), QKeySequence::Paste, "edit-paste",
        editable && !QGuiApplication::clipboard()->text().isEmpty(), [this] { paste(); });
    add(QT_TRANSLATE_NOOP("QLineEdit", "Delete"), QKeySequence::UnknownKey, "edit-delete", editable && selection,
        [this] { eraseKey(false); });
    menu.addSeparator();
    add(QT_TRANSLATE_NOOP("QLineEdit", "Select All"), QKeySequence::SelectAll, "select-all", !text().isEmpty(),
        [this] { selectAll(); });
    menu.exec(event->globalPos());
    event->accept();
}

void NumEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    entered_ = true;
    const Qt::FocusReason reason = event->reason();
    // Coming back from another window or a popup keeps the caret where it was.
    if (AutoSelect && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
        selectAll();
        selectOnPress_ = reason == Qt::MouseFocusReason;
    }
}

void NumEdit::focusOutEvent(QFocusEvent* event)
{
    // The base first: the leave handling may put the focus straight back.
    QLineEdit::focusOutEvent(event);
    selectOnPress_ = false;
    holdSelection_ = false;
    const Qt::FocusReason reason = event->reason();
    // Another window (a message box) or a popup taking the focus is no leaving.
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
        return;
    // A box that lost a focus it never received (a neighbour pulled it back
    // before delivering its FocusIn) has nothing to leave.
    if (!std::exchange(entered_, false))
        return;
    report([this] { leave(); });
}

bool NumEdit::focusNextPrevChild(bool next)
{
    // Tab out of a box whose value lies outside its range: it is pulled back
    // here and the focus never moves, so no neighbour is entered and left
    // meanwhile (a screen reader would announce that neighbour). Text that
    // does not convert, and a box with its own handler, leave as usual.
    if (RangeActive() && !OnInvalidEntry && !isReadOnly()) {
        try {
            SetValue(Value());
            const long double value = Value();
            if (value < minValue_ || value > maxValue_) {
                SetValue(value < minValue_ ? minValue_ : maxValue_);
                beep();
                return true;
            }
        } catch (const FloatConversionError&) {
        }
    }
    return QLineEdit::focusNextPrevChild(next);
}

void NumEdit::leave()
{
    long double value = 0;
    try {
        value = Value();
    } catch (const FloatConversionError&) {
        // The user stays to correct what does not convert.
        setFocus(Qt::OtherFocusReason);
        throw;
    }
    SetValue(value);
    value = Value(); // as shown, e.g. rounded to fixed decimals
    if (RangeActive() && (value < minValue_ || value > maxValue_)) {
        if (OnInvalidEntry) {
            OnInvalidEntry();
            return;
        }
        SetValue(value < minValue_ ? minValue_ : maxValue_);
        beep();
        setFocus(Qt::OtherFocusReason);
        return;
    }
    if (OnExit)
        OnExit();
}

void NumEdit::report(const std::function<void()>& work)
{
    if (Reported) {
        Reported(work);
        return;
    }
    try {
        work();
    } catch (const std::exception& error) {
        QMessageBox::critical(this, QString(), QString::fromUtf8(error.what()));
    }
}

void NumEdit::mousePressEvent(QMouseEvent* event)
{
    holdSelection_ = std::exchange(selectOnPress_, false);
    QLineEdit::mousePressEvent(event);
    if (holdSelection_)
        selectAll();
}

void NumEdit::mouseMoveEvent(QMouseEvent* event)
{
    // The press that brought the focus selects the whole text, not a drag range.
    if (holdSelection_) {
        event->accept();
        return;
    }
    QLineEdit::mouseMoveEvent(event);
}

void NumEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection()) {
        // X11's selection paste goes through the filter like any other.
        if (!isReadOnly()) {
            deselect();
            typeText(clipboard->text(QClipboard::Selection), false);
        }
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
    holdSelection_ = false;
}

void NumEdit::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    switch (event->type()) {
    case QEvent::LocaleChange:
        relocalise();
        break;
    case QEvent::PaletteChange:
        // A palette set from outside must not lose the disabled background.
        if (palette().color(QPalette::Disabled, QPalette::Base) != disabledColor_)
            applyDisabledColor();
        break;
    default:
        break;
    }
}

void NumEdit::relocalise()
{
    const Separators before = separatorsOf(textLocale_);
    textLocale_ = locale();
    const Separators now = separatorsOf(textLocale_);
    if (before.decimal == now.decimal && before.group == now.group)
        return;
    // Carry the number over rather than reading its separators the new way.
    QString shown = text();
    if (!before.group.isEmpty())
        shown.remove(before.group);
    shown.replace(before.decimal, now.decimal);
    try {
        SetValue(parseNumber(shown, now));
    } catch (const FloatConversionError&) {
        setText(shown);
    }
}

} // namespace krt::widgets
