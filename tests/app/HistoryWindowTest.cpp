// The backups the window makes before "Default", "Load", a calibration and a
// firmware update, against krt-sim: what each holds, the read made first when
// no whole read is at hand, and the ways a backup fails without stopping the action.
#include "AppTestSupport.h"

#include "calibration/TForm2.h"
#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "config/History.h"
#include "firmware/TestHost.h"
#include "fixtures/FileSizeLimit.h"
#include "fixtures/Ser2net.h"
#include "fixtures/SimProcess.h"
#include "sim/ControllerState.h"
#include "widgets/NumEdit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace krt::app::test {
namespace {

// Waits against the emulator process allow 30 seconds.
constexpr int Patience = 30000;
// Seeing this reply means a whole read has reached its last entry. start() waits for it, so most
// tests begin with a whole read at hand.
const QString LastReadReply = QStringLiteral("RXD 59 11 00 00 02"); // entry 2 of table 17
// Entry 1 of table 17, in every read; the factory settings have no points, so a read of them ends there.
const QString TableEndReply = QStringLiteral("RXD 59 11 00 00 01");

// The first line from `from` on that starts with `prefix`; -1 for none.
int IndexStarting(const QStringList& lines, const QString& prefix, int from = 0)
{
    // The search starts at `from`, so callers can look only past an earlier line.
    for (int i = from; i < lines.size(); ++i)
        if (lines[i].startsWith(prefix))
            return i;
    return -1;
}

// A controller unlike the emulator's factory one in every value a backup holds.
sim::ControllerState Distinct()
{
    // Starts from the emulator's factory state and then changes every parameter and item that a
    // backup records.
    auto s = sim::factoryState({4800, 2, 150, 850});
    // Parameter 4, the delay, is 4321 here, against 300 at the factory and 1234 in FileLines().
    // Parameter 7 is negative.
    const int parameters[] = {2, 4800, 2, 3, 4321, 0, 3, -33, 170, 9, 7};
    // The cast stores -33 as 65503. ExpectBackupHolds turns it back.
    for (int p = 0; p < 11; ++p)
        s.parameters[p] = static_cast<std::uint16_t>(parameters[p]);
    s.items[1] = 3;   // mux
    s.items[4] = 15;  // bearing of the CCW end
    s.items[5] = 375; // bearing of the CW end
    return s;
}

// The backup read with the configuration file reader holds what the controller held.
void ExpectBackupHolds(const std::string& file, const sim::ControllerState& s)
{
    // The backup is read back through the same reader the window uses for configuration files, not
    // compared byte by byte.
    const auto bytes = config::ReadWholeFile(file);
    ASSERT_TRUE(bytes) << file;
    const config::DeviceConfig b = config::ReadConfigFile(*bytes, config::DeviceConfig{});
    // Reads a 16-bit word as signed: 65503 becomes -33, and 32767 stays as it is.
    const auto word = [](int v) { return v >= 32768 ? v - 65536 : v; };
    // The host baud is kept as a flag: 0 for 4800, 1 for any other rate.
    EXPECT_EQ(b.HostBaud, s.hostBaud() == 4800 ? 0 : 1);
    // Each pair is a backup field and the controller parameter number it must equal. Parameter 1
    // is not among them; it is covered by the host baud check above.
    const std::pair<int, int> parameters[] = {
        {b.Protocol, 0},  {b.SpeedFunction, 2}, {b.LowSpeed, 3},  {b.Delay, 4},      {b.HighSpeed, 5},
        {b.SpeedAngle, 6}, {b.AntennaOffset, 7}, {b.EndStopCW, 8}, {b.EndStopCCW, 9}, {b.Tolerance, 10},
    };
    for (const auto& [held, number] : parameters)
        EXPECT_EQ(held, word(s.parameters[number])) << "parameter " << number;
    // Items are compared as text. Item 6, the point count, also bounds the table loop below.
    const std::pair<std::string, int> items[] = {{b.Mux, 1},        {b.AdcMin, 2},    {b.AdcMax, 3},
                                                 {b.BearingCCW, 4}, {b.BearingCW, 5}, {b.PointCountText, 6}};
    for (const auto& [held, item] : items)
        EXPECT_EQ(held, std::to_string(s.items[item])) << "item " << item;
    // Tables 14 to 17 are compared entry by entry. PointEntry counts from 1, the emulator's tables
    // from 0.
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= s.items[6]; ++i)
            EXPECT_EQ(*config::PointEntry(b, 14 + t, i), s.tables[t][i - 1]) << "table " << 14 + t << " entry " << i;
}

// A configuration file unlike both the emulator's factory state and Distinct().
QStringList FileLines()
{
    // Its delay 1234 differs from Distinct's 4321 and the factory 300. Seeing it in the emulator
    // shows the file was written.
    return {"General configuration", "0", "0", "Configuration axis 1", "1234", "-45", "11", "12", "3",
            "Configuration AUX 1", "1", "2", "1", "1", "0", "0", "Calibration axis 1",
            "4", "160", "860", "20", "380", "2", "Extended calibration axis 1",
            "1", "151", "141", "2", "152", "142", "1", "171", "161", "2", "172", "162", "EOF"};
}

class RecordingFiles final : public FileDialogs {
public:
    QString answer;
    std::vector<FileRequest> requests;
    // Records every request and returns the same preset answer each time.
    QString Ask(const FileRequest& request) override
    {
        requests.push_back(request);
        return answer;
    }
};

class HistoryWindow : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // The window needs its language table in the test folder.
        ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                path(QStringLiteral("KRT-M_language.csv"))));
        simPorts_ = path(QStringLiteral("simports")).toStdString();
        statePath_ = path(QStringLiteral("sim.state")).toStdString();
    }

    // The emulator holding Distinct(), and the window once it has read it whole.
    // Behind a serial server, COM1 names the server's address.
    void start(std::vector<std::string> extra = {}, bool waitForRead = true, bool behindServer = false)
    {
        // The state file is written before the emulator starts, so the emulator begins from
        // Distinct(). Firmware 11 is what the backups' about files report as 1.1.
        std::ofstream(statePath_) << sim::formatState(Distinct());
        std::vector<std::string> args = {"--firmware", "11", "--state", statePath_};
        args.insert(args.end(), extra.begin(), extra.end());
        // Behind a server, the emulator's ports live in a subfolder and ser2net serves its device
        // as COM1 in the folder the window looks in.
        if (behindServer) {
            std::filesystem::create_directories(simPorts_ / "behind");
            sim_ = std::make_unique<krt::test::SimProcess>(simPorts_ / "behind", 1, args);
            server_ = krt::test::ServeAsPort(sim_->devicePath(), simPorts_.string(), 1);
        } else {
            sim_ = std::make_unique<krt::test::SimProcess>(simPorts_, 1, args);
        }
        // The window looks up its ports in this folder. Later tests point it at a folder without
        // an emulator.
        qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts_.string()));
        TForm1::Services services;
        services.files = &files;
        w = makeWindow(services);
        wizard = MakeCalibrationWindow(*w);
        w->show();
        // Without this wait the window's first read may still be running when the test acts.
        if (waitForRead)
            waitFor(LastReadReply);
    }

    QStringList messages() const
    {
        // Drops the first two space-separated fields of each log line, so tests compare only the
        // message itself.
        QStringList out;
        for (const QString& line : w->logPane().Lines())
            out << line.section(u' ', 2);
        return out;
    }

    void waitFor(const QString& message, int count = 1)
    {
        // filter matches substrings, so `message` may be part of a line. The ASSERT stops only
        // this helper, not the test that called it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return messages().filter(message).size() >= count; }, Patience))
            << messages().join(u'\n').toStdString();
    }

    sim::ControllerState simState() const
    {
        // The emulator's state file is the controller's own record, independent of what the window
        // believes. When parsing fails, a failure is recorded and an empty state is returned.
        std::ifstream in(statePath_);
        std::stringstream text;
        text << in.rdbuf();
        const auto state = sim::parseState(text.str());
        EXPECT_TRUE(state) << text.str();
        return state ? *state : sim::ControllerState{};
    }

    // The backups made so far, oldest first, as the log names them.
    std::vector<std::string> backupsLogged(const std::string& action) const
    {
        std::vector<std::string> files;
        // Log names are relative to the history folder, so each is joined back onto the window's
        // folder.
        const QString prefix = QString::fromStdString("Backup before " + action + ": history/");
        for (const QString& m : messages())
            if (m.startsWith(prefix))
                files.push_back(w->historyFolder() + "/" + m.mid(prefix.size()).toStdString());
        return files;
    }

    // The facts beside the backup that krt history shows and krt undo goes by.
    void expectAboutTheController(const std::string& backup) const
    {
        const std::vector<config::Backup> listed = config::ListBackups(w->historyFolder());
        ASSERT_FALSE(listed.empty());
        // The backup just made must come first among the listed backups.
        EXPECT_EQ(listed.front().path, backup);
        EXPECT_EQ(listed.front().about.firmware, "1.1");
        EXPECT_EQ(listed.front().about.port, "COM1");
        // The device is the COM1 link resolved to the emulator's real device path.
        EXPECT_EQ(listed.front().about.device, std::filesystem::canonical(simPorts_ / "COM1").string());
    }

    [[nodiscard]] QStringList historyFiles() const
    {
        // Hidden files are listed too, so the "nothing else" checks see everything in the folder.
        return QDir(QString::fromStdString(w->historyFolder())).entryList(QDir::Files | QDir::Hidden);
    }

    RecordingFiles files;
    std::filesystem::path simPorts_;
    std::string statePath_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<krt::test::Ser2net> server_;
    std::unique_ptr<TForm1> w;
    std::unique_ptr<calibration::TForm2> wizard;
};

// Declared ahead so ActionCase can hold callbacks that take the fixture.
class EachBulkChange;

struct ActionCase {
    const char* action;
    std::function<void(EachBulkChange&)> perform;
    // That the action itself went on after its backup.
    std::function<void(EachBulkChange&)> wentOn;
};

// Re-exports the fixture's protected members so the ActionCase lambdas, which are free functions,
// can reach them.
class EachBulkChange : public HistoryWindow, public ::testing::WithParamInterface<const ActionCase*> {
public:
    using HistoryWindow::files;
    using HistoryWindow::path;
    using HistoryWindow::simState;
    using HistoryWindow::w;
    using HistoryWindow::waitFor;
    using HistoryWindow::wizard;
    using HistoryWindow::writeFile;
};

const ActionCase DefaultCase{
    "Default", [](EachBulkChange& t) { QTest::mouseClick(t.w->Button3, Qt::LeftButton); },
    [](EachBulkChange& t) {
        // The second table end: the first came from start()'s read, the second from the read that
        // follows the defaults.
        t.waitFor(TableEndReply, 2); // the read the defaults start
        EXPECT_EQ(t.simState().parameters[4], 300) << "the factory delay";
    }};
const ActionCase LoadCase{
    "Load",
    [](EachBulkChange& t) {
        // The file is written with CRLF line ends, then chosen through the recording dialog.
        t.writeFile(QStringLiteral("other.krt"), Crlf(FileLines()));
        t.files.answer = t.path(QStringLiteral("other.krt"));
        QTest::mouseClick(t.w->Button6, Qt::LeftButton);
    },
    [](EachBulkChange& t) {
        t.waitFor(QStringLiteral("RXD 59 11 01 00 02")); // the chained write's last entry
        EXPECT_EQ(t.simState().parameters[4], 1234) << "the file's delay";
    }};
const ActionCase CalibrationCase{
    "Calibration", [](EachBulkChange& t) { QTest::mouseClick(t.w->Button8, Qt::LeftButton); },
    [](EachBulkChange& t) {
        // The calibration wizard opens as the action's next step.
        EXPECT_TRUE(t.wizard->isVisible());
        // Its first step says what it will clear and that a backup was kept.
        EXPECT_TRUE(t.wizard->Label5->isVisible());
        EXPECT_EQ(t.wizard->Label5->text(),
                  QStringLiteral("The calibration clears the controller's 2 extended points. "
                                 "What the controller holds now is kept in the history folder."));
        t.waitFor(QStringLiteral("TXD:59 00 02 00 00 00 00 0D")); // its first write
    }};

TEST_P(EachBulkChange, KeepsWhatTheControllerHeldBeforeAndGoesOn)
{
    start();
    // The controller as it was before the action; the backup must match it.
    const sim::ControllerState before = simState();
    // Sends counted up to now, so that only those after the action are checked below.
    const int sentBefore = messages().filter(QStringLiteral("TXD:")).size();
    GetParam()->perform(*this);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();

    const std::vector<std::string> backups = backupsLogged(GetParam()->action);
    ASSERT_EQ(backups.size(), 1u) << messages().join(u'\n').toStdString();
    // Just the file name, without the history folder.
    const std::string name = backups[0].substr(backups[0].rfind('/') + 1);
    // The name is a UTC time stamp with hyphens between hours, minutes and seconds, followed by "
    // before " and the action, with a .krt extension.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ before %1\\.krt$")
                                       .arg(QString::fromLatin1(GetParam()->action)))
                    .match(QString::fromStdString(name))
                    .hasMatch())
        << name;
    ExpectBackupHolds(backups[0], before);
    expectAboutTheController(backups[0]);
    // Exactly the backup and its .about file.
    EXPECT_EQ(historyFiles(), (QStringList{QString::fromStdString(name), QString::fromStdString(name) + ".about"}))
        << "nothing else in the folder";
    // A whole read was at hand: nothing was read again before the action.
    const QStringList sent = messages().filter(QStringLiteral("TXD:")).mid(sentBefore);
    // The request that starts a read must not be among the sends after the action began.
    EXPECT_FALSE(sent.join(u'\n').contains(QStringLiteral("TXD:51 00 00 00 00 0D"))) << sent.join(u'\n').toStdString();
    GetParam()->wentOn(*this);
}

// Each instance is named after its action.
INSTANTIATE_TEST_SUITE_P(AgainstKrtSim, EachBulkChange, ::testing::Values(&DefaultCase, &LoadCase, &CalibrationCase),
                         [](const auto& info) { return std::string(info.param->action); });

// Behind a serial server the backup names the server's address, as krt does:
// `krt history` shows it and `krt undo --device rfc2217://...` finds it.
TEST_F(HistoryWindow, ABackupOfANetworkPortNamesTheServersAddress)
{
    if (!krt::test::HaveSer2net())
        GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
    // A whole read, behind the serial server.
    start({}, true, true);
    QTest::mouseClick(w->Button3, Qt::LeftButton);
    const std::vector<std::string> backups = backupsLogged("Default");
    ASSERT_EQ(backups.size(), 1u) << messages().join(u'\n').toStdString();
    const std::vector<config::Backup> listed = config::ListBackups(w->historyFolder());
    ASSERT_EQ(listed.size(), 1u);
    // The device is the server's address, not a local device path.
    EXPECT_EQ(listed.front().about.device, server_->address());
    EXPECT_EQ(listed.front().about.port, "COM1");
    EXPECT_EQ(listed.front().about.firmware, "1.1");
}

TEST_F(HistoryWindow, WithoutAWholeReadAtHandTheControllerIsReadFirst)
{
    // The controller acknowledges the delay but keeps its own: only a read tells.
    start({"--forget-writes", "4"});
    writeFile(QStringLiteral("other.krt"), Crlf(FileLines()));
    files.answer = path(QStringLiteral("other.krt"));
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    waitFor(QStringLiteral("RXD 59 11 01 00 02"));
    ASSERT_EQ(w->NumEdit2->text(), QStringLiteral("1234")) << "the window shows the file";
    const sim::ControllerState before = simState();
    ASSERT_EQ(before.parameters[4], 4321);

    QTest::mouseClick(w->Button3, Qt::LeftButton);
    EXPECT_TRUE(messages().contains(QStringLiteral("Reading the controller for the backup before Default")));
    const std::vector<std::string> backups = backupsLogged("Default");
    ASSERT_EQ(backups.size(), 1u) << messages().join(u'\n').toStdString();
    // The backup holds the controller's 4321, not the 1234 the window showed.
    ExpectBackupHolds(backups[0], before);
    // Then the defaults, as always.
    const QStringList log = messages();
    const int backupLine = IndexStarting(log, QStringLiteral("Backup before Default: "));
    ASSERT_GE(backupLine, 0);
    // The defaults begin on the line right after the backup's.
    EXPECT_EQ(log.indexOf(QStringLiteral("Change to 9600"), backupLine), backupLine + 1);
    // The third table end comes from the defaults' read, after start()'s read and the backup's.
    waitFor(TableEndReply, 3); // after the first read and the backup's
    EXPECT_EQ(simState().parameters[4], 300);
}

TEST_F(HistoryWindow, ARunningReadIsWaitedForInsteadOfStartedAgain)
{
    // No wait for the read, so it is still running when Default is clicked.
    start({}, false);
    waitFor(QStringLiteral("RXD 51 03 00")); // the read after the identify runs
    ASSERT_TRUE(w->link().ReadRunning());
    const sim::ControllerState before = simState();
    QTest::mouseClick(w->Button3, Qt::LeftButton);
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Waiting for the running read for the backup before Default")))
        << log.join(u'\n').toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Reading the controller for the backup before Default")));
    const std::vector<std::string> backups = backupsLogged("Default");
    ASSERT_EQ(backups.size(), 1u) << log.join(u'\n').toStdString();
    ExpectBackupHolds(backups[0], before);
    // One read before the defaults: the one that ran.
    const int backupLine = IndexStarting(log, QStringLiteral("Backup before Default: "));
    ASSERT_GE(backupLine, 0);
    // Only one read was started before the backup: the one that was already running.
    EXPECT_EQ(log.mid(0, backupLine).filter(QStringLiteral("TXD:51 00 00 00 00 0D")).size(), 1);
    EXPECT_EQ(log.indexOf(QStringLiteral("Change to 9600"), backupLine), backupLine + 1);
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    // The second table end: the running read, then the defaults' read.
    waitFor(TableEndReply, 2);
    EXPECT_EQ(simState().parameters[4], 300);
}

TEST_F(HistoryWindow, ARunningReadAWriteWentOutBesidesIsReadAgain)
{
    // The controller acknowledges the delay but keeps its own: only a read tells.
    start({"--forget-writes", "4"}, false);
    waitFor(QStringLiteral("RXD 51 05 00"));
    // The delay is written while the read runs, as its entry does, after the read passed it.
    w->link().ParameterChanged(4, 1500);
    QTest::mouseClick(w->Button3, Qt::LeftButton);
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Reading the controller for the backup before Default")))
        << log.join(u'\n').toStdString();
    const std::vector<std::string> backups = backupsLogged("Default");
    ASSERT_EQ(backups.size(), 1u) << log.join(u'\n').toStdString();
    const auto bytes = config::ReadWholeFile(backups[0]);
    ASSERT_TRUE(bytes);
    // 4321, neither the 1500 that was written nor a stale value.
    EXPECT_EQ(config::ReadConfigFile(*bytes, config::DeviceConfig{}).Delay, 4321) << "what the controller holds";
}

TEST_F(HistoryWindow, WhenNoControllerHasAnsweredNoReadIsTriedAndTheActionGoesOn)
{
    // The same check for two kinds of dead link. The emulator and the window are reset before
    // each.
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "a controller that never answers" : "a port that leads nowhere");
        sim_.reset();
        w.reset();
        if (silent) {
            start({"--silent"}, false);
            w->Timer2.Qt().setInterval(5); // the identify gives up without the test waiting for it
            ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs.errors.empty(); }, Patience));
        } else {
            // A ports folder with no emulator in it, so COM1 leads nowhere.
            qputenv("KRT_PORTS_DIR", path(QStringLiteral("ports")).toLocal8Bit());
            w = makeWindow();
        }
        // Errors from the failed identify are cleared, so only errors the action causes remain.
        dialogs.errors.clear();
        const int sentBefore = messages().filter(QStringLiteral("TXD:")).size();
        QTest::mouseClick(w->Button3, Qt::LeftButton);
        const QStringList log = messages();
        const int noBackup =
            log.indexOf(QStringLiteral("No backup before Default could be made: no controller has answered."));
        ASSERT_GE(noBackup, 0) << log.join(u'\n').toStdString();
        // The action goes on at once after the log line saying no backup was made.
        EXPECT_EQ(log.indexOf(QStringLiteral("Change to 9600")), noBackup + 1);
        // No read request is among the sends after the click.
        EXPECT_TRUE(log.filter(QStringLiteral("TXD:")).mid(sentBefore).filter(QStringLiteral("TXD:51 00 00")).isEmpty())
            << "no read was tried";
        EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
        EXPECT_TRUE(historyFiles().isEmpty());
    }
}

TEST_F(HistoryWindow, AReadThatFailsEndsWithItsTimeOutAndTheActionGoesOn)
{
    // Every 30th reply is lost: the first read stops before its end, and so does the backup's.
    start({"--drop-every", "30"}, false);
    w->Timer1.Qt().setInterval(5); // the time-outs come without the test waiting for them
    w->link().Retries = 0;         // a lost answer is not asked for again: the read fails where it is lost
    // The first read's failure produces an error dialog. The controller is identified, but no read
    // has completed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs.errors.empty(); }, Patience));
    ASSERT_TRUE(w->link().Identified);
    ASSERT_FALSE(w->link().ReadComplete);
    dialogs.errors.clear();
    QTest::mouseClick(w->Button3, Qt::LeftButton);
    const QStringList log = messages();
    const int reading = log.indexOf(QStringLiteral("Reading the controller for the backup before Default"));
    ASSERT_GE(reading, 0) << log.join(u'\n').toStdString();
    // The backup's read ends with one time-out. Since Retries is 0, it is not asked for again.
    EXPECT_EQ(log.mid(reading).filter(QStringLiteral("Timeout 1")).size(), 1);
    EXPECT_EQ(
        log.filter(QStringLiteral("No backup before Default could be made: the controller could not be read.")).size(),
        1)
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Change to 9600")));
    // The backup's failure is written only to the log. The single dialog comes from the read.
    EXPECT_EQ(dialogs.errors.size(), 1u) << "the read's own no-reply message";
    EXPECT_TRUE(historyFiles().isEmpty());
}

TEST_F(HistoryWindow, APortLostDuringTheBackupsReadStopsTheActionWithTheOneReport)
{
    // The emulator answers slowly, so the stop after 150 ms falls during the backup's read.
    start({"--delay", "20"});
    // No whole read at hand: "Default" reads first, and the adapter is pulled meanwhile.
    w->link().ReadComplete = false;
    QTimer::singleShot(150, [this] { sim_->stop(); });
    QTest::mouseClick(w->Button3, Qt::LeftButton);
    const QStringList log = messages();
    ASSERT_TRUE(log.contains(QStringLiteral("Reading the controller for the backup before Default")))
        << log.join(u'\n').toStdString();
    // A lost port stops the action: one dialog, no defaults, no backup file.
    EXPECT_EQ(dialogs.errors.size(), 1u) << "only the port's loss: " << dialogs.errors.back();
    EXPECT_FALSE(log.contains(QStringLiteral("Change to 9600"))) << "no defaults on a closed port";
    EXPECT_TRUE(historyFiles().isEmpty());
}

// A backup of `about`'s controller in the window's history folder, `daysAgo` old, holding FileLines().
std::string LeaveBackup(const std::string& folder, const config::BackupAbout& about, int daysAgo)
{
    // The backup is dated `daysAgo` days before now, so the tests can order backups by age.
    const config::DeviceConfig c = config::ReadConfigFile(Crlf(FileLines()).toStdString(), config::DeviceConfig{});
    const auto r = config::WriteBackup(folder, c, "Load", about,
                                       config::BackupClock::now() - std::chrono::hours(24 * daysAgo));
    EXPECT_TRUE(r.written()) << r.error;
    return r.path;
}

TEST_F(HistoryWindow, LoadingABackupOfAnotherControllerIsAskedAboutFirst)
{
    start();
    // Firmware 1.2 differs from the emulator's 1.1, which makes this a backup of another
    // controller.
    const std::string backup = LeaveBackup(w->historyFolder(), config::BackupAbout{"1.2", "COM1", ""}, 1);
    files.answer = QString::fromStdString(backup);
    const QString name = QFileInfo(files.answer).fileName();

    // Answering No loads nothing, writes nothing, and makes no backup.
    dialogs.answerYes = false;
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    ASSERT_EQ(dialogs.questions.size(), 1u);
    EXPECT_EQ(dialogs.questions[0], "The backup " + name.toStdString() +
                                        " was made of another controller than the one on COM1 now (firmware 1.2 in "
                                        "the backup, 1.1 now).\nLoad it all the same?");
    EXPECT_TRUE(messages().contains("Nothing was loaded: " + name +
                                    " is a backup of another controller (firmware 1.2 in the backup, 1.1 now)"));
    EXPECT_EQ(simState().parameters[4], 4321) << "nothing was written";
    EXPECT_TRUE(backupsLogged("Load").empty());

    // Answering Yes loads the backup, after the usual backup before Load.
    dialogs.answerYes = true;
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_EQ(dialogs.questions.size(), 2u);
    waitFor(QStringLiteral("RXD 59 11 01 00 02")); // the chained write's last entry
    EXPECT_EQ(simState().parameters[4], 1234);

    // A backup of this controller is loaded without a question.
    const std::string own = LeaveBackup(w->historyFolder(), config::BackupAbout{"1.1", "COM1", ""}, 2);
    files.answer = QString::fromStdString(own);
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_EQ(dialogs.questions.size(), 2u);
    EXPECT_EQ(backupsLogged("Load").size(), 2u);
}

TEST_F(HistoryWindow, LoadingTheOldestOfAFullHistoryKeepsThatFile)
{
    start();
    std::string oldest;
    // Fills the history to KeptBackups. The first one written is the oldest, KeptBackups days old.
    for (int day = config::KeptBackups; day > 0; --day) {
        const std::string b = LeaveBackup(w->historyFolder(), config::BackupAbout{"1.1", "COM1", ""}, day);
        if (oldest.empty())
            oldest = b;
    }
    files.answer = QString::fromStdString(oldest);
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    ASSERT_EQ(backupsLogged("Load").size(), 1u) << messages().join(u'\n').toStdString();
    // The chosen file survives even though the new backup pushes the history over its limit.
    EXPECT_TRUE(std::filesystem::exists(oldest));
    // The count is back at KeptBackups, so some other backup was removed to make room.
    EXPECT_EQ(config::ListBackups(w->historyFolder()).size(), static_cast<std::size_t>(config::KeptBackups));
}

TEST_F(HistoryWindow, AFullDiskIsReportedOnceAndTheActionGoesOn)
{
    start();
    // The file size limit applies only while Default runs, so the backup cannot be written.
    krt::test::WithFileSizeLimit(8, [&] { QTest::mouseClick(w->Button3, Qt::LeftButton); });
    const QStringList log = messages();
    const QStringList failed = log.filter(QStringLiteral("No backup before Default could be made: "));
    ASSERT_EQ(failed.size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(failed[0].contains(QStringLiteral("File too large"))) << failed[0].toStdString();
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    // A failed write leaves no partial file behind.
    EXPECT_TRUE(historyFiles().isEmpty()) << historyFiles().join(u' ').toStdString();
    waitFor(TableEndReply, 2);
    EXPECT_EQ(simState().parameters[4], 300) << "the defaults were restored";
}

TEST_F(HistoryWindow, AFirmwareUpdateKeepsTheConfigurationFirst)
{
    const std::string hex = path(QStringLiteral("app12.hex")).toStdString();
    // The emulator writes a hex image for firmware 12, and the test library compiles it into the
    // .acy the window loads.
    ASSERT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
    {
        firmware::test::Library library;
        firmware::test::TestHost host(library);
        // The loader is opened against the test host and released at the end of the block.
        boot::IAVRootloader* loader = library.open(&host);
        host.dataFile = QString::fromStdString(hex).toStdU16String();
        host.imageFile = path(QStringLiteral("app12.acy")).toStdU16String();
        ASSERT_EQ(loader->CompileImage(-1, -1), boot::kOk);
        loader->release();
    }
    // The emulator starts at firmware 11, so the update's effect can be seen.
    start();
    const sim::ControllerState before = simState();
    files.answer = path(QStringLiteral("app12.acy"));
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    // The update's device listing clears the log: where the backup went stays
    // at its head, before the update's "Done...", as it was made.
    const std::vector<std::string> backups = backupsLogged("Firmware");
    ASSERT_EQ(backups.size(), 1u) << messages().join(u'\n').toStdString();
    const QStringList log = w->logPane().Lines();
    // The raw log lines carry leading fields, hence the pattern rather than an exact line.
    const auto backupAt = log.indexOf(QRegularExpression(QStringLiteral(".*Backup before Firmware: .*")));
    const auto doneAt = log.indexOf(QStringLiteral("Done..."));
    ASSERT_GE(doneAt, 0) << log.join(u'\n').toStdString();
    EXPECT_GE(backupAt, 0);
    EXPECT_LT(backupAt, doneAt) << log.join(u'\n').toStdString();
    ExpectBackupHolds(backups[0], before);
    expectAboutTheController(backups[0]);
    EXPECT_EQ(historyFiles().size(), 2) << "the backup and its .about";
    // Once the update ends, the controller is identified again and its new firmware is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->Label2->text() == QStringLiteral("1.2"); }, Patience))
        << messages().join(u'\n').toStdString();
}

TEST_F(HistoryWindow, AWholeReadIsNoLongerAtHandOnceTheControllerIsGone)
{
    start();
    ASSERT_TRUE(w->link().ReadComplete);
    // Losing the emulator must clear ReadComplete, so a later backup does not rely on an old read.
    sim_->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs.errors.empty(); }, Patience));
    EXPECT_FALSE(w->link().ReadComplete);
}

TEST_F(HistoryWindow, TheLoadDialogOffersTheHistoryFolder)
{
    // No emulator is needed. The lambda is called at once to build services with the recording
    // dialog.
    w = makeWindow([this] {
        TForm1::Services services;
        services.files = &files;
        return services;
    }());
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    ASSERT_EQ(files.requests.size(), 1u);
    const QString history = QString::fromStdString(w->historyFolder());
    EXPECT_EQ(history, path(QStringLiteral("history")));
    // The dialog is offered exactly one place, the history folder.
    EXPECT_EQ(files.requests[0].places, QStringList{history});
    EXPECT_TRUE(QFileInfo(history).isDir()) << "made, so the dialog can show it";

    // The real dialog shows it in its side bar.
    QtFileDialogs real(nullptr);
    QList<QUrl> sidebar;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            sidebar = dialog->sidebarUrls();
            dialog->reject();
        }
    });
    poll.start(10);
    EXPECT_TRUE(real.Ask(files.requests[0]).isEmpty());
    EXPECT_TRUE(sidebar.contains(QUrl::fromLocalFile(history))) << QUrl::toStringList(sidebar).join(u' ').toStdString();
}

} // namespace
} // namespace krt::app::test
