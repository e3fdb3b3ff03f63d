/*
 * Checks ChooseStartFolder, which picks the folder the program works in from the folder it starts
 * in and the package's data folder. SetUp points XDG_DATA_HOME into the test folder. It also lays
 * out share/krt-zara with a language table and an English help page, and creates an empty folder
 * named elsewhere. TearDown puts the variable back. A start folder with its own language table is
 * kept, and so is any start folder when the data folder is missing. Otherwise the data is copied
 * into krt-zara under XDG_DATA_HOME, which becomes the current folder.
 */
#include "AppTestSupport.h"

#include "app/StartFolder.h"

#include <QDir>

namespace krt::app::test {
namespace {

class StartFolder : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        previousXdg_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", path(QStringLiteral("xdg")).toLocal8Bit());
        QDir().mkpath(path(QStringLiteral("share/krt-zara/EN_help")));
        writeFile(QStringLiteral("share/krt-zara/KRT-M_language.csv"), "EN;01;Read KRT\r\n");
        writeFile(QStringLiteral("share/krt-zara/EN_help/EN_KRT-Voda_ServiceTool.html"), "<html></html>");
        QDir().mkpath(path(QStringLiteral("elsewhere")));
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", previousXdg_);
        AppTest::TearDown();
    }
    // XDG_DATA_HOME as it was before SetUp, restored in TearDown.
    QByteArray previousXdg_;
};

TEST_F(StartFolder, AFolderWithALanguageFileIsKept)
{
    writeFile(QStringLiteral("elsewhere/KRT-M_language.csv"), "EN;01;Mine\r\n");
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    EXPECT_EQ(ChooseStartFolder(elsewhere, path(QStringLiteral("share/krt-zara"))), elsewhere);
    EXPECT_FALSE(exists(QStringLiteral("xdg/krt-zara")));
}

TEST_F(StartFolder, AnInstalledProgramWorksInTheUsersSeededFolderAndKeepsTheUsersChanges)
{
    // Cleared first, so the check below sees the value set by this call.
    qunsetenv("KRT_PORTS_DIR");
    const QString chosen = ChooseStartFolder(path(QStringLiteral("elsewhere")), path(QStringLiteral("share/krt-zara")));
    EXPECT_EQ(chosen, path(QStringLiteral("xdg/krt-zara")));
    // Compared canonically, since the current folder's path is checked against the chosen folder
    // resolved on disk.
    EXPECT_EQ(QDir::currentPath(), QDir(chosen).canonicalPath());
    EXPECT_EQ(readFile(QStringLiteral("xdg/krt-zara/KRT-M_language.csv")), QByteArray("EN;01;Read KRT\r\n"));
    EXPECT_TRUE(exists(QStringLiteral("xdg/krt-zara/EN_help/EN_KRT-Voda_ServiceTool.html")));
    EXPECT_TRUE(exists(QStringLiteral("xdg/krt-zara/ports")));
    EXPECT_EQ(qEnvironmentVariable("KRT_PORTS_DIR"), chosen + QStringLiteral("/ports"));

    // A second start: what the user changed stays.
    writeFile(QStringLiteral("xdg/krt-zara/KRT-M_language.csv"), "EN;01;Mine\r\n");
    (void)ChooseStartFolder(path(QStringLiteral("elsewhere")), path(QStringLiteral("share/krt-zara")));
    // Seeding does not overwrite files already in the user's folder.
    EXPECT_EQ(readFile(QStringLiteral("xdg/krt-zara/KRT-M_language.csv")), QByteArray("EN;01;Mine\r\n"));
}

TEST_F(StartFolder, WithoutThePackagesDataNothingMoves)
{
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    EXPECT_EQ(ChooseStartFolder(elsewhere, path(QStringLiteral("no-such-share"))), elsewhere);
    EXPECT_FALSE(exists(QStringLiteral("xdg/krt-zara")));
}

} // namespace
} // namespace krt::app::test
