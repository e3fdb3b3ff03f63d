#include "app/LanguageTable.h"

#include "app/TextFile.h"
#include "config/StrToInt.h"

#include <QFileInfo>

namespace krt::app {

void ApplyLanguageLine(const QString& line, const std::string& code, config::TextTable& texts)
{
    if (line.left(2) != QString::fromStdString(code))
        return;
    const int number = config::StrToInt(line.mid(3, 2).toStdString());
    if (number < 0 || number > config::TextTable::LastText)
        return;
    texts.SetText(number, line.mid(6, MaxTextLength).toStdString());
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
