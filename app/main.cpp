// The KRT-Zara service tool: the main window runs its start-up steps as it is
// built; the program ends when it is closed or "Exit" is pressed.

#include "app/Screenshot.h"
#include "app/TForm1.h"
#include "calibration/TForm2.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    krt::app::TForm1 window;
    const auto wizard = krt::app::MakeCalibrationWindow(window);
    window.show();
    // KRT_SCREENSHOT=<png>: picture the window after the first read, then end.
    if (const QByteArray png = qgetenv("KRT_SCREENSHOT"); !png.isEmpty())
        krt::app::GrabWhenIdle(window, QString::fromLocal8Bit(png), 20000);
    return app.exec();
}
