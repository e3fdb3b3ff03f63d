#pragma once
// The "Help" button: the HTML help page of the current language.

#include "protocol/Seams.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <string>

class QObject;

namespace krt::app {

inline constexpr char EnglishHelpPage[] = "EN_help/EN_KRT-Voda_ServiceTool.html";
inline constexpr char GermanHelpPage[] = "DE_help/DE_KRT-Voda_ServiceTool.html";
inline constexpr char NoFrenchHelpText[] = "SORRY, helpfiles are only available in English and German";

inline constexpr char HelpPageMissingText[] = "The help page is missing: ";
inline constexpr char HelpPageNotOpenedText[] = "No program could show the help page: ";

// Asks the desktop to show a URL and returns at once; `done` is called once,
// maybe later, with false when no program showed it.
using UrlOpener = std::function<void(const QUrl& url, std::function<void(bool shown)> done)>;

// Runs `program` (the desktop's opener) with the URL without waiting for it; its
// exit status, when it comes, is the answer. `context` ends the wait: once it is
// destroyed, `done` is not called. Without the program, Qt's own opener is asked.
[[nodiscard]] UrlOpener ProcessOpener(QObject* context, const QString& program = QStringLiteral("xdg-open"));

// "EN" and "DE" open their page (relative to the working folder), and say so
// with the page's path when it is missing or nothing could show it; "FR" shows
// the sorry notice; any other code does nothing. `dialogs` must outlive the
// opener's answer.
void OpenHelp(const std::string& languageCode, const UrlOpener& open, protocol::Dialogs& dialogs);

} // namespace krt::app
