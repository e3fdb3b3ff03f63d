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

// Asks the desktop to show a URL; the result is ignored, as the tool reports
// no missing help page.
using UrlOpener = std::function<bool(const QUrl&)>;

// "EN" and "DE" open their page (relative to the working folder); "FR" shows
// the sorry notice; any other code does nothing.
void OpenHelp(const std::string& languageCode, const UrlOpener& open, protocol::Dialogs& dialogs);

} // namespace krt::app
