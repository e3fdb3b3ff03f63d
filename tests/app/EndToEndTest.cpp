/*
 * Starts the krt-sim emulator as a child process, points the window at its port directory through
 * KRT_PORTS_DIR and waits until the window has logged a reply to every frame of its first read. It
 * then checks that the labels, lists and entries show the emulator's values and that no list
 * raised a change signal. It also checks that the sent frames in the log match the expected
 * sequence exactly, each reply echoing the frame it answers. The unplugging test stops the
 * emulator after the read and expects exactly one error dialog, a closed port and both timers
 * stopped.
 */
#include "AppTestSupport.h"

#include "fixtures/SimProcess.h"

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include "widgets/NumEdit.h"
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace krt::app::test {
namespace {

constexpr int ReadTimeoutMs = 20000;

// The log pane's messages without their date and time (German: no blanks in either).
QStringList Messages(TForm1& window)
{
    QStringList messages;
    for (const QString& line : window.logPane().Lines())
        messages << line.section(u' ', 2);
    return messages;
}

// Each byte becomes two upper-case hex digits followed by a blank, the form the log uses after
// "TXD:"; {0x51, 4, 0, 0, 0, 0x0D} gives "51 04 00 00 00 0D ".
QString Hex(std::initializer_list<int> bytes)
{
    QString text;
    for (int b : bytes)
        text += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

// The frames of a whole read, in order: parameters 0..21, calibration items
// 0..13, then entries 1..points (at least entry 1) of tables 14..17.
QStringList ReadFrames(int points)
{
    // With points 0 this gives 22 + 14 + 4 × 1 = 40 frames, and with points 2 it gives 22 + 14 + 4
    // × 2 = 44, since each table is read from entry 1 even when there are no points.
    QStringList frames;
    for (int n = 0; n <= 21; ++n)
        frames << Hex({0x51, n, 0, 0, 0, 0x0D});
    for (int n = 0; n <= 13; ++n)
        frames << Hex({0x59, n, 0, 0, 0, 0, 0, 0x0D});
    for (int table = 14; table <= 17; ++table)
        for (int i = 1; i <= std::max(points, 1); ++i)
            frames << Hex({0x59, table, 0, 0, i, 0, 0, 0x0D});
    return frames;
}

struct SimCase {
    const char* name;
    int hostBaud;
    int firmware;
    const char* firmwareShown;
    int points;
};

// Lets gtest name a failing case by its name field instead of dumping the struct's bytes.
void PrintTo(const SimCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndToEnd : public AppTest, public ::testing::WithParamInterface<SimCase> {};

TEST_P(EndToEnd, WindowShowsTheControllersConfigurationAndLogsTheWholeRead)
{
    const SimCase& c = GetParam();
    const std::filesystem::path simPorts = path(QStringLiteral("simports")).toStdString();
    krt::test::SimProcess sim(simPorts, 1,
                              {"--baud", std::to_string(c.hostBaud), "--firmware", std::to_string(c.firmware),
                               "--points", std::to_string(c.points), "--adc-ccw", "200", "--adc-cw", "800"});
    qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts.string()));
    ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                            path(QStringLiteral("KRT-M_language.csv"))));

    const auto window = makeWindow();
    window->show();
    // Values shown from the controller's replies send nothing: no list raises a
    // change, and the log below holds no frame but the read's.
    std::vector<std::unique_ptr<QSignalSpy>> changes;
    // Both signals are spied on every list, so a change raised by either one while replies are
    // shown makes the count check below fail.
    for (QComboBox* combo : window->findChildren<QComboBox*>()) {
        changes.push_back(std::make_unique<QSignalSpy>(combo, &QComboBox::currentTextChanged));
        changes.push_back(std::make_unique<QSignalSpy>(combo, &QComboBox::currentIndexChanged));
    }
    const QStringList frames = ReadFrames(c.points);
    const auto replies = [&] { return Messages(*window).filter(QRegularExpression(QStringLiteral("^RXD "))).size(); };
    // One reply more than the read has frames: the extra one answers the identify frame sent
    // before the read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return replies() == 1 + frames.size(); }, ReadTimeoutMs))
        << Messages(*window).join(u'\n').toStdString();
    // The streamed message is only evaluated when the check fails, so front() is only reached when
    // errors is not empty.
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();

    // Group "Info" and the calibration data.
    EXPECT_EQ(window->Label2->text(), QString::fromLatin1(c.firmwareShown));
    EXPECT_EQ(window->Label4->text(), QString::number(c.hostBaud));
    EXPECT_EQ(window->Label10->text(), QStringLiteral("200"));
    EXPECT_EQ(window->Label11->text(), QStringLiteral("800"));
    EXPECT_EQ(window->Label13->text(), QStringLiteral("0"));
    EXPECT_EQ(window->Label14->text(), QStringLiteral("450"));
    EXPECT_EQ(window->Label6->text(), QStringLiteral("450°"));
    EXPECT_EQ(window->Label8->text(), QStringLiteral("1"));
    EXPECT_EQ(window->Label16->text(), QString::number(c.points));
    // The emulator's factory parameters.
    const std::pair<QComboBox*, const char*> lists[] = {
        {window->ComboBox3, "GS232B"}, {window->ComboBox6, c.hostBaud == 4800 ? "4800" : "9600"},
        {window->ComboBox4, "Yaesu/Kenpro"}, {window->ComboBox5, "2"}, {window->ComboBox7, "4"},
        {window->ComboBox8, "20"},
    };
    for (const auto& [combo, shown] : lists)
        EXPECT_EQ(combo->currentText(), QString::fromLatin1(shown)) << combo->objectName().toStdString();
    const std::pair<widgets::NumEdit*, const char*> entries[] = {
        {window->NumEdit2, "300"}, {window->NumEdit5, "-10"}, {window->NumEdit6, "7"},
        {window->NumEdit7, "5"},   {window->NumEdit9, "2"},
    };
    for (const auto& [edit, shown] : entries)
        EXPECT_EQ(edit->text(), QString::fromLatin1(shown)) << edit->objectName().toStdString();
    for (QGroupBox* group : {window->GroupBox2, window->GroupBox4, window->GroupBox5, window->GroupBox7})
        EXPECT_TRUE(group->isVisible());
    for (const auto& spy : changes)
        EXPECT_EQ(spy->count(), 0) << spy->signal().toStdString();

    // The log: identify (at 4800, then at 9600 after "Timeout 2" if need be),
    // then every frame of the read, each answered by the reply of its letter and number.
    QStringList sent;
    QStringList expected;
    QString lastFrame;
    const QString identify = Hex({0x49, 0x02, 0x0D});
    // The port's device is named once, when it first opens.
    expected << QStringLiteral("COM1 = %1 -> %2")
                    .arg(QString::fromStdString((simPorts / "COM1").string()), QString::fromStdString(sim.devicePath()));
    expected << QStringLiteral("COM1 4800Baud TXD:") + identify;
    // At 9600 the identify sent at 4800 gets no answer, so the log shows "Timeout 2" and a second
    // identify at 9600 before the read.
    if (c.hostBaud == 9600)
        expected << QStringLiteral("Timeout 2") << QStringLiteral("COM1 9600Baud TXD:") + identify;
    for (const QString& frame : frames)
        expected << QStringLiteral("COM1 %1Baud TXD:").arg(c.hostBaud) + frame;
    for (const QString& message : Messages(*window)) {
        if (message.startsWith(u"RXD ")) {
            // The first five characters after "RXD " are the reply's first two bytes, which must
            // match the letter and number of the frame sent last.
            EXPECT_EQ(message.mid(4, 5), lastFrame.left(5)) << "reply to " << lastFrame.toStdString();
            // "RXD " plus eight bytes of three characters each: 4 + 24 = 28, so every reply must
            // be eight bytes long.
            EXPECT_EQ(message.size(), 4 + 8 * 3);
        } else {
            sent << message;
            // Every line that is not a reply counts as sent, including the line naming the port's
            // device. Its text after the colon becomes the frame the next reply is checked
            // against.
            lastFrame = message.section(u':', 1);
        }
    }
    EXPECT_EQ(sent, expected);
}

INSTANTIATE_TEST_SUITE_P(AgainstKrtSim, EndToEnd,
                         ::testing::Values(SimCase{"at9600", 9600, 11, "1.1", 0},
                                           SimCase{"at4800", 4800, 23, "2.3", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

class Unplugging : public AppTest {};

TEST_F(Unplugging, ControllerThatGoesIsReportedOnceAndThePortClosed)
{
    const std::filesystem::path simPorts = path(QStringLiteral("simports")).toStdString();
    krt::test::SimProcess sim(simPorts, 1, {"--baud", "4800"});
    qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts.string()));
    // A one-line language file is written instead of the copied one, so the error text compared
    // with the log is known.
    writeFile(QStringLiteral("KRT-M_language.csv"), "EN;34; is gone\r\n");
    const auto window = makeWindow();
    // The controller goes when the read is over, so nothing is being written.
    const int replies = 1 + ReadFrames(0).size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Messages(*window).filter(QStringLiteral("RXD ")).size() == replies; },
                                ReadTimeoutMs));
    // The port is confirmed open before the emulator stops, so a closed port afterwards can only
    // be the window's own reaction.
    ASSERT_TRUE(window->SerialPort.Open());
    sim.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs.errors.empty(); }, ReadTimeoutMs));
    EXPECT_EQ(dialogs.errors.size(), 1u);
    EXPECT_FALSE(window->SerialPort.Open());
    EXPECT_FALSE(window->Timer1.Running());
    EXPECT_FALSE(window->Timer2.Running());
    // The error shown in the dialog is also the last message in the log.
    EXPECT_EQ(Messages(*window).last().toStdString(), dialogs.errors.front());
}

} // namespace
} // namespace krt::app::test
