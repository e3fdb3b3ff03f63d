// "Save" and "Load" in the window: the dialogs answered by the test, real files,
// and the chained write reaching krt-sim.
#include "AppTestSupport.h"

#include "fixtures/FileSizeLimit.h"

#include "fixtures/SimProcess.h"
#include "sim/ControllerState.h"
#include "widgets/NumEdit.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <fstream>
#include <sstream>

namespace krt::app::test {
namespace {

// Milliseconds each wait allows the emulator before the test fails.
constexpr int Patience = 20000;

// Records the folder and the request of every file dialog and returns answer, where an empty
// answer acts as a cancelled dialog.
class AnsweringFileDialogs final : public FileDialogs {
public:
    QString answer;
    QStringList directories;
    std::vector<FileRequest> requests;
    QString Ask(const FileRequest& request) override
    {
        directories << request.directory;
        requests.push_back(request);
        return answer;
    }
};

// A file as a save of a configuration unlike the emulator's factory one writes it.
QStringList FileLines()
{
    return {"General configuration", "1", "0", "Configuration axis 1", "1234", "-45", "11", "12", "3",
            "Configuration AUX 1", "2", "3", "0", "1", "0", "0", "Calibration axis 1",
            "4", "150", "850", "20", "380", "2", "Extended calibration axis 1",
            "1", "151", "141", "2", "152", "142", "1", "171", "161", "2", "172", "162", "EOF"};
}

class ConfigFileWindow : public AppTest {
protected:
    // With the emulator, it runs at 4800 baud with two extended points and keeps its state in a
    // file; the window is shown and waits for that reply before the test goes on.
    std::unique_ptr<TForm1> window(bool withSim = false)
    {
        copyLanguageFile();
        TForm1::Services services;
        services.files = &files;
        if (withSim) {
            const std::filesystem::path simPorts = path(QStringLiteral("simports")).toStdString();
            statePath_ = path(QStringLiteral("sim.state")).toStdString();
            sim_ = std::make_unique<krt::test::SimProcess>(
                simPorts, 1, std::vector<std::string>{"--baud", "4800", "--points", "2", "--state", statePath_});
            qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts.string()));
        }
        auto w = makeWindow(services);
        w->show();
        if (withSim)
            waitFor(*w, QStringLiteral("RXD 59 11 00 00 02"));
        dialogs.errors.clear(); // without the emulator, the start-up could not open the port
        return w;
    }

    void copyLanguageFile()
    {
        // A language file already in the folder is kept, so window() can be called more than once.
        if (!exists(QStringLiteral("KRT-M_language.csv"))) {
            ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                    path(QStringLiteral("KRT-M_language.csv"))));
        }
    }

    static QStringList Messages(TForm1& w)
    {
        QStringList out;
        for (const QString& line : w.logPane().Lines())
            out << line.section(u' ', 2);
        return out;
    }

    void waitFor(TForm1& w, const QString& message, int count = 1)
    {
        // Waits until at least count log lines contain message, so a second load can wait for its
        // own reply instead of the first one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Messages(w).filter(message).size() >= count; }, Patience))
            << Messages(w).join(u'\n').toStdString();
    }

    std::optional<sim::ControllerState> simState() const
    {
        std::ifstream in(statePath_);
        std::stringstream text;
        text << in.rdbuf();
        return sim::parseState(text.str());
    }

    AnsweringFileDialogs files;
    std::string statePath_;
    std::unique_ptr<krt::test::SimProcess> sim_;
};

// What a read puts into the calibration holders, for the tests that save without a controller.
void AsIfCalibrationRead(TForm1& w)
{
    // These string holders are what Save writes under "Calibration axis 1": 1, 200, 800, 0, 0, 0.
    // A point count of 0 leaves the extended section empty before EOF.
    config::DeviceConfig& c = w.link().Config;
    c.Mux = "1";
    c.AdcMin = "200";
    c.AdcMax = "800";
    c.BearingCCW = "0";
    c.BearingCW = "0";
    c.PointCountText = "0";
}

TEST_F(ConfigFileWindow, SaveBeforeTheControllerWasReadSaysSoAndAsksForNoFile)
{
    const auto w = window();
    files.answer = path(QStringLiteral("backup.krt"));
    QTest::mouseClick(w->Button5, Qt::LeftButton);
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{NothingToSaveText});
    EXPECT_TRUE(files.requests.empty());
    EXPECT_FALSE(exists(QStringLiteral("backup.krt")));
}

TEST_F(ConfigFileWindow, SaveWritesTheFileTheUserChoseAndKeepsItsName)
{
    const auto w = window();
    AsIfCalibrationRead(*w);
    files.answer = path(QStringLiteral("backup.krt"));
    QTest::mouseClick(w->Button5, Qt::LeftButton);
    // The documents folder (or home) first, never the program's own folder; then where the last file went.
    EXPECT_EQ(files.directories, QStringList{DialogFolder({})});
    ASSERT_EQ(files.requests.size(), 1u);
    EXPECT_EQ(files.requests[0].kind, FileRequest::Kind::Save);
    EXPECT_EQ(files.requests[0].filter, QStringLiteral("KRT files (*.krt)"));
    EXPECT_EQ(files.requests[0].defaultSuffix, QStringLiteral("krt"));
    // Only the calibration lines carry AsIfCalibrationRead's values; the rest are what the window
    // holds without a read.
    EXPECT_EQ(readFile(QStringLiteral("backup.krt")),
              Crlf({"General configuration", "-1", "-1", "Configuration axis 1", "0", "0", "0", "0", "0",
                    "Configuration AUX 1", "-1", "-1", "-1", "-1", "0", "0", "Calibration axis 1", "1", "200",
                    "800", "0", "0", "0", "Extended calibration axis 1", "EOF"}));
    // The slot keeps only the file name, not its folder.
    EXPECT_EQ(w->texts().Text(LastConfigFileSlot), "backup.krt");
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();

    // Cancelled: nothing is written.
    files.answer.clear();
    QTest::mouseClick(w->Button5, Qt::LeftButton);
    // The second dialog opens in the folder the last file went to.
    EXPECT_EQ(files.directories.last(), QFileInfo(path(QStringLiteral("backup.krt"))).absolutePath());
    EXPECT_EQ(QDir(path(".")).entryList({QStringLiteral("*.krt")}), QStringList{"backup.krt"});
}

TEST_F(ConfigFileWindow, ASaveThatCannotBeWrittenSaysSoAndLeavesTheOldFileWhole)
{
    const auto w = window();
    AsIfCalibrationRead(*w);
    writeFile(QStringLiteral("backup.krt"), "old\r\n");
    files.answer = path(QStringLiteral("backup.krt"));
    // With writes capped at 8 bytes the new content cannot be written, and the old 5-byte file
    // must come through unchanged.
    krt::test::WithFileSizeLimit(8, [&] { QTest::mouseClick(w->Button5, Qt::LeftButton); });
    ASSERT_EQ(dialogs.errors.size(), 1u) << dialogs.errors.front();
    EXPECT_TRUE(QString::fromStdString(dialogs.errors[0]).startsWith(u"File: backup.krt  cannot be opened or written !\n"))
        << dialogs.errors[0];
    EXPECT_EQ(readFile(QStringLiteral("backup.krt")), QByteArray("old\r\n"));
}

TEST_F(ConfigFileWindow, LoadOfAMissingFileOrACancelledDialogSaysSoAndChangesNothing)
{
    const auto w = window();
    for (const QString& answer : {path(QStringLiteral("gone.krt")), QString()}) {
        dialogs.errors.clear();
        files.answer = answer;
        QTest::mouseClick(w->Button6, Qt::LeftButton);
        // Text 34 brings its own leading blank, as it does after "Port COM" and the number.
        const std::string name = answer.isEmpty() ? "" : "gone.krt";
        // A cancelled dialog leaves the name empty, and the two blanks around it remain.
        EXPECT_EQ(dialogs.errors, std::vector<std::string>{"File: " + name + "  cannot be opened or written !"});
        EXPECT_EQ(w->NumEdit2->text(), QStringLiteral("0"));
    }
}

TEST_F(ConfigFileWindow, ABadFileChangesNothingAndSendsNothing)
{
    const auto w = window(true);
    // Taken after start-up, so the checks at the end compare only what the bad loads could have
    // changed.
    const QString delay = w->NumEdit2->text();
    const auto sentBefore = Messages(*w).filter(QStringLiteral("TXD:")).size();
    struct {
        int line;
        const char* text;
        const char* error;
    } const cases[] = {
        {9, "-1", "File: bad.krt\nLine 9: the tolerance -1 is outside 0..65535.\nNothing was loaded."},
        {28, "9", "File: bad.krt\nLine 28: the index of axis 1 point 2 9 is outside 2..2.\nNothing was loaded."},
        {11, "x", "'x' ist kein gültiger Integerwert"},
        {18, "Mux", "'Mux' ist kein gültiger Integerwert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        QStringList lines = FileLines();
        lines[c.line - 1] = QString::fromLatin1(c.text);
        writeFile(QStringLiteral("bad.krt"), Crlf(lines));
        files.answer = path(QStringLiteral("bad.krt"));
        dialogs.errors.clear();
        QTest::mouseClick(w->Button6, Qt::LeftButton);
        EXPECT_EQ(dialogs.errors, std::vector<std::string>{c.error});
    }
    // A file that ends early.
    writeFile(QStringLiteral("short.krt"), Crlf(FileLines().mid(0, 10)));
    files.answer = path(QStringLiteral("short.krt"));
    dialogs.errors.clear();
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"'' ist kein gültiger Integerwert"});

    EXPECT_EQ(w->NumEdit2->text(), delay);
    EXPECT_EQ(Messages(*w).filter(QStringLiteral("TXD:")).size(), sentBefore);
    // No rate switch either, so not even the first step of the write began.
    EXPECT_EQ(Messages(*w).filter(QStringLiteral("Change to")).size(), 0);
}

TEST_F(ConfigFileWindow, LoadShowsTheFileAndTheChainedWriteMakesTheControllerHoldIt)
{
    const auto w = window(true);
    writeFile(QStringLiteral("backup.krt"), Crlf(FileLines()));
    files.answer = path(QStringLiteral("backup.krt"));
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    // The file's rate, although the emulator started at 4800.
    EXPECT_EQ(Messages(*w).filter(QStringLiteral("Change to ")).last(), QStringLiteral("Change to 9600"));
    EXPECT_EQ(w->NumEdit2->text(), QStringLiteral("1234"));
    EXPECT_EQ(w->NumEdit5->text(), QStringLiteral("-45"));
    EXPECT_EQ(w->ComboBox4->currentText(), QStringLiteral("Create"));
    EXPECT_EQ(w->Label6->text(), QStringLiteral("360°"));
    EXPECT_EQ(w->texts().Text(LastConfigFileSlot), "backup.krt");
    // The chain ends with the last entry of table 17.
    waitFor(*w, QStringLiteral("RXD 59 11 01 00 02"));

    const auto state = simState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->hostBaud(), 9600);
    EXPECT_EQ(state->parameters[0], 0) << "the file's protocol, over the emulator's 1";
    const std::pair<int, int> parameters[] = {{2, 2}, {3, 3}, {4, 1234}, {5, 0}, {6, 1}, {7, 0xFFD3},
                                              {8, 12}, {9, 11}, {10, 3}};
    for (const auto& [number, value] : parameters)
        EXPECT_EQ(state->parameters[number], value) << "parameter " << number;
    const int items[] = {0, 4, 150, 850, 20, 380, 2};
    for (int item = 0; item <= 6; ++item)
        EXPECT_EQ(state->items[item], items[item]) << "item " << item;
    // The file's points, as krt restore writes them, not those the window read from this controller.
    const int points[4][2] = {{141, 142}, {151, 152}, {161, 162}, {171, 172}};
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(state->tables[t][i], points[t][i]) << "table " << 14 + t << " entry " << i + 1;
    EXPECT_EQ(state->tables[0][2], sim::factoryPoint(14, 3)) << "the file has no third point";
}

// Before its chained write, "Load" says what the file changes on the
// controller, by the window's captions; a file equal to the controller is
// said to be so and written all the same.
TEST_F(ConfigFileWindow, LoadLogsWhatTheFileChangesBeforeItWrites)
{
    const auto w = window(true);
    files.answer = path(QStringLiteral("same.krt"));
    QTest::mouseClick(w->Button5, Qt::LeftButton);
    // Splitting on '\n' keeps the '\r' at the end of each line and leaves an empty last piece,
    // hence trimmed() in line and the stop on an empty piece below.
    const QList<QByteArray> saved = readFile(QStringLiteral("same.krt")).split('\n');
    ASSERT_GT(saved.size(), 30);
    const auto line = [&](int n) { return QString::fromLatin1(saved[n - 1]).trimmed(); };

    const QString same = QStringLiteral(
        "Load changes no value: the controller holds the file's values already; they are written all the same.");
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    waitFor(*w, QStringLiteral("RXD 59 11 01 00 02"));
    EXPECT_EQ(Messages(*w).filter(QStringLiteral("Load changes")), QStringList{same});

    // Tolerance and entry 2 of table 15 (line 29) changed.
    QStringList changed;
    for (int n = 1; n < saved.size() && !saved[n - 1].isEmpty(); ++n)
        changed << line(n);
    // Any tolerance other than the saved one: 5, or 6 if the saved one is already 5.
    const QString tolerance = line(9) == u"5" ? QStringLiteral("6") : QStringLiteral("5");
    const QString point = QString::number(line(29).toInt() + 1);
    changed[8] = tolerance;
    changed[28] = point;
    writeFile(QStringLiteral("changed.krt"), Crlf(changed));
    files.answer = path(QStringLiteral("changed.krt"));
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    // Two replies, because the first load already logged one.
    waitFor(*w, QStringLiteral("RXD 59 11 01 00 02"), 2);

    const QString said = QStringLiteral("Load changes 2 values: Tolerance %1 → %2, Point table 15, point 2: %3 → %4")
                             .arg(line(9), tolerance, line(29), point);
    const QStringList messages = Messages(*w);
    EXPECT_EQ(messages.filter(QStringLiteral("Load changes")), (QStringList{same, said}));
    // Said before the write's first step, the switch to the file's rate.
    const auto at = messages.indexOf(said);
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 1, messages.size());
    // The summary comes directly before the rate switch that starts the write.
    EXPECT_TRUE(messages[at + 1].startsWith(QStringLiteral("Change to "))) << messages[at + 1].toStdString();
    const auto state = simState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->parameters[10], tolerance.toInt());
    EXPECT_EQ(state->tables[1][1], point.toInt());
}

// A controller with unused slots (255) and values outside the entries'
// ranges: its backup saves "no selection" (-1) and loads again, and the load
// writes back what the controller held, not -1 or a clamped value.
TEST_F(ConfigFileWindow, TheBackupOfAControllerWithUnusedSlotsLoadsAgain)
{
    statePath_ = path(QStringLiteral("sim.state")).toStdString();
    auto odd = sim::factoryState({4800, 2, 112, 987});
    odd.parameters[0] = 255;  // protocol
    odd.parameters[3] = 255;  // low speed
    odd.parameters[5] = 255;  // high speed
    odd.parameters[4] = 6000; // delay above 5000
    odd.parameters[10] = 20;  // tolerance above 10
    // -200 is stored as its 16-bit form, 65336.
    odd.parameters[7] = static_cast<std::uint16_t>(-200);
    std::ofstream(statePath_) << sim::formatState(odd);
    const auto w = window(true);
    // An unused slot leaves the combo with no selection.
    EXPECT_EQ(w->ComboBox5->currentIndex(), -1);

    files.answer = path(QStringLiteral("odd.krt"));
    QTest::mouseClick(w->Button5, Qt::LeftButton);
    const QList<QByteArray> saved = readFile(QStringLiteral("odd.krt")).split('\n');
    ASSERT_GT(saved.size(), 13);
    // Split on '\n' leaves each line's '\r', so "-1\r" is a whole saved line.
    for (const int line : {3, 12, 13})
        EXPECT_EQ(saved[line - 1], "-1\r") << "line " << line;
    EXPECT_EQ(saved[4], "6000\r");

    // Loaded again, the chained write sends back what the controller held.
    dialogs.errors.clear();
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    waitFor(*w, QStringLiteral("RXD 59 11 01 00 02"));
    const auto state = simState();
    ASSERT_TRUE(state);
    // Each odd value comes back exactly, not as -1 and not clamped into the entries' ranges.
    for (const int p : {0, 3, 4, 5, 7, 10})
        EXPECT_EQ(state->parameters[p], odd.parameters[p]) << "parameter " << p;
    EXPECT_EQ(w->ComboBox5->currentIndex(), -1);
    EXPECT_EQ(w->NumEdit2->text(), QStringLiteral("6000"));
}

TEST_F(ConfigFileWindow, SaveIntoASubfolderLandsThere)
{
    const auto w = window();
    AsIfCalibrationRead(*w);
    // mkpath creates both levels of the nested folder.
    ASSERT_TRUE(QDir(path(".")).mkpath(QStringLiteral("backups/2024")));
    files.answer = path(QStringLiteral("backups/2024/rotor.krt"));
    QTest::mouseClick(w->Button5, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    EXPECT_TRUE(readFile(QStringLiteral("backups/2024/rotor.krt")).startsWith("General configuration\r\n"));
    // The file lands only in the subfolder, not in the working folder as well.
    EXPECT_FALSE(exists(QStringLiteral("rotor.krt")));
    EXPECT_EQ(w->texts().Text(LastConfigFileSlot), "rotor.krt");
}

} // namespace
} // namespace krt::app::test
