// What the window does while the bootloader library works: every action that
// would use the port or change the working folder is refused, the library
// keeps the files it was given, and the close box and "Exit" stop the update.
#include "FakeBootloader.h"

#include "widgets/NumEdit.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace krt::app::test {
namespace {

// Resolves symlinks and relative parts, so two spellings of the same folder compare equal; for a
// path that does not exist it gives an empty string.
QString Canonical(const QString& folder)
{
    return QFileInfo(folder).canonicalFilePath();
}

// Counts the log lines holding "TXD", one per frame sent; the difference taken before and after an
// action shows whether that action sent anything.
int Frames(TForm1& w)
{
    return static_cast<int>(w.logPane().Lines().filter(QStringLiteral("TXD")).size());
}

class DuringUpdate : public FirmwareWindow {
protected:
    void SetUp() override
    {
        FirmwareWindow::SetUp();
        // The image lies in a folder of its own, so a click that changes the
        // working folder would show.
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("images"))));
        writeFile(QStringLiteral("images/new.acy"), "image");
        image = path(QStringLiteral("images/new.acy"));
        // The Firmware flow's single file dialog picks this image.
        files.answer = image;
    }

    // One complete update: connect, program flash and EEPROM with -1 each and the full image path,
    // then disconnect.
    [[nodiscard]] std::vector<std::string> updateCalls() const
    {
        return {"Connect", "ProgramDevice -1 -1 " + image.toStdString(), "Disconnect"};
    }

    QString image;
};

TEST_F(DuringUpdate, EveryActionThatNeedsThePortOrTheWorkingFolderIsRefused)
{
    // Turns a member pointer to a button into an action that clicks that button on whatever window
    // it is given.
    const auto click = [](QPushButton* TForm1::*button) {
        return [button](TForm1& w) { QTest::mouseClick(w.*button, Qt::LeftButton); };
    };
    // A choice in a closed list: a step, committed with Enter.
    const auto choose = [](QComboBox* list, Qt::Key key) {
        QTest::keyClick(list, key);
        QTest::keyClick(list, Qt::Key_Return);
    };
    struct Action {
        const char* name;
        std::function<void(TForm1&)> act;
    } const actions[] = {
        {"Read KRT", click(&TForm1::Button2)},
        {"Default", click(&TForm1::Button3)},
        {"Load", click(&TForm1::Button6)},
        {"Save", click(&TForm1::Button5)},
        {"Calibration", click(&TForm1::Button8)},
        {"the port box", [](TForm1& w) { w.ComboBox1->setCurrentIndex(4); }},
        {"Firmware", click(&TForm1::Button1)},
        {"Compile", [](TForm1& w) { w.Button11Click(); }}, // its button shows only in the developer build
        {"the language box", [](TForm1& w) { w.ComboBox2->setCurrentIndex(1); }},
        {"the protocol list", [&](TForm1& w) { choose(w.ComboBox3, Qt::Key_End); }},
        {"the host-baud list", [&](TForm1& w) { choose(w.ComboBox6, Qt::Key_End); }},
        {"a numeric entry left", [](TForm1& w) {
             w.NumEdit2->setText(QStringLiteral("77"));
             w.NumEdit2->OnExit();
         }},
    };
    // Each action gets its own window and library; infos, file requests and a snapshot of the
    // settings file are reset per round.
    for (const Action& action : actions) {
        SCOPED_TRACE(action.name);
        const auto w = window();
        dialogs.infos.clear();
        files.requests.clear();
        const QByteArray settings = readFile(QStringLiteral("KRT-M.ini"));
        struct Seen {
            std::vector<std::string> infos;
            std::vector<std::string> errors;
            std::size_t dialogsAsked = 0;
            QString folder;
            bool portOpen = true;
            bool timerRunning = true;
            int frames = -1;
        } seen;
        // Runs inside ProgramDevice's pump, so the action happens while the library is busy; the
        // state is sampled right after it, and frames is the count of frames the action itself
        // sent.
        library->whileProgramming = [&] {
            const int frames = Frames(*w);
            action.act(*w);
            seen = {dialogs.infos, dialogs.errors, files.requests.size(), Canonical(QDir::currentPath()),
                    w->SerialPort.Open(), w->Timer1.Running() || w->Timer2.Running(), Frames(*w) - frames};
        };
        QTest::mouseClick(w->Button1, Qt::LeftButton);

        // A refused action shows the busy text once and nothing else.
        EXPECT_EQ(seen.infos, std::vector<std::string>{FirmwareBusyText});
        EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
        EXPECT_EQ(seen.dialogsAsked, 1u) << "no file dialog but the Firmware flow's own";
        // The flow changed to the image's folder, and the action did not move it.
        EXPECT_EQ(seen.folder, Canonical(path(QStringLiteral("images"))));
        EXPECT_FALSE(seen.portOpen);
        EXPECT_FALSE(seen.timerRunning);
        EXPECT_EQ(seen.frames, 0);
        EXPECT_EQ(readFile(QStringLiteral("KRT-M.ini")), settings) << "the settings are not written meanwhile";
        // The action started no second connect and no extra program step.
        EXPECT_EQ(library->calls, updateCalls());
        EXPECT_EQ(library->files, std::vector<std::string>{image.toStdString()});
    }
}

TEST_F(DuringUpdate, TheLibraryIsGivenTheImageWithItsFolder)
{
    const auto w = window();
    // Whatever changes the working folder meanwhile, the library opens the chosen file.
    library->whileProgramming = [&] { QDir::setCurrent(path(QString())); };
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_EQ(library->files, std::vector<std::string>{image.toStdString()});
    // The text slots keep only the file names, without folders.
    EXPECT_EQ(w->texts().Text(DataFileSlot), "new.acy");
    EXPECT_EQ(w->texts().Text(ImageFileSlot), "new.acy");
}

TEST_F(DuringUpdate, TheCompileGivesTheLibraryBothFilesWithTheirFolders)
{
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("hex"))));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("out"))));
    writeFile(QStringLiteral("hex/app.hex"), ":00000001FF\n");
    const auto w = window();
    files.queue = {path(QStringLiteral("hex/app.hex")), path(QStringLiteral("out/app.acy"))};
    // The refused Save adds the one busy info, and the two queued answers give exactly two file
    // requests.
    library->whileCompiling = [&] { QTest::mouseClick(w->Button5, Qt::LeftButton); }; // "Save": refused
    w->Button11Click();
    EXPECT_EQ(library->files, (std::vector<std::string>{path(QStringLiteral("hex/app.hex")).toStdString(),
                                                       path(QStringLiteral("out/app.acy")).toStdString()}));
    EXPECT_EQ(dialogs.infos, std::vector<std::string>{FirmwareBusyText});
    EXPECT_EQ(files.requests.size(), 2u);
    EXPECT_EQ(w->texts().Text(DataFileSlot), "app.hex");
    EXPECT_EQ(w->texts().Text(ImageFileSlot), "app.acy");
}

TEST_F(DuringUpdate, ACloseWhileTheLibraryConnectsStopsTheUpdate)
{
    const auto w = window();
    w->show();
    // Starts true, so a hook that never runs leaves the expectation that follows failing.
    bool closed = true;
    library->whileConnecting = [&] { closed = w->close(); };
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_FALSE(closed);
    EXPECT_EQ(dialogs.infos, std::vector<std::string>{FirmwareStoppingText});
    // The close's Disconnect stops the connect; no program step connects again and writes.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"Connect", "Disconnect", "Disconnect"}));
    EXPECT_TRUE(library->files.empty());
    EXPECT_EQ(Caption(w->Button1), QStringLiteral("Firmware"));
    // Once the update has ended the close is accepted.
    EXPECT_TRUE(w->close()) << "once the update has ended";
}

TEST_F(DuringUpdate, ExitDoesWhatTheCloseBoxDoesUntilTheUpdateEnds)
{
    int exits = 0;
    exitProcess = [&] { ++exits; };
    const auto w = window();
    // -1 tells a hook that never ran apart from one that saw no exits.
    int exitsDuring = -1;
    library->whileProgramming = [&] {
        QTest::mouseClick(w->Button7, Qt::LeftButton);
        exitsDuring = exits;
    };
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_EQ(exitsDuring, 0);
    EXPECT_EQ(dialogs.infos, std::vector<std::string>{FirmwareStoppingText});
    EXPECT_EQ(library->calls, (std::vector<std::string>{"Connect", "ProgramDevice -1 -1 " + image.toStdString(),
                                                       "Disconnect", "Disconnect"}));
    // ProgramDevice saw stopped after its pump and left the library idle.
    EXPECT_EQ(library->mode, boot::kModeIdle);

    QTest::mouseClick(w->Button7, Qt::LeftButton);
    // The second click, made after the update, calls exitProcess exactly once.
    EXPECT_EQ(exits, 1) << "after the update \"Exit\" ends the program at once";
}

} // namespace
} // namespace krt::app::test
