// A firmware update from the window with the real bootloader library and
// krt-sim: the image of version 12 replaces version 11, also after a transfer
// that a power loss cut off.
#include "AppTestSupport.h"

#include "firmware/TestHost.h"
#include "fixtures/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <optional>

namespace krt::app::test {
namespace {

constexpr int Patience = 30000;

class FirmwareUpdate : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                path(QStringLiteral("KRT-M_language.csv"))));
        simPorts_ = path(QStringLiteral("simports")).toStdString();
        qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts_.string()));
    }

    void startSim(std::vector<std::string> extra = {})
    {
        sim_.reset();
        std::vector<std::string> args = {"--firmware", "11", "--state", path(QStringLiteral("sim.state")).toStdString()};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<krt::test::SimProcess>(simPorts_, 1, args);
    }

    // version 12 as an image file, compiled by the library from a HEX file of krt-sim's.
    QString image()
    {
        const std::string hex = path(QStringLiteral("app12.hex")).toStdString();
        EXPECT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
        firmware::test::Library library;
        firmware::test::TestHost host(library);
        boot::IAVRootloader* loader = library.open(&host);
        host.dataFile = QString::fromStdString(hex).toStdU16String();
        host.imageFile = path(QStringLiteral("app12.acy")).toStdU16String();
        EXPECT_EQ(loader->CompileImage(-1, -1), boot::kOk);
        loader->release();
        return path(QStringLiteral("app12.acy"));
    }

    QStringList messages(TForm1& w)
    {
        QStringList out;
        for (const QString& line : w.logPane().Lines())
            out << line;
        return out;
    }

    bool shows(TForm1& w, const QString& firmware)
    {
        return QTest::qWaitFor([&] { return w.Label2->text() == firmware; }, Patience);
    }

    struct Files final : FileDialogs {
        QString answer;
        QString Ask(const FileRequest&) override { return answer; }
    } files;
    std::filesystem::path simPorts_;
    std::unique_ptr<krt::test::SimProcess> sim_;
};

TEST_F(FirmwareUpdate, TheWindowReplacesTheFirmwareAndShowsTheNewVersion)
{
    startSim();
    files.answer = image();
    TForm1::Services services;
    services.files = &files;
    const auto w = makeWindow(services);
    w->show();
    ASSERT_TRUE(shows(*w, QStringLiteral("1.1")));

    QTest::mouseClick(w->Button1, Qt::LeftButton);
    const QStringList log = messages(*w);
    EXPECT_TRUE(log.contains(QStringLiteral("Device signature               : 1E950F"))) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Working...")));
    EXPECT_TRUE(log.contains(QStringLiteral("Done...")));
    EXPECT_EQ(Caption(w->Button1), QStringLiteral("Firmware"));
    ASSERT_TRUE(shows(*w, QStringLiteral("1.2"))) << messages(*w).join(u'\n').toStdString();
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
}

TEST_F(FirmwareUpdate, AfterAPowerLossMidTransferTheNextUpdateSucceeds)
{
    startSim({"--die-after", "20"});
    files.answer = image();
    TForm1::Services services;
    services.files = &files;
    const auto w = makeWindow(services);
    w->show();
    ASSERT_TRUE(shows(*w, QStringLiteral("1.1")));

    QTest::mouseClick(w->Button1, Qt::LeftButton); // the controller dies after 20 pages
    // Its port stays and leads nowhere: the reopen says so, and no other
    // serial device is tried under the same name.
    ASSERT_EQ(dialogs.errors.size(), 1u);
    EXPECT_NE(dialogs.errors[0].find("does not exist"), std::string::npos) << dialogs.errors[0];
    dialogs.errors.clear();
    startSim(); // power is back: the bootloader keeps the controller, the state file its flash
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    ASSERT_TRUE(shows(*w, QStringLiteral("1.2"))) << messages(*w).join(u'\n').toStdString();
}

TEST_F(FirmwareUpdate, AControllerLostMidTransferIsReportedOnce)
{
    startSim({"--wire"}); // the transfer takes half a minute at the line's pace
    files.answer = image();
    TForm1::Services services;
    services.files = &files;
    const auto w = makeWindow(services);
    w->show();
    ASSERT_TRUE(shows(*w, QStringLiteral("1.1")));
    // The whole read done, so that the update needs no read for its backup: a
    // read started again while an answer of the first is half-way over the line
    // may lose its step and time out, a box this test is not about.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->link().ReadComplete; }, Patience)) << messages(*w).join(u'\n').toStdString();
    dialogs.errors.clear();

    // Unplugged once the transfer runs: the emulator killed, its pseudo-terminal
    // closed and its link left pointing nowhere. The library pumps the events,
    // and goes on only once the emulator has ended: the device is gone at once,
    // as an unplugged one is, not while the library already looks at it again.
    QTimer unplug;
    unplug.setInterval(1);
    QObject::connect(&unplug, &QTimer::timeout, [&] {
        if (!messages(*w).filter(QStringLiteral("Programming")).isEmpty()) {
            ::kill(sim_->pid(), SIGKILL);
            EXPECT_EQ(sim_->stop(), 128 + SIGKILL);
            unplug.stop();
        }
    });
    unplug.start();
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    ASSERT_FALSE(unplug.isActive());
    const QStringList log = messages(*w);
    // The library's line in the log says what happened; one box tells the user
    // that the port is gone, and nothing else follows (no identify, no time-out).
    EXPECT_EQ(log.filter(QStringLiteral("The connection to the controller is lost")).size(), 1) << log.join(u'\n').toStdString();
    ASSERT_EQ(dialogs.errors.size(), 1u) << ::testing::PrintToString(dialogs.errors) << '\n'
                                         << log.join(u'\n').toStdString();
    EXPECT_NE(dialogs.errors[0].find("does not exist"), std::string::npos) << dialogs.errors[0];
    QTest::qWait(1500);
    EXPECT_EQ(dialogs.errors.size(), 1u);
    EXPECT_FALSE(w->SerialPort.Open());
}

TEST_F(FirmwareUpdate, ACloseWhileTheLibraryConnectsStopsTheUpdateBeforeAnythingIsWritten)
{
    startSim();
    files.answer = image();
    TForm1::Services services;
    services.files = &files;
    const auto w = makeWindow(services);
    w->show();
    ASSERT_TRUE(shows(*w, QStringLiteral("1.1")));

    // The close box, pressed while the library is reaching the bootloader (it pumps the events).
    std::optional<bool> closed;
    QTimer closer;
    closer.setInterval(0);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (w->firmwareRunning() && w->firmwareHost().lastMode() == boot::kModeBusyNoDevice) {
            closed = w->close();
            closer.stop();
        }
    });
    closer.start();
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    ASSERT_TRUE(closed.has_value()) << "the close came during the connect";
    EXPECT_FALSE(*closed);
    const QStringList log = messages(*w);
    EXPECT_EQ(log.filter(QStringLiteral("Connecting at")).size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.filter(QStringLiteral("Programming")).isEmpty()) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("Stopped")).size(), 1) << log.join(u'\n').toStdString();

    // Power cycled, the controller runs the application it had: nothing was written.
    w->SerialPort.SetOpen(false);
    startSim();
    w->Label2->clear();
    w->link().OpenAndIdentify();
    EXPECT_TRUE(shows(*w, QStringLiteral("1.1"))) << messages(*w).join(u'\n').toStdString();
}

class CompileFlow : public FirmwareUpdate {
protected:
    struct Answers final : FileDialogs {
        std::vector<QString> answers;
        std::vector<FileRequest> asked;
        QString Ask(const FileRequest& request) override
        {
            asked.push_back(request);
            if (answers.empty())
                return {};
            const QString next = answers.front();
            answers.erase(answers.begin());
            return next;
        }
    } answers;
};

TEST_F(CompileFlow, TheHexFileBecomesAnImageAndACancelKeepsTheEarlierChoices)
{
    ASSERT_EQ(krt::test::runSim({"--make-hex", path(QStringLiteral("app12.hex")).toStdString(), "--firmware", "12"}), 0);
    QDir().mkpath(path(QStringLiteral("images")));
    TForm1::Services services;
    services.files = &answers;
    const auto w = makeWindow(services);
    dialogs.errors.clear();

    answers.answers = {path(QStringLiteral("app12.hex")), path(QStringLiteral("images/app12.acy"))};
    w->Button11Click();
    ASSERT_EQ(answers.asked.size(), 2u);
    EXPECT_EQ(answers.asked[0].filter, QStringLiteral("HEX files (*.hex)"));
    EXPECT_EQ(answers.asked[1].filter, QStringLiteral("ACY files (*.acy)"));
    EXPECT_EQ(answers.asked[1].kind, FileRequest::Kind::Save);
    EXPECT_TRUE(answers.asked[1].defaultSuffix.isEmpty());
    EXPECT_TRUE(exists(QStringLiteral("images/app12.acy"))) << messages(*w).join(u'\n').toStdString();
    EXPECT_EQ(w->texts().Text(DataFileSlot), "app12.hex");
    EXPECT_EQ(w->texts().Text(ImageFileSlot), "app12.acy");
    EXPECT_FALSE(w->SerialPort.Open());
    // The compile flag is down again: the data file is the image once more.
    EXPECT_EQ(QString::fromUtf16(w->firmwareHost().DataFileName()), path(QStringLiteral("images/app12.acy")));

    // Both dialogs cancelled: the earlier files are used again, and each dialog started with its last choice.
    QFile::remove(path(QStringLiteral("images/app12.acy")));
    w->Button11Click();
    ASSERT_EQ(answers.asked.size(), 4u);
    EXPECT_EQ(answers.asked[2].selected, path(QStringLiteral("app12.hex")));
    EXPECT_EQ(answers.asked[3].selected, path(QStringLiteral("images/app12.acy")));
    EXPECT_TRUE(exists(QStringLiteral("images/app12.acy")));
}

TEST_F(CompileFlow, WithoutAHexFileItEndsSilentlyWithThePortClosed)
{
    TForm1::Services services;
    services.files = &answers;
    const auto w = makeWindow(services);
    dialogs.errors.clear();
    answers.answers = {path(QStringLiteral("none.hex"))};
    w->Button11Click();
    EXPECT_EQ(answers.asked.size(), 1u) << "no save dialog";
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_FALSE(w->SerialPort.Open());
}

} // namespace
} // namespace krt::app::test
