/*
 * Tests the window's log pane and the helpers around it. A fixed clock makes every line's
 * date-and-time prefix predictable. Save writes the pane's lines as CRLF text and then reports the
 * path in the pane. Failures go through the dialog recorder. The tests also cover the general
 * error wrapper, help pages opened through an injected opener that answers by callback, and the
 * window's timers.
 */
#include "AppTestSupport.h"

#include "app/ErrorReport.h"
#include "app/Help.h"
#include "app/LogPane.h"

#include <QDir>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <stdexcept>

namespace krt::app::test {
namespace {

const QString Log = QStringLiteral("KRT-Zara.log");
const QDateTime StNicholas(QDate(2026, 12, 6), QTime(14, 3, 7));

// Each test starts with a window whose clock is fixed, and its pane is cleared of whatever
// start-up logged.
class LogPaneTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        window = makeWindowAt(StNicholas); // started in the test's own folder
    }

    std::unique_ptr<TForm1> window;

    std::unique_ptr<TForm1> makeWindowAt(const QDateTime& time)
    {
        TForm1::Services services;
        // The clock is injected through Services, so every LogLine gets the same prefix.
        services.clock = [time] { return time; };
        auto made = makeWindow(services);
        made->Memo1->clear();
        return made;
    }
};

TEST_F(LogPaneTest, LogLineStartsWithTheLocalesDateAndTime)
{
    window->LogLine("COM1 4800Baud TXD: 49 02 0D ");
    // The text after the prefix is kept byte for byte, including its trailing blank.
    EXPECT_EQ(window->Memo1->toPlainText(), QStringLiteral("06.12.2026 14:03:07 COM1 4800Baud TXD: 49 02 0D "));
}

TEST(LogFormats, UseAFourDigitYearAndNoTimeZone)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    // With the US locale, the formats give month/day with a four-digit year and a 12-hour time
    // with AM/PM and no time zone.
    EXPECT_EQ(us.toString(StNicholas.date(), LogDateFormat(us)), QStringLiteral("12/6/2026"));
    EXPECT_EQ(us.toString(StNicholas.time(), LogTimeFormat(us)), QStringLiteral("2:03:07 PM"));
}

TEST_F(LogPaneTest, SaveWritesThePaneLinesWithCrLf)
{
    window->LogLine("one");
    window->LogLine("two");
    QTest::mouseClick(window->Button15, Qt::LeftButton);
    // Every line, the last included, ends in CRLF. The "Log saved to" line is appended to the pane
    // only after the file is written, so it is not in the file.
    EXPECT_EQ(readFile(Log), QByteArray("06.12.2026 14:03:07 one\r\n06.12.2026 14:03:07 two\r\n"));
    // The pane says where the file went.
    const QString said = window->Memo1->toPlainText().section(u'\n', -1);
    EXPECT_TRUE(said.contains(u"Log saved to /") && said.endsWith(u"/KRT-Zara.log")) << said.toStdString();
    EXPECT_TRUE(QFileInfo(said.section(QStringLiteral("Log saved to "), 1)).isFile()) << said.toStdString();
}

TEST_F(LogPaneTest, ClearThenSaveWritesAnEmptyFile)
{
    window->LogLine("one");
    QTest::mouseClick(window->Button14, Qt::LeftButton);
    EXPECT_TRUE(window->Memo1->toPlainText().isEmpty());
    QTest::mouseClick(window->Button15, Qt::LeftButton);
    // An empty pane gives a zero-byte file, not a lone line ending.
    EXPECT_EQ(readFile(Log), QByteArray());
}

TEST_F(LogPaneTest, SavingTwiceOverwrites)
{
    window->LogLine("first");
    QTest::mouseClick(window->Button15, Qt::LeftButton);
    window->Memo1->setPlainText(QStringLiteral("typed by hand"));
    QTest::mouseClick(window->Button15, Qt::LeftButton);
    // The second save truncates the file rather than appending to it, and it writes whatever the
    // pane holds, typed text included.
    EXPECT_EQ(readFile(Log), QByteArray("typed by hand\r\n"));
}

TEST_F(LogPaneTest, FileThatCannotBeWrittenIsReportedAndThePaneKeepsItsLines)
{
    // A folder with the log's name makes opening the file for writing fail.
    ASSERT_TRUE(QDir(path(".")).mkdir(Log)); // a folder in the file's place
    window->LogLine("kept");
    dialogs.errors.clear();
    QTest::mouseClick(window->Button15, Qt::LeftButton);
    ASSERT_EQ(dialogs.errors.size(), 1u);
    EXPECT_NE(dialogs.errors[0].find("KRT-Zara.log"), std::string::npos);
    // A failed save shows exactly one error naming the file and does not clear the pane.
    EXPECT_EQ(window->logPane().Lines(), QStringList{"06.12.2026 14:03:07 kept"});
}

TEST(GeneralErrorReport, ShowsTheMessageAndEndsTheHandler)
{
    RecordingDialogs dialogs;
    bool after = false;
    // RunReported shows the exception's message as an error, stops the handler and returns false.
    // A handler that does not throw returns true and shows nothing.
    EXPECT_FALSE(RunReported(dialogs, [&] {
        throw std::runtime_error("boom");
        after = true;
    }));
    EXPECT_FALSE(after);
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"boom"});
    EXPECT_TRUE(RunReported(dialogs, [] {}));
    EXPECT_EQ(dialogs.errors.size(), 1u);
}

struct HelpCase {
    const char* code;
    const char* page; // nullptr: nothing is opened
    bool sorry;
};

TEST_F(LogPaneTest, HelpOpensThePageOfTheLanguage)
{
    // Only the exact codes "EN" and "DE" open a page, and the page path is resolved against the
    // current folder. "FR" shows the sorry info, while lowercase and empty codes show nothing at
    // all.
    const HelpCase cases[] = {
        {"EN", "EN_help/EN_KRT-Voda_ServiceTool.html", false},
        {"DE", "DE_help/DE_KRT-Voda_ServiceTool.html", false},
        {"FR", nullptr, true},
        {"de", nullptr, false},
        {"", nullptr, false},
    };
    QDir().mkpath(QStringLiteral("EN_help"));
    QDir().mkpath(QStringLiteral("DE_help"));
    writeFile(QString::fromLatin1(EnglishHelpPage), "<html></html>");
    writeFile(QString::fromLatin1(GermanHelpPage), "<html></html>");
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.code);
        RecordingDialogs shown;
        std::vector<QUrl> opened;
        OpenHelp(c.code, [&](const QUrl& url, const std::function<void(bool)>& done) { opened.push_back(url); done(true); }, shown);
        const std::vector<QUrl> expected =
            c.page ? std::vector<QUrl>{QUrl::fromLocalFile(QDir::current().absoluteFilePath(c.page))}
                   : std::vector<QUrl>{};
        EXPECT_EQ(opened, expected);
        EXPECT_EQ(shown.infos, c.sorry ? std::vector<std::string>{"SORRY, helpfiles are only available in English and German"}
                                       : std::vector<std::string>{});
        EXPECT_TRUE(shown.errors.empty());
    }
}

// Covers three failures, each naming the absolute page path. A missing page never calls the
// opener, and an opener answering false gives an error.
TEST_F(LogPaneTest, HelpSaysWhyNoPageAppearsAndNamesItsPath)
{
    const QString page = QDir::current().absoluteFilePath(QString::fromLatin1(EnglishHelpPage));
    int calls = 0;
    RecordingDialogs missing;
    OpenHelp("EN", [&](const QUrl&, const std::function<void(bool)>& done) { ++calls; done(true); }, missing);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(missing.errors, std::vector<std::string>{"The help page is missing: " + page.toStdString()});

    QDir().mkpath(QStringLiteral("EN_help"));
    writeFile(QString::fromLatin1(EnglishHelpPage), "<html></html>");
    RecordingDialogs unopened;
    OpenHelp("EN", [&](const QUrl&, const std::function<void(bool)>& done) { ++calls; done(false); }, unopened);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(unopened.errors, std::vector<std::string>{"No program could show the help page: " + page.toStdString()});

    // An opener that started and failed only later: the message comes then.
    RecordingDialogs later;
    std::function<void(bool)> answer;
    // OpenHelp must keep the done callback usable after it returns: the error appears only when
    // the callback is called later.
    OpenHelp("EN", [&](const QUrl&, std::function<void(bool)> done) { answer = std::move(done); }, later);
    EXPECT_TRUE(later.errors.empty());
    ASSERT_TRUE(answer);
    answer(false);
    EXPECT_EQ(later.errors, std::vector<std::string>{"No program could show the help page: " + page.toStdString()});
}

TEST_F(LogPaneTest, HelpButtonUsesTheActiveLanguage)
{
    QDir().mkpath(QStringLiteral("DE_help"));
    writeFile(QString::fromLatin1(GermanHelpPage), "<html></html>");
    std::vector<QUrl> opened;
    TForm1::Services services;
    services.openUrl = [&](const QUrl& url, const std::function<void(bool)>& done) {
        opened.push_back(url);
        done(true);
    };
    // The ini's second line selects German, so the help button opens the German page.
    writeFile(QStringLiteral("KRT-M.ini"), "1\r\nDE\r\n50\r\n50\r\n");
    const auto german = makeWindow(services);
    QTest::mouseClick(german->Button4, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(path("DE_help/DE_KRT-Voda_ServiceTool.html"))});

    // A firmware update leaves the working folder at the image's folder; Help still finds its page.
    QDir().mkpath(QStringLiteral("images"));
    const QString start = QDir::currentPath();
    // The page path is resolved from the test folder even after the current folder moves, so Help
    // does not depend on the working directory.
    QDir::setCurrent(path("images"));
    dialogs.errors.clear(); // the start-up's missing language file
    QTest::mouseClick(german->Button4, Qt::LeftButton);
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened.back(), QUrl::fromLocalFile(path("DE_help/DE_KRT-Voda_ServiceTool.html")));
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    // Restoring the folder keeps later tests running where they expect.
    QDir::setCurrent(start);
}

TEST_F(LogPaneTest, TheWindowsTimersRunAtOneSecondAndTwoHundredMilliseconds)
{
    const auto window = makeWindow();
    EXPECT_EQ(window->Timer1.Qt().interval(), 1000);
    EXPECT_EQ(window->Timer2.Qt().interval(), 200);
}

TEST(ReplyTimer, StartingARunningTimerKeepsItsCountdown)
{
    // Start on a running timer must not restart it: the remaining time can only have shrunk. After
    // Stop, Start begins a full new countdown.
    QtTimer timer("Timer1", 1000, [] {});
    timer.Start();
    QTest::qWait(150);
    const int remaining = timer.Qt().remainingTime();
    timer.Start();
    EXPECT_TRUE(timer.Running());
    EXPECT_LE(timer.Qt().remainingTime(), remaining);
    timer.Stop();
    timer.Start();
    EXPECT_GT(timer.Qt().remainingTime(), remaining);
}

} // namespace
} // namespace krt::app::test
