/*
 * Opens the help page for a language code through a UrlOpener, and makes an opener that runs an
 * external program with the URL. The answer goes through a shared holder that is emptied on first
 * use, so done fires at most once: from the process's exit status or, when the program cannot
 * start, from Qt's desktop opener.
 */
#include "app/Help.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <memory>
#include <utility>

namespace krt::app {

UrlOpener ProcessOpener(QObject* context, const QString& program)
{
    return [context, program](const QUrl& url, std::function<void(bool)> done) {
        // Not the window's child: a viewer the opener waits for outlives a closed window.
        auto* process = new QProcess;
        // Both handlers share this holder, and the first to call empties it, so later signals from
        // the same process answer nothing.
        auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
        const auto tell = [answer](bool shown) {
            if (*answer)
                std::exchange(*answer, nullptr)(shown);
        };
        // A crash ends in finished as well; only a failed start does not.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                process->deleteLater();
        });
        // These connections are tied to context, so once it is destroyed Qt drops them and done is
        // never called, while the process still deletes itself.
        QObject::connect(process, &QProcess::finished, context, [tell](int code, QProcess::ExitStatus status) {
            tell(status == QProcess::NormalExit && code == 0);
        });
        QObject::connect(process, &QProcess::errorOccurred, context, [tell, url](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                tell(QDesktopServices::openUrl(url));
        });
        // A local file is passed as a plain path, any other URL as its text.
        process->start(program, {url.isLocalFile() ? url.toLocalFile() : url.toString()});
    };
}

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
    // Resolved against the working folder at the time of the call, not against the program's
    // folder.
    const QString path = QDir::current().absoluteFilePath(QString::fromLatin1(page));
    // Without a word the user would not know why nothing appears.
    if (!QFileInfo::exists(path)) {
        dialogs.ShowError(HelpPageMissingText + path.toStdString());
        return;
    }
    open(QUrl::fromLocalFile(path), [&dialogs, path](bool shown) {
        if (!shown)
            dialogs.ShowError(HelpPageNotOpenedText + path.toStdString());
    });
}

} // namespace krt::app
