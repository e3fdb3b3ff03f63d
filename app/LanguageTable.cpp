#include "app/LanguageTable.h"

#include "app/TextFile.h"
#include "config/StrToInt.h"

#include <QFileInfo>

namespace krt::app {

void ApplyLanguageLine(const QString& line, const std::string& code, config::TextTable& texts)
{
    if (line.left(2) != QString::fromStdString(code))
        return;
    // A third digit where the separator would stand makes a number of 100 and
    // more, and moves the separator and the text one place on.
    const bool longNumber = line.size() > 6 && line[3].isDigit() && line[4].isDigit() && line[5].isDigit();
    const int digits = longNumber ? 3 : 2;
    const int number = config::StrToInt(line.mid(3, digits).toStdString());
    if (!config::TextTable::IsLanguageText(number))
        return;
    texts.SetText(number, line.mid(4 + digits, MaxTextLength).toStdString());
}

bool LoadLanguageFile(const QString& path, const std::string& code, config::TextTable& texts)
{
    if (!QFileInfo::exists(path))
        return false;
    // An unreadable file counts as empty: file-system errors are not reported.
    for (const QString& line : ReadTextLines(path).value_or(QStringList{}))
        ApplyLanguageLine(line, code, texts);
    texts.SetText(LanguageFileMissingText, LanguageFileMissingMessage);
    return true;
}

} // namespace krt::app
