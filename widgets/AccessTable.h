#pragma once
// What assistive technology (a screen reader) is told about a window's
// controls, kept as one table per window beside its layout: each control with
// the caption that names it, or the words that do where it has no caption.
// Applying the table again after a language change or a new value keeps the
// names in step with what the window shows.

#include <QString>

#include <functional>
#include <span>
#include <vector>

class QAbstractButton;
class QWidget;

namespace krt::widgets {

struct AccessName {
    enum class By {
        Caption, // the label `caption` names it (and is its buddy, the label-for relation)
        Words,   // the language text `text` (or the built-in `words`) names it
        Value,   // a read-only value: the label `caption`, `words` when two share it, and the value shown
    };
    const char* control; // object name
    By by;
    const char* caption = nullptr; // object name of the naming label
    int text = -1;                 // language text number; -1: `words` only
    const char* words = nullptr;   // built-in English words
    // An entry's range and unit in words, from its tooltip.
    bool describeRange = false;
};

// The words of a language text, or `builtIn` when the table has none.
using TextLookup = std::function<QString(int number, const char* builtIn)>;

// The range words of a tooltip such as "0..5000 ms" or "-180°..+180°".
struct RangeWords {
    QString to = QStringLiteral("to");
    QString degrees = QStringLiteral("degrees");
    QString milliseconds = QStringLiteral("milliseconds");
};
[[nodiscard]] QString DescribeRange(const QString& tooltip, const RangeWords& words);

// A caption as a name: without the mnemonic's "&", a trailing colon and blanks.
[[nodiscard]] QString CaptionWords(const QString& caption);

void ApplyAccessNames(QWidget& window, std::span<const AccessName> table, const TextLookup& text,
                      const RangeWords& range);

// Gives each button a mnemonic (Alt+letter) unless its caption has one: the
// first free letter that begins a word, else the first free letter of it.
// Letters in `taken` (and those chosen) are not used again. Returns the
// letters chosen, in the order of `buttons`, a blank where none was free.
QString AssignMnemonics(std::span<QAbstractButton* const> buttons, QString taken = {});

// The mnemonic letter of a caption ("&Read KRT": 'R'), upper case; a blank when none.
[[nodiscard]] QChar MnemonicOf(const QString& caption);

// Alt+key in an editable list's entry is no typing: it is left to the
// window's mnemonics, never inserted as a letter.
void KeepAltKeysFromTyping(QWidget* editableList);

} // namespace krt::widgets
