// The firmware update of the developer build: the link to the bootloader runs
// at 38400 baud, chosen as the host-baud list's fourth entry, and the rate the
// link had before comes back afterwards. Runs in a build with
// -DKRT_DEVELOPER_MODE=ON (CI builds one); the delivered build skips it.
#include "FakeBootloader.h"

#include "fixtures/PtyPair.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace krt::app::test {
namespace {

class DeveloperBuild : public FirmwareWindow {
protected:
    void SetUp() override
    {
        if (!DeveloperMode)
            GTEST_SKIP() << "needs the developer build (-DKRT_DEVELOPER_MODE=ON)";
        FirmwareWindow::SetUp();
    }

    // The first log line from `from` on that holds `part`; -1 when none does.
    static int lineWith(const QStringList& lines, const char* part, int from = 0)
    {
        for (int i = from; i < lines.size(); ++i)
            if (lines[i].contains(QString::fromLatin1(part)))
                return i;
        return -1;
    }
};

TEST_F(DeveloperBuild, TheUpdateRunsAt38400AndTheRememberedRateComesBack)
{
    // COM12 is a device that takes the frames, so the flow runs to its end.
    krt::test::PtyPair device(12, path(QStringLiteral("ports")).toStdString());
    writeFile(QStringLiteral("new.acy"), "image");
    files.answer = path(QStringLiteral("new.acy"));
    const auto w = window();
    ASSERT_TRUE(w->SerialPort.Open());
    EXPECT_TRUE(w->Button11->isVisibleTo(w.get())) << "the developer build shows \"Compile\"";
    ASSERT_EQ(w->ComboBox6->count(), 4);
    EXPECT_EQ(w->ComboBox6->itemText(3), QStringLiteral("38400"));
    w->link().ChangeBaud(9600); // the rate the link runs at when the update starts

    struct {
        QString list, label;
        int lineBaud = 0;
    } during;
    QStringList logBeforeListing; // the device listing clears the pane
    library->whileConnecting = [&] { logBeforeListing = w->logPane().Lines(); };
    library->whileProgramming = [&] {
        during = {w->ComboBox6->currentText(), w->Label4->text(), device.baud()};
    };
    QTest::mouseClick(w->Button1, Qt::LeftButton);

    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    EXPECT_EQ(library->lines, (std::vector<std::vector<int>>{{38400, 0, 8, 0, 0}}));
    EXPECT_EQ(during.list, QStringLiteral("38400"));
    EXPECT_EQ(during.label, QStringLiteral("38400"));
    EXPECT_EQ(during.lineBaud, 38400) << "the port was switched before the library took it";
    EXPECT_EQ(pause.taken, (std::vector<int>{500, 2500}));
    // Switched to 38400 before the transfer (told to the controller at the
    // rate it ran at), back to the remembered rate after it (told at 38400),
    // and then the link looks for the controller from 4800 on.
    const int to38400 = lineWith(logBeforeListing, "Change to 38400");
    EXPECT_GE(to38400, 0) << logBeforeListing.join(u'\n').toStdString();
    EXPECT_GT(lineWith(logBeforeListing, "COM12 9600Baud TXD:51 01 03 96 00 0D", to38400), to38400)
        << logBeforeListing.join(u'\n').toStdString();
    const QStringList log = w->logPane().Lines();
    const int done = lineWith(log, "Done...");
    const int back = lineWith(log, "Change to 9600", std::max(done, 0));
    const int told = lineWith(log, "COM12 38400Baud TXD:51 01 03 25 80 0D", std::max(back, 0));
    const int identify = lineWith(log, "COM12 4800Baud TXD:49 02 0D", std::max(told, 0));
    EXPECT_GE(done, 0) << log.join(u'\n').toStdString();
    EXPECT_GT(back, done) << log.join(u'\n').toStdString();
    EXPECT_GT(told, back) << log.join(u'\n').toStdString();
    EXPECT_GT(identify, told) << log.join(u'\n').toStdString();
}

} // namespace
} // namespace krt::app::test
