/*
 * Polls the main window every 100 ms until it looks settled, then saves a picture of it and ends
 * the event loop: exit code 0 when settled, 1 when the time ran out. The shared Watch keeps the
 * last line count and both clocks alive across calls of the timer's lambda.
 */
#include "app/Screenshot.h"

#include "app/TForm1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTimer>

#include <memory>

namespace krt::app {

namespace {

constexpr int PollMs = 100;
constexpr int QuietMs = 800;

struct Watch {
    QElapsedTimer sinceStart;
    QElapsedTimer sinceLastLine;
    // -1 matches no block count, so the first poll always records the count and restarts the quiet
    // clock.
    int lines = -1;
};

} // namespace

void GrabWhenIdle(TForm1& window, const QString& pngPath, int timeoutMs)
{
    auto watch = std::make_shared<Watch>();
    watch->sinceStart.start();
    watch->sinceLastLine.start();
    auto* poll = new QTimer(&window);
    poll->setInterval(PollMs);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, watch, poll, pngPath, timeoutMs] {
        const int lines = window.Memo1->document()->blockCount();
        if (lines != watch->lines) {
            watch->lines = lines;
            watch->sinceLastLine.restart();
        }
        const bool idle = window.link().Identified && !window.Timer1.Running() && !window.Timer2.Running()
                          && window.GroupBox4->isVisible() && watch->sinceLastLine.elapsed() >= QuietMs;
        // Example: with timeoutMs 30000 and a window that never settles, the first poll after 30 s
        // falls through, grabs the picture and exits with 1.
        if (!idle && watch->sinceStart.elapsed() < timeoutMs)
            return;
        poll->stop();
        window.grab().save(pngPath);
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
        QCoreApplication::exit(idle ? 0 : 1);
    });
    poll->start();
}

} // namespace krt::app
