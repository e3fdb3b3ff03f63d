#include "app/Help.h"

#include <QDir>
#include <QFileInfo>

namespace krt::app {

void OpenHelp(const std::string& languageCode, const UrlOpener& open, protocol::Dialogs& dialogs)
{
    const char* page = nullptr;
    if (languageCode == "EN")
        page = EnglishHelpPage;
    else if (languageCode == "DE")
        page = GermanHelpPage;
    else if (languageCode == "FR")
        dialogs.ShowInfo(NoFrenchHelpText);
    if (!page)
        return;
    const QString path = QDir::current().absoluteFilePath(QString::fromLatin1(page));
    // Without a word the user would not know why nothing appears.
    if (!QFileInfo::exists(path))
        dialogs.ShowError(HelpPageMissingText + path.toStdString());
    else if (!open(QUrl::fromLocalFile(path)))
        dialogs.ShowError(HelpPageNotOpenedText + path.toStdString());
}

} // namespace krt::app
