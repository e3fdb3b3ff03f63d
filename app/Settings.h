#pragma once
// The settings file "KRT-M.ini": port number, language code and window
// position, one per line, no keys.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <string>

namespace krt::app {

struct AppSettings {
    int comNumber = 1;
    std::string languageCode = "EN";
    int windowLeft = 50;
    int windowTop = 50;
};

inline constexpr char SettingsFileName[] = "KRT-M.ini";

// Moves the window's left or top edge; called as each position line is read.
enum class WindowEdge { Left, Top };
using WindowPlacer = std::function<void(WindowEdge, int)>;

// Reads the file at path into settings in line order. A numeric line that is
// missing or not a whole number throws config::ConversionError; the fields
// read before it stay in effect and the later ones are not read. A missing
// file is created with the defaults, which then take effect.
void LoadSettingsFile(const QString& path, AppSettings& settings, const WindowPlacer& place);

// Replaces the file with the four lines. Failures are not reported; the old
// file then stays as it was.
void SaveSettingsFile(const QString& path, const AppSettings& settings);

// Where a window of `size` kept at `position` goes so that it lies wholly on
// the `available` part of the screen (its left and top edges win when it is larger).
[[nodiscard]] QPoint OnScreen(QPoint position, QSize size, const QRect& available);

// False where the compositor places the windows itself (Wayland): a position
// asked for is ignored there, and the one reported is made up.
[[nodiscard]] bool PlatformPlacesWindowsAsAsked();

} // namespace krt::app
