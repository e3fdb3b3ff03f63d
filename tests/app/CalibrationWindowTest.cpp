// The calibration wizard's window with the main window, against krt-sim.
#include "AppTestSupport.h"

#include "calibration/TForm2.h"
#include "fixtures/SimProcess.h"
#include "widgets/NumEdit.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

namespace krt::app::test {
namespace {

// Milliseconds each wait allows the emulator before the test fails.
constexpr int Patience = 20000;

class CalibrationWindow : public AppTest {
protected:
    void start(const char* language = "EN")
    {
        ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                path(QStringLiteral("KRT-M_language.csv"))));
        // The last two lines, 60 and 70, come back as the wizard's position in the layout test.
        writeFile(QStringLiteral("KRT-M.ini"), QByteArray("1\r\n") + language + "\r\n60\r\n70\r\n");
        const std::filesystem::path simPorts = path(QStringLiteral("simports")).toStdString();
        // The emulator's ADC ends, 200 and 800, are what Label10 and Label11 show after a
        // calibration.
        sim_ = std::make_unique<krt::test::SimProcess>(
            simPorts, 1, std::vector<std::string>{"--adc-ccw", "200", "--adc-cw", "800"});
        // Overrides AppTest's dangling ports folder before the window is built, so the window
        // finds the emulator; TearDown still restores the earlier value.
        qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts.string()));
        main_ = makeWindow();
        wizard_ = MakeCalibrationWindow(*main_);
        main_->show();
        waitForRead();
    }

    QStringList messages()
    {
        QStringList out;
        // section(' ', 2) drops the first two space-separated fields of each log line and keeps
        // the rest.
        for (const QString& line : main_->logPane().Lines())
            out << line.section(u' ', 2);
        return out;
    }

    void waitForRead()
    {
        // Counts the matching replies already logged and then waits for one more, so a reply from
        // an earlier read cannot end the wait; on timeout the whole log is printed.
        const int reads = messages().filter(QStringLiteral("RXD 59 11 00 00 01")).size();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return messages().filter(QStringLiteral("RXD 59 11 00 00 01")).size() > reads; }, Patience))
            << messages().join(u'\n').toStdString();
        reads_ = reads + 1;
    }

    QStringList sentSince(int from)
    {
        // Keeps messages from index from onward that contain TXD:, each cut to what follows its
        // last TXD:, because the greedy pattern takes everything before it.
        return messages().mid(from).filter(QStringLiteral("TXD:")).replaceInStrings(QRegularExpression(".*TXD:"), "");
    }

    void open()
    {
        QTest::mouseClick(main_->Button8, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitForWindowActive(wizard_.get()));
    }

    void typeAndConfirm(widgets::NumEdit* edit, QPushButton* ok, const QString& digits)
    {
        // The click gives the entry focus so that the typed keys reach it.
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, digits);
        QTest::mouseClick(ok, Qt::LeftButton);
    }

    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<TForm1> main_;
    std::unique_ptr<calibration::TForm2> wizard_;
    int reads_ = 0;
};

TEST_F(CalibrationWindow, HasItsLayoutAndTheTextsOfTheLanguage)
{
    start("DE");
    open();
    calibration::TForm2& w = *wizard_;
    // The steps' 446 x 111, and under them the line about the backup kept first
    // (a factory controller has no extended points to clear).
    EXPECT_EQ(w.size(), QSize(446, 145));
    EXPECT_EQ(w.Label5->geometry(), QRect(5, 115, 436, 30));
    EXPECT_EQ(w.Label5->text(), QStringLiteral("Was der Controller jetzt enth\u00e4lt, wird im Ordner history gesichert."));
    EXPECT_EQ(w.font(), main_->font());
    EXPECT_EQ(w.pos(), QPoint(60, 70));
    const std::tuple<QWidget*, QRect> geometry[] = {
        {w.Panel1, {0, 0, 446, 36}},      {w.Button1, {365, 5, 75, 25}},   {w.GroupBox1, {0, 40, 446, 71}},
        {w.GroupBox2, {0, 40, 446, 71}},  {w.NumEdit1, {345, 40, 51, 21}}, {w.Button2, {415, 40, 25, 25}},
        {w.NumEdit2, {345, 40, 51, 21}},  {w.Button3, {415, 40, 25, 25}},
    };
    for (const auto& [control, rect] : geometry)
        EXPECT_EQ(control->geometry(), rect) << control->objectName().toStdString();
    EXPECT_EQ(w.Label1->pos(), QPoint(5, 20));
    EXPECT_EQ(w.Label2->pos(), QPoint(5, 45));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Kalibrieren"));
    EXPECT_EQ(Caption(w.Button1), QStringLiteral("Beenden"));
    EXPECT_EQ(w.GroupBox1->title(), QStringLiteral("Maximalwerte"));
    EXPECT_EQ(w.GroupBox2->title(), QStringLiteral("Minimalwerte"));
    EXPECT_TRUE(w.Label1->text().startsWith(u"Schritt 2"));
    EXPECT_TRUE(w.Label3->text().startsWith(u"Schritt 3"));
    EXPECT_EQ(w.NumEdit1->MinValue(), 0);
    EXPECT_EQ(w.NumEdit1->MaxValue(), 0);
    // Each text stays inside its group, clear of the entry on its row.
    for (QLabel* line : {w.Label1, w.Label2, w.Label3, w.Label4})
        EXPECT_TRUE(line->geometry().right() < 440) << line->text().toStdString();
    // Label2 must also end left of x 345, where NumEdit1 begins on the same row.
    EXPECT_LT(w.Label2->geometry().right(), 345);
}

TEST_F(CalibrationWindow, BuiltInEnglishTextsStandInWhereTheTableHasNone)
{
    // A table with a single row, so the wizard falls back to its own texts; no emulator is
    // started, so the window's ports are AppTest's dangling links.
    writeFile(QStringLiteral("KRT-M_language.csv"), "EN;01;Read KRT\r\n");
    main_ = makeWindow();
    wizard_ = MakeCalibrationWindow(*main_);
    main_->show();
    QTest::mouseClick(main_->Button8, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowActive(wizard_.get()));
    EXPECT_EQ(wizard_->windowTitle(), QStringLiteral("Calibration"));
    EXPECT_EQ(wizard_->Label3->text(),
              QStringLiteral("Step3: Move your rotator manually counterclockwise until it reches its end-position"));
    EXPECT_EQ(wizard_->Label4->text(), QStringLiteral("Enter the position of the antenna and confirm with OK"));
}

TEST_F(CalibrationWindow, AFullCalibrationShowsTheNewEndsInTheMainWindow)
{
    start();
    // Log position taken before the wizard opens, so sentSince sees only what the calibration
    // sends.
    const int from = messages().size();
    open();
    EXPECT_FALSE(main_->isVisible());
    EXPECT_TRUE(wizard_->GroupBox1->isVisible());
    EXPECT_FALSE(wizard_->GroupBox2->isVisible());
    EXPECT_EQ(wizard_->NumEdit1->text(), QStringLiteral("0"));
    EXPECT_EQ(main_->link().AxisNumber, 1);

    typeAndConfirm(wizard_->NumEdit1, wizard_->Button2, QStringLiteral("90"));
    EXPECT_TRUE(wizard_->GroupBox2->isVisible());
    typeAndConfirm(wizard_->NumEdit2, wizard_->Button3, QStringLiteral("0"));
    EXPECT_FALSE(wizard_->isVisible());
    EXPECT_TRUE(main_->isVisible());
    EXPECT_EQ(main_->StatusBar1->accessibleName(), QStringLiteral("Calibration done")) << "said as its read begins";
    waitForRead();

    const QStringList sent = sentSince(from);
    // In the third message, 00 5A is 90, the value typed in step two; in the seventh, 01 C2 is
    // 450, the end that Label14 then shows.
    const QStringList expected = {"59 00 02 00 00 00 00 0D ", "56 01 00 00 00 00 0D ", "59 05 02 00 5A 00 00 0D ",
                                  "56 00 00 00 00 00 0D ",    "59 04 02 00 00 00 00 0D ", "59 06 02 00 00 00 00 0D ",
                                  "59 05 02 01 C2 00 00 0D ", "51 00 00 00 00 0D "};
    // Only the leading messages are compared, so anything the following read sends does not
    // matter.
    EXPECT_EQ(sent.mid(0, expected.size()), expected);
    EXPECT_EQ(main_->Label10->text(), QStringLiteral("200"));
    EXPECT_EQ(main_->Label11->text(), QStringLiteral("800"));
    EXPECT_EQ(main_->Label13->text(), QStringLiteral("0"));
    EXPECT_EQ(main_->Label14->text(), QStringLiteral("450"));
    EXPECT_EQ(main_->Label6->text(), QStringLiteral("450°"));
    EXPECT_EQ(main_->Label16->text(), QStringLiteral("0"));
}

TEST_F(CalibrationWindow, OpenedDuringAReadItWritesTheAxisItWasOpenedFor)
{
    start();
    const auto secondAxisReplies = [&] { return messages().filter(QStringLiteral("RXD 59 10 00")).size(); };
    const int before = secondAxisReplies();
    QTest::mouseClick(main_->Button2, Qt::LeftButton); // "Read KRT", still running when the wizard opens
    open();
    // The read goes on beside the wizard into the second axis's tables.
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondAxisReplies() > before; }, Patience));
    const int from = messages().size();
    typeAndConfirm(wizard_->NumEdit1, wizard_->Button2, QStringLiteral("90"));
    const QStringList sent = sentSince(from);
    EXPECT_TRUE(sent.contains(QStringLiteral("56 01 00 00 00 00 0D "))) << sent.join(u'|').toStdString();
    EXPECT_TRUE(sent.contains(QStringLiteral("59 05 02 00 5A 00 00 0D "))) << sent.join(u'|').toStdString();
    // After confirming, no sent message may begin with either of these openings, even though the
    // read is still running beside the wizard.
    EXPECT_TRUE(sent.filter(QRegularExpression("^(56 04|59 0C 02)")).isEmpty()) << sent.join(u'|').toStdString();
}

TEST_F(CalibrationWindow, ExitAndTheCloseBoxReturnWithoutAReadAndReopeningStartsAtStepTwo)
{
    start();
    // The same wizard is opened twice, once left by Exit and once by the close box, and each time
    // it must send nothing.
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "close box" : "Exit");
        open();
        typeAndConfirm(wizard_->NumEdit1, wizard_->Button2, QStringLiteral("123"));
        ASSERT_TRUE(wizard_->GroupBox2->isVisible());
        const int from = messages().size();
        if (closeBox)
            wizard_->close();
        else
            QTest::mouseClick(wizard_->Button1, Qt::LeftButton);
        EXPECT_FALSE(wizard_->isVisible());
        EXPECT_TRUE(main_->isVisible());
        // A fixed pause, because the check is that nothing arrives, and no wait condition could
        // end on that.
        QTest::qWait(100);
        EXPECT_TRUE(sentSince(from).isEmpty());
    }
    // After both exits, opening again shows step two with the entry back at 0.
    open();
    EXPECT_TRUE(wizard_->GroupBox1->isVisible());
    EXPECT_FALSE(wizard_->GroupBox2->isVisible());
    EXPECT_EQ(wizard_->NumEdit1->text(), QStringLiteral("0"));
}

TEST_F(CalibrationWindow, ActivatedAgainInStepThreeItRestartsAtStepTwo)
{
    start();
    open();
    typeAndConfirm(wizard_->NumEdit1, wizard_->Button2, QStringLiteral("45"));
    ASSERT_TRUE(wizard_->GroupBox2->isVisible());
    const int from = messages().size();
    // Another window takes the activation, as a message box does, and gives it back.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    other.hide();
    wizard_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(wizard_.get()));
    EXPECT_TRUE(wizard_->GroupBox1->isVisible());
    EXPECT_FALSE(wizard_->GroupBox2->isVisible());
    EXPECT_EQ(wizard_->NumEdit1->text(), QStringLiteral("0"));
    // The restart sends only the message that also opens a full calibration's sequence.
    EXPECT_EQ(sentSince(from), QStringList{"59 00 02 00 00 00 00 0D "});
}

} // namespace
} // namespace krt::app::test
