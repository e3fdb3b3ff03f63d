/*
 * Reads and writes the four-line settings file and keeps a window on the screen. Loading converts
 * the lines in order through StrToInt and calls the placer after each position, so the window
 * moves as soon as a coordinate is known. A missing file is first written with the defaults.
 * OnScreen clamps each axis on its own.
 */
#include "app/Settings.h"

#include <QGuiApplication>

#include "app/TextFile.h"
#include "config/StrToInt.h"

#include <QFileInfo>

#include <algorithm>

namespace krt::app {

namespace {

QString LineOrEmpty(const QStringList& lines, int index)
{
    // A short or unreadable file gives empty strings for its missing lines, and StrToInt refuses
    // those.
    return index < lines.size() ? lines[index] : QString();
}

int ToInt(const QString& text)
{
    return config::StrToInt(text.toStdString());
}

} // namespace

void LoadSettingsFile(const QString& path, AppSettings& settings, const WindowPlacer& place)
{
    if (!QFileInfo::exists(path)) {
        settings = AppSettings{};
        SaveSettingsFile(path, settings);
        place(WindowEdge::Left, settings.windowLeft);
        place(WindowEdge::Top, settings.windowTop);
        return;
    }
    // A file that cannot be read counts as empty, so the first numeric line already fails.
    const QStringList lines = ReadTextLines(path).value_or(QStringList{});
    settings.comNumber = ToInt(LineOrEmpty(lines, 0));
    settings.languageCode = LineOrEmpty(lines, 1).toStdString();
    settings.windowLeft = ToInt(LineOrEmpty(lines, 2));
    place(WindowEdge::Left, settings.windowLeft);
    settings.windowTop = ToInt(LineOrEmpty(lines, 3));
    place(WindowEdge::Top, settings.windowTop);
}

void SaveSettingsFile(const QString& path, const AppSettings& settings)
{
    (void)WriteTextLines(path, {QString::number(settings.comNumber),
                                QString::fromStdString(settings.languageCode),
                                QString::number(settings.windowLeft),
                                QString::number(settings.windowTop)});
}

QPoint OnScreen(QPoint position, QSize size, const QRect& available)
{
    const auto fit = [](int at, int length, int first, int room) {
        // Example: at 1800, length 400, first 0, room 1920 gives min(1800, 1520) = 1520, then
        // max(0, 1520) = 1520. When length exceeds room, the bound falls below first, so max
        // returns first.
        return std::max(first, std::min(at, first + room - length));
    };
    return {fit(position.x(), size.width(), available.left(), available.width()),
            fit(position.y(), size.height(), available.top(), available.height())};
}

bool PlatformPlacesWindowsAsAsked()
{
    return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

} // namespace krt::app
