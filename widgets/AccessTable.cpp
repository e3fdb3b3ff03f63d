/*
 * Tells assistive technology what a window's controls are called. Controls are looked up by object
 * name from a per-window table, and each is named by its caption label, by looked-up words, or by
 * caption plus the value it shows. A tooltip range can optionally be spelled out as a description.
 * Names and descriptions are written only when they change. The file also picks Alt mnemonics for
 * buttons without reusing taken letters, and filters Alt presses in editable lists so those keys
 * reach the mnemonics.
 */
#include "widgets/AccessTable.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

namespace krt::widgets {

namespace {

QString Words(const AccessName& entry, const TextLookup& text)
{
    // A non-negative text number goes through the lookup with the built-in words as fallback;
    // otherwise the built-in words are used, or an empty string when there are none.
    if (entry.text >= 0)
        return text(entry.text, entry.words);
    return QString::fromUtf8(entry.words ? entry.words : "");
}

// Only a label's text counts as a shown value; any other control adds nothing after the colon.
QString ShownText(const QWidget* control)
{
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    return {};
}

class AltKeyFilter final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto mods = static_cast<QKeyEvent*>(event)->modifiers();
            // Alt with Ctrl is AltGr on some keyboards: that one types.
            if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier))
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Set only when it changes: each change is announced to assistive technology.
void SetName(QWidget* control, const QString& name)
{
    if (control->accessibleName() != name)
        control->setAccessibleName(name);
}

void SetDescription(QWidget* control, const QString& description)
{
    if (control->accessibleDescription() != description)
        control->setAccessibleDescription(description);
}

} // namespace

QString CaptionWords(const QString& caption)
{
    QString words = caption;
    // Removes each "&" not followed by another: "&Read" becomes "Read", and in "A&&B" only the
    // second ampersand goes, giving "A&B".
    words.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    words = words.trimmed();
    // Repeats so "Rate::" loses both colons; the trim after it turns "Rate :" into "Rate".
    while (words.endsWith(u':'))
        words.chop(1);
    return words.trimmed();
}

QString DescribeRange(const QString& tooltip, const RangeWords& words)
{
    QString out = tooltip;
    // With the default words, "0..5000 ms" becomes "0 to 5000 milliseconds", and "-180°..+180°"
    // becomes "-180 degrees to +180 degrees" once simplified() collapses the doubled blanks.
    out.replace(QStringLiteral(".."), u' ' + words.to + u' ');
    out.replace(QRegularExpression(QStringLiteral("\\bms\\b")), words.milliseconds);
    out.replace(QStringLiteral("°"), u' ' + words.degrees);
    return out.simplified();
}

void ApplyAccessNames(QWidget& window, std::span<const AccessName> table, const TextLookup& text,
                      const RangeWords& range)
{
    for (const AccessName& entry : table) {
        auto* control = window.findChild<QWidget*>(QString::fromLatin1(entry.control));
        // A table entry whose control is absent from this window is skipped.
        if (!control)
            continue;
        auto* caption = entry.caption ? window.findChild<QLabel*>(QString::fromLatin1(entry.caption)) : nullptr;
        switch (entry.by) {
        case AccessName::By::Caption:
            // Without its label this entry gets no name.
            if (caption) {
                caption->setBuddy(control);
                SetName(control, CaptionWords(caption->text()));
            }
            break;
        case AccessName::By::Words: SetName(control, Words(entry, text)); break;
        case AccessName::By::Value: {
            QString name = caption ? CaptionWords(caption->text()) : QString();
            if (const QString words = Words(entry, text); !words.isEmpty())
                name += u' ' + words;
            // Caption "Rate:", words "left" and a label showing "12" give "Rate left: 12";
            // reapplying after the value changes renews the name.
            SetName(control, name + QStringLiteral(": ") + ShownText(control));
            if (caption)
                caption->setBuddy(control);
            break;
        }
        }
        if (entry.describeRange)
            SetDescription(control, DescribeRange(control->toolTip(), range));
    }
}

QChar MnemonicOf(const QString& caption)
{
    // Stopping at size-1 ignores a trailing "&". A pair "&&" is a literal ampersand and is stepped
    // over, so "Save && &Quit" yields 'Q'.
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != u'&')
            continue;
        if (caption[i + 1] == u'&') {
            ++i;
            continue;
        }
        return caption[i + 1].toUpper();
    }
    return u' ';
}

QString AssignMnemonics(std::span<QAbstractButton* const> buttons, QString taken)
{
    // Upper case on both sides makes the taken check ignore case.
    taken = taken.toUpper();
    QString chosen;
    for (QAbstractButton* button : buttons) {
        const QString caption = button->text();
        QChar letter = MnemonicOf(caption);
        // With "S" taken, "Save settings" finds no free word start in the first pass. The second
        // pass takes 'a' at index 1, giving "S&ave settings" and 'A'.
        if (letter == u' ') {
            qsizetype at = -1;
            const auto free = [&](qsizetype i) { return caption[i].isLetter() && !taken.contains(caption[i].toUpper()); };
            for (qsizetype i = 0; i < caption.size() && at < 0; ++i)
                if ((i == 0 || !caption[i - 1].isLetterOrNumber()) && free(i))
                    at = i;
            for (qsizetype i = 0; i < caption.size() && at < 0; ++i)
                if (free(i))
                    at = i;
            if (at >= 0) {
                letter = caption[at].toUpper();
                QString marked = caption;
                marked.insert(at, u'&');
                button->setText(marked);
            }
        }
        // A caption's existing mnemonic is added to the taken letters too, so later buttons avoid
        // it.
        if (letter != u' ')
            taken += letter;
        chosen += letter;
    }
    return chosen;
}

void KeepAltKeysFromTyping(QWidget* editableList)
{
    // The list hands its keys straight to its line, past that line's filters: both are watched.
    editableList->installEventFilter(new AltKeyFilter(editableList));
    if (auto* combo = qobject_cast<QComboBox*>(editableList); combo && combo->lineEdit())
        combo->lineEdit()->installEventFilter(new AltKeyFilter(combo->lineEdit()));
}

} // namespace krt::widgets
