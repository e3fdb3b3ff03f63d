#pragma once
// The "Help" button: the HTML help page of the current language.

#include "protocol/Seams.h"

#include <QUrl>

#include <functional>
#include <string>

namespace krt::app {

inline constexpr char EnglishHelpPage[] = "EN_help/EN_KRT-Voda_ServiceTool.html";
inline constexpr char GermanHelpPage[] = "DE_help/DE_KRT-Voda_ServiceTool.html";
inline constexpr char NoFrenchHelpText[] = "SORRY, helpfiles are only available in English and German";

inline constexpr char HelpPageMissingText[] = "The help page is missing: ";
inline constexpr char HelpPageNotOpenedText[] = "No program could show the help page: ";

// Asks the desktop to show a URL; false when no program took it.
using UrlOpener = std::function<bool(const QUrl&)>;

// "EN" and "DE" open their page (relative to the working folder), and say so
// with the page's path when it is missing or nothing could show it; "FR" shows
// the sorry notice; any other code does nothing.
void OpenHelp(const std::string& languageCode, const UrlOpener& open, protocol::Dialogs& dialogs);

} // namespace krt::app
