/*
 * Checks how the main window loads, applies and saves its four-line settings file (port number,
 * language code, left edge, top edge) in a fresh test folder set up by AppTest. Most tests first
 * write the settings file and the language table, then build the window with makeWindow. They
 * compare the window's boxes, position and serial port, and the messages collected in
 * dialogs.errors. Saving is checked on close, on destruction, on Exit and while a bootloader is
 * busy. OnScreen and WriteTextLines are also called directly, the latter for failed writes,
 * leftover temporary files and links.
 */
#include "AppTestSupport.h"

#include "fixtures/FileSizeLimit.h"

#include "app/Settings.h"
#include "app/TextFile.h"
#include "config/StrToInt.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>


namespace krt::app::test {
namespace {

// Both names are relative to the test folder; path(), writeFile() and readFile() resolve them
// there.
const QString Ini = QStringLiteral("KRT-M.ini");
const QString Csv = QStringLiteral("KRT-M_language.csv");

class Settings : public AppTest {};

// One row of the load table: the file's bytes, the fields expected afterwards, and the conversion
// error text expected, empty when the load succeeds.
struct LoadCase {
    const char* name;
    QByteArray file;
    AppSettings expected; // what the load leaves, from AppSettings{3, "XX", 7, 9}
    std::string error;    // the conversion error, if any
};

TEST_F(Settings, FileIsReadLineByLineAndStopsAtTheFirstBadNumber)
{
    // The lines are port, language code, left and top, in that order. A bad number ends the load
    // where it stands. In "bad left" the port 4 and "DE" are already taken, while left and top
    // keep 7 and 9. In "missing top" the absent fourth line converts as empty text.
    const LoadCase cases[] = {
        {"crlf", "12\r\nDE\r\n-20\r\n640\r\n", {12, "DE", -20, 640}, ""},
        {"lf", "2\nFR\n5\n6\n", {2, "FR", 5, 6}, ""},
        {"code kept as is", "2\r\n de\r\n5\r\n6\r\n", {2, " de", 5, 6}, ""},
        {"bad port", "x\r\nDE\r\n5\r\n6\r\n", {3, "XX", 7, 9}, "'x' ist kein gültiger Integerwert"},
        {"bad left", "4\r\nDE\r\nleft\r\n6\r\n", {4, "DE", 7, 9}, "'left' ist kein gültiger Integerwert"},
        {"missing top", "4\r\nDE\r\n5\r\n", {4, "DE", 5, 9}, "'' ist kein gültiger Integerwert"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(Ini, c.file);
        // Every case starts from the same known values, so any field the load did not reach shows.
        AppSettings settings{3, "XX", 7, 9};
        std::vector<std::pair<WindowEdge, int>> placed;
        std::string error;
        try {
            // The callback receives each edge as it is placed.
            LoadSettingsFile(path(Ini), settings, [&](WindowEdge edge, int v) { placed.emplace_back(edge, v); });
        } catch (const config::ConversionError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(settings.comNumber, c.expected.comNumber);
        EXPECT_EQ(settings.languageCode, c.expected.languageCode);
        EXPECT_EQ(settings.windowLeft, c.expected.windowLeft);
        EXPECT_EQ(settings.windowTop, c.expected.windowTop);
        // Edges are only checked when the load succeeds, and Left must come before Top.
        if (c.error.empty()) {
            EXPECT_EQ(placed, (std::vector<std::pair<WindowEdge, int>>{{WindowEdge::Left, c.expected.windowLeft},
                                                                        {WindowEdge::Top, c.expected.windowTop}}));
        }
    }
}

TEST_F(Settings, FirstStartInAnEmptyFolderCreatesTheDefaults)
{
    const auto window = makeWindow();
    // With no file present, the defaults are written at once as CRLF lines.
    EXPECT_EQ(readFile(Ini), QByteArray("1\r\nEN\r\n50\r\n50\r\n"));
    EXPECT_EQ(window->pos(), QPoint(50, 50));
    EXPECT_EQ(window->ComboBox1->currentText(), QStringLiteral("1"));
    EXPECT_EQ(window->ComboBox2->currentText(), QStringLiteral("EN"));
    EXPECT_EQ(window->SerialPort.ComNumber(), 1);
    // No language file and no port: both are reported, in start-up order.
    // The port's message says why on its second line.
    const std::string missing = "Port COM1 does not exist (" + path(QStringLiteral("ports/COM1")).toStdString() + ")";
    // The port message is joined to its reason by a newline; the reason names the port's path
    // under ports in the test folder.
    EXPECT_EQ(dialogs.errors,
              (std::vector<std::string>{"KRT-M_language.csv\" not found !", "Port COM1\n" + missing}));
}

TEST_F(Settings, StoredPortAndPositionAreSelectedAndPlaced)
{
    writeFile(Ini, "7\r\nDE\r\n120\r\n30\r\n");
    const auto window = makeWindow();
    EXPECT_EQ(window->pos(), QPoint(120, 30));
    EXPECT_EQ(window->ComboBox1->currentText(), QStringLiteral("7"));
    // "DE" is the second item of the language box, so its index is 1.
    EXPECT_EQ(window->ComboBox2->currentIndex(), 1);
    EXPECT_EQ(window->SerialPort.ComNumber(), 7);
}

TEST_F(Settings, APositionOffTheScreenIsMovedOntoIt)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // One position lies beyond the right and above the top, the other beyond the left and below
    // the bottom.
    for (const char* position : {"5000\r\n-30\r\n", "-400\r\n9000\r\n"}) {
        SCOPED_TRACE(position);
        writeFile(Ini, QByteArray("7\r\nDE\r\n") + position);
        const auto window = makeWindow();
        // The window's whole rectangle, not just its corner, must lie in the available area, and
        // the moved left edge is what the settings keep.
        EXPECT_TRUE(available.contains(QRect(window->pos(), window->size()))) << window->x() << "," << window->y();
        EXPECT_EQ(window->settings().windowLeft, window->x());
    }
    // Worked cases: a 400-wide window at left 5000 on a 1024-wide area moves to 1024 - 400 = 624,
    // and top -30 becomes 0. A position already inside stays. A window wider than the area is put
    // at the area's left edge.
    EXPECT_EQ(OnScreen({5000, -30}, {400, 300}, {0, 0, 1024, 768}), QPoint(624, 0));
    EXPECT_EQ(OnScreen({10, 20}, {400, 300}, {0, 0, 1024, 768}), QPoint(10, 20));
    EXPECT_EQ(OnScreen({10, 20}, {2000, 300}, {0, 0, 1024, 768}), QPoint(0, 20)) << "larger: its left edge shows";
}

TEST_F(Settings, StoredFrLeavesTheLanguageBoxEmptyButLoadsFrench)
{
    writeFile(Ini, "1\r\nFR\r\n50\r\n50\r\n");
    writeFile(Csv, "FR;01;Lire\r\n");
    const auto window = makeWindow();
    EXPECT_EQ(window->ComboBox2->currentIndex(), -1);
    EXPECT_EQ(window->ComboBox2->currentText(), QString());
    EXPECT_EQ(window->settings().languageCode, "FR");
    EXPECT_EQ(Caption(window->Button2), QStringLiteral("Lire"));
}

TEST_F(Settings, LowerCaseCodeSelectsNothingAndLoadsNoLine)
{
    // The table's codes are matched as written, so "de" matches none of its DE lines.
    writeFile(Ini, "1\r\nde\r\n50\r\n50\r\n");
    writeFile(Csv, "DE;01;KRT lesen\r\nDE;09;Baudrate:\r\n");
    const auto window = makeWindow();
    EXPECT_EQ(window->ComboBox2->currentIndex(), -1);
    // The captions are still applied, with the empty texts.
    EXPECT_EQ(Caption(window->Button2), QString());
    EXPECT_EQ(window->Label3->text(), QString());
}

TEST_F(Settings, NonNumericFirstLineStopsStartUpBeforeThePortIsOpened)
{
    // "COM3" fails the first conversion and start-up stops there: Button2 keeps its built-in
    // caption, the port stays closed and nothing is logged.
    writeFile(Ini, "COM3\r\nDE\r\n50\r\n50\r\n");
    writeFile(Csv, "DE;01;KRT lesen\r\n");
    const auto window = makeWindow();
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"'COM3' ist kein gültiger Integerwert"});
    EXPECT_EQ(Caption(window->Button2), QStringLiteral("Read KRT"));
    EXPECT_FALSE(window->SerialPort.Open());
    EXPECT_TRUE(window->logPane().Lines().isEmpty());
}

TEST_F(Settings, TypingOneThenTwoRunsThePortHandlerForPortOneThenTwelve)
{
    writeFile(Csv, "EN;34; is not there\r\n");
    const auto window = makeWindow();
    dialogs.errors.clear();
    {
        // Blocked so that clearing the box does not itself run the port handler.
        const QSignalBlocker blocker(window->ComboBox1);
        window->ComboBox1->clearEditText();
    }
    // Each key runs the handler on the text so far, first "1" and then "12". Two errors are
    // collected and the file ends with port 12.
    QTest::keyClicks(window->ComboBox1->lineEdit(), QStringLiteral("12"));
    const auto reason = [&](int n) {
        return "\nPort COM" + std::to_string(n) + " does not exist (" +
               path(QStringLiteral("ports/COM%1").arg(n)).toStdString() + ")";
    };
    EXPECT_EQ(dialogs.errors,
              (std::vector<std::string>{"Port COM1 is not there" + reason(1), "Port COM12 is not there" + reason(12)}));
    EXPECT_EQ(readFile(Ini), QByteArray("12\r\nEN\r\n50\r\n50\r\n"));
    EXPECT_EQ(window->SerialPort.ComNumber(), 12);
    EXPECT_FALSE(window->SerialPort.Open());
}

TEST_F(Settings, PortBoxRejectsTextThatIsNoNumber)
{
    writeFile(Csv, "EN;80;Invalid entry\r\n");
    writeFile(Ini, "5\r\nEN\r\n50\r\n50\r\n");
    const auto window = makeWindow();
    dialogs.errors.clear();
    // Setting "5x" runs the handler unblocked. The box falls back to "1", while the stored file
    // and the port keep 5.
    window->ComboBox1->setEditText(QStringLiteral("5x"));
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"Invalid entry \"5x\" !"});
    EXPECT_EQ(window->ComboBox1->currentText(), QStringLiteral("1"));
    EXPECT_EQ(readFile(Ini), QByteArray("5\r\nEN\r\n50\r\n50\r\n"));
    EXPECT_EQ(window->SerialPort.ComNumber(), 5);
}

TEST_F(Settings, NormalCloseWritesTheFileTwiceWithThePositionAtClosing)
{
    writeFile(Ini, "3\r\nDE\r\n50\r\n50\r\n");
    auto window = makeWindow();
    window->show();
    window->move(123, 77);
    // Closing writes the position the window has at that moment.
    ASSERT_TRUE(window->close());
    const QByteArray expected("3\r\nDE\r\n123\r\n77\r\n");
    EXPECT_EQ(readFile(Ini), expected);
    // The file is removed before destruction, so its reappearance shows that destroying the window
    // writes it a second time.
    QFile::remove(path(Ini));
    window.reset();
    EXPECT_EQ(readFile(Ini), expected);
}

// Under Wayland the compositor places the window and Qt reports a made-up
// position: the stored one is neither applied nor overwritten, so the next
// start under X11 opens where the window last stood there.
TEST_F(Settings, WhereThePlatformPlacesTheWindowItsStoredPositionIsKept)
{
    writeFile(Ini, "3\r\nDE\r\n120\r\n30\r\n");
    TForm1::Services services;
    // With windowsPlaceable false, the stored 120,30 is not applied and the move before closing is
    // not saved.
    services.windowsPlaceable = false;
    auto window = makeWindow(std::move(services));
    EXPECT_NE(window->pos(), QPoint(120, 30));
    window->show();
    window->move(-3, -30);
    ASSERT_TRUE(window->close());
    EXPECT_EQ(readFile(Ini), QByteArray("3\r\nDE\r\n120\r\n30\r\n"));
}

// The same asked of the platform itself: scripts/wayland-check.sh runs this
// test under weston's headless backend with QT_QPA_PLATFORM=wayland.
TEST_F(Settings, UnderWaylandTheStoredPositionIsNeitherAppliedNorOverwritten)
{
    // Meaningful only with a Wayland platform plugin; under any other platform the test is
    // skipped.
    if (!QGuiApplication::platformName().startsWith(QStringLiteral("wayland")))
        GTEST_SKIP() << "runs under a Wayland compositor (scripts/wayland-check.sh)";
    EXPECT_FALSE(PlatformPlacesWindowsAsAsked());
    writeFile(Ini, "3\r\nDE\r\n120\r\n30\r\n");
    auto window = makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->ComboBox2->currentText(), QStringLiteral("DE")) << "everything else as on X11";
    ASSERT_TRUE(window->close());
    window.reset();
    EXPECT_EQ(readFile(Ini), QByteArray("3\r\nDE\r\n120\r\n30\r\n"));
}

// Bootloader binding whose mode the test sets; it counts how often the mode is read and how often
// Disconnect is called.
class BusyBootloader final : public BootloaderBinding {
public:
    int Mode() const override
    {
        ++asked;
        return mode;
    }
    void Disconnect() override { ++disconnects; }
    int mode = 1;
    // Mutable because Mode is const yet still counts its calls.
    mutable int asked = 0;
    int disconnects = 0;
};

TEST_F(Settings, CloseIsRefusedWhileTheBootloaderWorksAndGoesThroughOnceIdle)
{
    BusyBootloader bootloader;
    TForm1::Services services;
    services.bootloader = &bootloader;
    const auto window = makeWindow(services);
    window->show();
    QFile::remove(path(Ini));
    // While the mode is 1 the close is refused, the binding is disconnected once and no settings
    // are written.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(bootloader.disconnects, 1);
    EXPECT_FALSE(exists(Ini));
    bootloader.mode = 0;
    // With mode 0 the close goes through without another disconnect and writes the file.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(bootloader.disconnects, 1);
    EXPECT_TRUE(exists(Ini));
}

TEST_F(Settings, ExitEndsAtOnceAndOnlyTheDestroyHandlerWritesTheFile)
{
    BusyBootloader bootloader;
    int exits = 0;
    TForm1::Services services;
    services.bootloader = &bootloader;
    // exitProcess is replaced by a counter, so the click does not end the test process.
    services.exitProcess = [&] { ++exits; };
    auto window = makeWindow(services);
    window->show();
    window->move(60, 70);
    QFile::remove(path(Ini));
    // Button7 is Exit: it calls exitProcess at once, without reading the bootloader's mode and
    // without saving.
    QTest::mouseClick(window->Button7, Qt::LeftButton);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(bootloader.asked, 0);
    EXPECT_FALSE(exists(Ini));
    window.reset();
    // Only destruction writes: the defaults, with the position from move(60, 70).
    EXPECT_EQ(readFile(Ini), QByteArray("1\r\nEN\r\n60\r\n70\r\n"));
}

TEST_F(Settings, SavingWithAPortBoxThatHoldsNoNumberLeavesTheFile)
{
    writeFile(Ini, "4\r\nEN\r\n50\r\n50\r\n");
    const auto window = makeWindow();
    dialogs.errors.clear();
    {
        // Blocked so that "four" reaches the box without the handler rejecting it, leaving it for
        // the save to meet.
        const QSignalBlocker blocker(window->ComboBox1);
        window->ComboBox1->setEditText(QStringLiteral("four"));
    }
    window->show();
    window->move(10, 10);
    // The close still succeeds; the save reports the conversion error and leaves the file,
    // position included, as it was.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"'four' ist kein gültiger Integerwert"});
    EXPECT_EQ(readFile(Ini), QByteArray("4\r\nEN\r\n50\r\n50\r\n"));
}

// A write that fails half-way (here: the process may not write more than a few
// bytes to any file; this holds for root as well) leaves the old file whole.
TEST_F(Settings, FailedWriteLeavesTheOldFileWhole)
{
    writeFile(Ini, "9\r\nDE\r\n1\r\n2\r\n");
    bool written = true;
    // A 4-byte size limit makes the 16-byte content fail part-way through.
    krt::test::WithFileSizeLimit(4, [&] { written = WriteTextLines(path(Ini), {"12", "EN", "50", "50"}); });

    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(Ini), QByteArray("9\r\nDE\r\n1\r\n2\r\n"));
    // Only the settings file remains, so no temporary file is left in the folder.
    EXPECT_EQ(QDir(path(".")).entryList(QDir::Files), QStringList{Ini});
}

// A save killed after it created its temporary file leaves that file behind;
// the next save takes it away.
TEST_F(Settings, WriteRemovesTheTemporaryFileOfAKilledSave)
{
    writeFile(Ini, "9\r\nDE\r\n1\r\n2\r\n");
    // A temporary file named after the settings file with a suffix, as a killed save would leave
    // it.
    writeFile(Ini + ".tmp-k1LLed", "12\r\nE");

    EXPECT_TRUE(WriteTextLines(path(Ini), {"12", "EN", "50", "50"}));
    EXPECT_EQ(readFile(Ini), QByteArray("12\r\nEN\r\n50\r\n50\r\n"));
    EXPECT_EQ(QDir(path(".")).entryList(QDir::Files), QStringList{Ini});
}

// A settings file that is a link stays one; the file it points to is replaced.
TEST_F(Settings, WriteThroughALinkReplacesTheLinkedFile)
{
    writeFile(QStringLiteral("kept.ini"), "9\r\nDE\r\n1\r\n2\r\n");
    // The settings name becomes a symbolic link to kept.ini.
    ASSERT_TRUE(QFile::link(QStringLiteral("kept.ini"), path(Ini)));

    EXPECT_TRUE(WriteTextLines(path(Ini), {"12", "EN", "50", "50"}));
    EXPECT_TRUE(QFileInfo(path(Ini)).isSymLink());
    EXPECT_EQ(readFile(QStringLiteral("kept.ini")), QByteArray("12\r\nEN\r\n50\r\n50\r\n"));
}

} // namespace
} // namespace krt::app::test
