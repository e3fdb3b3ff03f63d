// The desktop's opener for the help page, run as a process the window does
// not wait for: its exit status, when it comes, says whether a page appeared.
#include "AppTestSupport.h"

#include "app/Help.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTest>

#include <optional>

namespace krt::app::test {
namespace {

constexpr int Patience = 10000;

class HelpOpener : public AppTest {
protected:
    // A stand-in for xdg-open: records its argument, then runs `body`.
    QString opener(const char* body)
    {
        const QString script = path(QStringLiteral("opener.sh"));
        writeFile(QStringLiteral("opener.sh"),
                  QByteArray("#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/argument\"\n") + body + "\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return script;
    }

    // Opens `url` with `program` and waits for the answer.
    std::optional<bool> answer(const QString& program, const QUrl& url)
    {
        QObject context;
        std::optional<bool> shown;
        int answers = 0;
        ProcessOpener(&context, program)(url, [&](bool s) {
            shown = s;
            ++answers;
        });
        QTest::qWaitFor([&] { return answers > 0; }, Patience);
        EXPECT_LE(answers, 1);
        return shown;
    }
};

TEST_F(HelpOpener, ItsExitStatusSaysWhetherThePageWasShown)
{
    const QUrl page = QUrl::fromLocalFile(path(QStringLiteral("EN_help/EN_KRT-Voda_ServiceTool.html")));
    struct Case {
        const char* name;
        const char* body;
        bool shown;
    } const cases[] = {
        {"a viewer took it", "exit 0", true},
        {"no viewer for the page", "exit 3", false},
        {"the opener crashed", "kill -SEGV $$", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path(QStringLiteral("argument")));
        EXPECT_EQ(answer(opener(c.body), page), std::optional<bool>(c.shown));
        EXPECT_EQ(readFile(QStringLiteral("argument")), page.toLocalFile().toUtf8()) << "the page's path is the argument";
    }
}

TEST_F(HelpOpener, TheWindowDoesNotWaitAndTheMessageComesWhenTheOpenerFails)
{
    QDir().mkpath(QStringLiteral("EN_help"));
    writeFile(QString::fromLatin1(EnglishHelpPage), "<html></html>");
    // The opener runs until the test lets it go, then fails.
    const QString program = opener("while [ ! -f \"$(dirname \"$0\")/go\" ]; do sleep 0.01; done\nexit 4");
    QObject context;
    RecordingDialogs shown;
    OpenHelp("EN", ProcessOpener(&context, program), shown);
    EXPECT_TRUE(shown.errors.empty()) << "OpenHelp returned before the opener ended";
    writeFile(QStringLiteral("go"), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.errors.empty(); }, Patience));
    EXPECT_EQ(shown.errors, std::vector<std::string>{HelpPageNotOpenedText + path(QString::fromLatin1(EnglishHelpPage)).toStdString()});
}

} // namespace
} // namespace krt::app::test
