// The KRT-Zara service tool: the main window runs its start-up steps as it is
// built; the program ends when it is closed or "Exit" is pressed.

#include "app/Screenshot.h"
#include "app/StartFolder.h"
#include "app/TForm1.h"
#include "calibration/TForm2.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char Usage[] =
    "usage: krt-service-tool [--help] [--version] [Qt options]\n"
    "The window program of the KRT-Zara service tool: it finds the controller on the\n"
    "stored port, reads its configuration and lets you change, save, load and\n"
    "calibrate it and replace its firmware. Its files live in the start folder, or in\n"
    "~/.local/share/krt-zara when installed. Needs a desktop; krt does the same from a shell.\n"
    "  --help      show this and end\n"
    "  --version   show the version and end\n";

bool HasDisplay(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char* argv[])
{
    // Answered before the toolkit starts, so they work without a display too.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("krt-service-tool %s\n%s\n", KRT_VERSION, KRT_LICENCE_NOTICE);
            return 0;
        }
    }
    // Without a display the toolkit would abort with a page of advice: one line instead.
    if (!HasDisplay(argc, argv)) {
        std::fputs("krt-service-tool: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is "
                   "set); start it on a desktop, or use krt from a shell\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    // An installed program keeps its files in the user's own folder; the package's data lies beside bin/.
    krt::app::ChooseStartFolder(QDir::currentPath(),
                                QCoreApplication::applicationDirPath() + QStringLiteral("/../share/krt-zara"));
    krt::app::TForm1 window;
    const auto wizard = krt::app::MakeCalibrationWindow(window);
    window.show();
    // KRT_SCREENSHOT=<png>: picture the window after the first read, then end.
    if (const QByteArray png = qgetenv("KRT_SCREENSHOT"); !png.isEmpty())
        krt::app::GrabWhenIdle(window, QString::fromLocal8Bit(png), 20000);
    return app.exec();
}
