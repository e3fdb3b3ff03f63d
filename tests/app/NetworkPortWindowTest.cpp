// The window keeps running its event loop while a port on the network
// connects: a server that answers late does not freeze it.
#include "AppTestSupport.h"

#include "fixtures/LateServer.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

#include <chrono>

namespace krt::app::test {
namespace {

using namespace std::chrono_literals;

class NetworkPortWindow : public AppTest {};

TEST_F(NetworkPortWindow, TheWindowRunsItsEventsWhileAServerTakesItsTimeToConnect)
{
    krt::test::LateServer server(400ms);
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("ports/COM4"))));
    ASSERT_TRUE(QFile::link(QString::fromStdString(server.address()), path(QStringLiteral("ports/COM4"))));
    writeFile(QStringLiteral("KRT-M.ini"), "4\r\nEN\r\n50\r\n50\r\n");
    bool started = false;
    int ticksWhileStarting = 0;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, [&] { ticksWhileStarting += started ? 0 : 1; });
    tick.start();
    // The window connects to its stored port as it starts.
    const auto window = makeWindow();
    started = true;
    EXPECT_TRUE(window->SerialPort.Open());
    EXPECT_GE(ticksWhileStarting, 5) << "the event loop stood still while the port connected";
    // The log says which server the number stands for.
    EXPECT_TRUE(window->Memo1->toPlainText().contains(QStringLiteral("/ports/COM4 -> ") +
                                                      QString::fromStdString(server.address())))
        << window->Memo1->toPlainText().toStdString();
}

} // namespace
} // namespace krt::app::test
