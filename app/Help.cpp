#include "app/Help.h"

#include <QDir>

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
    if (page)
        (void)open(QUrl::fromLocalFile(QDir::current().absoluteFilePath(QString::fromLatin1(page))));
}

} // namespace krt::app
