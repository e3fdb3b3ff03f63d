// The KRT-Zara service tool: the main window runs its start-up steps as it is
// built; the program ends when it is closed or "Exit" is pressed.

#include "app/Screenshot.h"
#include "app/StartFolder.h"
#include "app/TForm1.h"
#include "calibration/TForm2.h"

#include <QApplication>
#include <QDir>

int main(int argc, char* argv[])
{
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
