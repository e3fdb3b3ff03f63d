// The window program as a process: what it answers before any window exists.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// Exit status and both output streams of one finished run, the output decoded from the local 8-bit
// encoding.
struct ToolRun {
    int exitCode;
    QString out;
    QString err;
};

ToolRun RunTool(const QStringList& arguments, bool withDisplay)
{
    QProcess tool;
    // Starts from the test's own environment but drops every variable by which Qt could find a
    // display, so the run sees none unless withDisplay puts back the offscreen platform.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    if (withDisplay)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(QStringLiteral("/"));
    tool.start(QStringLiteral(KRT_SERVICE_TOOL_PATH), arguments);
    // A run still going after ten seconds fails the expectation, yet whatever the streams hold by
    // then is still returned.
    EXPECT_TRUE(tool.waitForFinished(10000));
    return {tool.exitCode(), QString::fromLocal8Bit(tool.readAllStandardOutput()),
            QString::fromLocal8Bit(tool.readAllStandardError())};
}

TEST(ProgramOptions, HelpAndVersionAnswerWithoutADisplay)
{
    const ToolRun help = RunTool({QStringLiteral("--help")}, false);
    EXPECT_EQ(help.exitCode, 0);
    // The help text must begin with the usage line itself, with nothing printed before it.
    EXPECT_TRUE(help.out.startsWith(u"usage: krt-service-tool")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(u"--version"));

    const ToolRun version = RunTool({QStringLiteral("--version")}, false);
    EXPECT_EQ(version.exitCode, 0);
    // The version line as before, then the licence the way GNU tools state it.
    EXPECT_EQ(version.out, QStringLiteral("krt-service-tool 1.1\n"
                                          "Licence GPL-3.0-or-later: GNU GPL version 3 or later "
                                          "<https://gnu.org/licenses/gpl.html>.\n"));
}

TEST(ProgramOptions, AStartWithoutADisplaySaysSoInOneLineAndExitsOne)
{
    const ToolRun run = RunTool({}, false);
    EXPECT_EQ(run.exitCode, 1);
    // Exactly one newline on the error stream: the message is a single line.
    EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(u"krt-service-tool: no display")) << run.err.toStdString();
}

} // namespace
