// Changing the controller from the window: real key and focus events on the
// real controls, against krt-sim, checked in the log and in the emulator's
// stored state.
#include "AppTestSupport.h"

#include "fixtures/SimProcess.h"
#include "sim/ControllerState.h"
#include "widgets/NumEdit.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace krt::app::test {
namespace {

constexpr int Patience = 20000;

class Editing : public AppTest {
protected:
    // krt-sim at `hostBaud` with a state file, and the window once it has read it.
    void start(int hostBaud = 9600)
    {
        simPorts_ = path(QStringLiteral("simports")).toStdString();
        statePath_ = path(QStringLiteral("sim.state")).toStdString();
        sim_ = std::make_unique<krt::test::SimProcess>(
            simPorts_, 1, std::vector<std::string>{"--baud", std::to_string(hostBaud), "--points", "5", "--state", statePath_});
        qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts_.string()));
        ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                path(QStringLiteral("KRT-M_language.csv"))));
        window_ = makeWindow();
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        waitForWholeRead();
    }

    TForm1& window() { return *window_; }

    // The log's messages without date and time.
    QStringList messages()
    {
        QStringList out;
        for (const QString& line : window_->logPane().Lines())
            out << line.section(u' ', 2);
        return out;
    }
    int countOf(const QString& prefix) { return messages().filter(QRegularExpression(u'^' + prefix)).size(); }
    QString lastSent()
    {
        const QStringList sent = messages().filter(QStringLiteral("Baud TXD:"));
        return sent.isEmpty() ? QString() : sent.last().section(u':', 1);
    }

    // Until the reply to the last entry of table 17 (the emulator has 5 points).
    void waitForWholeRead()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return messages().filter(QStringLiteral("RXD 59 11 00 00 05")).size() > readsSeen_; },
                                    Patience))
            << messages().join(u'\n').toStdString();
        readsSeen_ = messages().filter(QStringLiteral("RXD 59 11 00 00 05")).size();
        ASSERT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    }

    // Waits until the emulator answered `replies` more frames.
    void waitForReplies(int before, int replies = 1)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(QStringLiteral("RXD ")) >= before + replies; }, Patience))
            << messages().join(u'\n').toStdString();
    }

    std::optional<sim::ControllerState> simState() const
    {
        std::ifstream in(statePath_);
        std::stringstream text;
        text << in.rdbuf();
        return sim::parseState(text.str());
    }

    // Runs a user action and waits until every frame it sent is answered, as a
    // user's next action comes long after the reply (two frames sent at once
    // would have their replies waiting together, which the link does not take).
    void answered(const std::function<void()>& action)
    {
        const int sent = countOf(QStringLiteral("COM1 \\d+Baud"));
        const int replies = countOf(QStringLiteral("RXD "));
        action();
        const int frames = countOf(QStringLiteral("COM1 \\d+Baud")) - sent;
        if (frames > 0)
            waitForReplies(replies, frames);
    }

    // Types into an entry the way a user does: click into it (leaving the entry
    // that had the focus), type, press Tab.
    void typeInto(widgets::NumEdit* edit, const QString& keys)
    {
        // A click into the entry that has the focus only places the caret: step out first.
        if (edit->hasFocus())
            answered([&] { QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier); });
        answered([&] { QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center()); });
        ASSERT_TRUE(edit->hasFocus());
        QTest::keyClicks(edit, keys);
        answered([&] { QTest::keyClick(edit, Qt::Key_Tab); });
    }

    // Moves a list one item down or up with the arrow keys and commits it with
    // Enter, as a user does; the step alone sends nothing.
    void step(QComboBox* list, Qt::Key key)
    {
        answered([&] { list->setFocus(Qt::TabFocusReason); });
        ASSERT_TRUE(list->hasFocus());
        const int sent = countOf(QStringLiteral("COM1 \\d+Baud"));
        QTest::keyClick(list, key);
        EXPECT_EQ(countOf(QStringLiteral("COM1 \\d+Baud")), sent) << "sent at the step";
        answered([&] { QTest::keyClick(list, Qt::Key_Return); });
    }

    int sentCount() { return countOf(QStringLiteral("COM1 \\d+Baud")); }

    std::filesystem::path simPorts_;
    std::string statePath_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<TForm1> window_;
    int readsSeen_ = 0;
};

struct EntryCase {
    const char* name;
    widgets::NumEdit* TForm1::*entry;
    const char* keys;
    const char* frame; // as logged after "TXD:"; nullptr: nothing is sent
    int parameter;
    int stored;       // what the emulator keeps, as 16 bits
};

// The window tests run in a German locale: "," is the decimal separator.
const EntryCase entryCases[] = {
    {"delay 12,9 sends 12", &TForm1::NumEdit2, "12,9", "51 04 02 00 0C 0D ", 4, 12},
    {"delay 300", &TForm1::NumEdit2, "300", "51 04 02 01 2C 0D ", 4, 300},
    {"delay 300 again, unchanged: nothing", &TForm1::NumEdit2, "300", nullptr, 4, 300},
    {"offset -180", &TForm1::NumEdit5, "180-", "51 07 02 FF 4C 0D ", 7, 0xFF4C},
    {"end stop CCW", &TForm1::NumEdit6, "179", "51 09 02 00 B3 0D ", 9, 179},
    {"end stop CW", &TForm1::NumEdit7, "3", "51 08 02 00 03 0D ", 8, 3},
    {"tolerance", &TForm1::NumEdit9, "10", "51 0A 02 00 0A 0D ", 10, 10},
};

TEST_F(Editing, LeavingAnEntrySendsItsValueAndTheEmulatorKeepsIt)
{
    start();
    for (const EntryCase& c : entryCases) {
        SCOPED_TRACE(c.name);
        const int sent = sentCount();
        typeInto(window().*c.entry, QString::fromLatin1(c.keys));
        EXPECT_EQ(sentCount(), sent + (c.frame ? 1 : 0));
        if (c.frame) {
            EXPECT_EQ(lastSent(), QString::fromLatin1(c.frame));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { auto s = simState(); return s && s->parameters[c.parameter] == c.stored; },
                                    Patience));
    }
    EXPECT_TRUE(dialogs.errors.empty());
}

TEST_F(Editing, AnEntryOutsideItsRangeShowsTheBoundKeepsTheFocusAndSendsNothingUntilLeftAgain)
{
    start();
    const QString before = lastSent();
    widgets::NumEdit* delay = window().NumEdit2;
    typeInto(delay, QStringLiteral("6000"));
    EXPECT_EQ(delay->text(), QStringLiteral("5000"));
    EXPECT_TRUE(delay->hasFocus());
    EXPECT_EQ(lastSent(), before);
    answered([&] { QTest::keyClick(delay, Qt::Key_Tab); });
    EXPECT_EQ(lastSent(), QStringLiteral("51 04 02 13 88 0D "));
}

TEST_F(Editing, ARunningReadLeavesTheTextBeingTypedAndABoundJustShown)
{
    start();
    widgets::NumEdit* delay = window().NumEdit2;
    answered([&] { QTest::mouseClick(delay, Qt::LeftButton, {}, delay->rect().center()); });
    ASSERT_TRUE(delay->hasFocus());
    delay->selectAll();
    QTest::keyClicks(delay, QStringLiteral("77"));
    window().Button2Click(); // a read runs while the user is still in the entry
    waitForWholeRead();
    EXPECT_EQ(delay->text(), QStringLiteral("77"));
    EXPECT_TRUE(delay->hasFocus());
    answered([&] { QTest::keyClick(delay, Qt::Key_Tab); });
    EXPECT_EQ(lastSent(), QStringLiteral("51 04 02 00 4D 0D "));

    // A value outside the range is pulled back to the bound; a read does not undo that either.
    typeInto(delay, QStringLiteral("6000"));
    ASSERT_EQ(delay->text(), QStringLiteral("5000"));
    window().Button2Click();
    waitForWholeRead();
    EXPECT_EQ(delay->text(), QStringLiteral("5000"));
    answered([&] { QTest::keyClick(delay, Qt::Key_Tab); });
    EXPECT_EQ(lastSent(), QStringLiteral("51 04 02 13 88 0D "));
    // The entries left alone show what the controller holds.
    EXPECT_EQ(window().NumEdit9->text(), QString::number(simState()->parameters[10]));

    // Typing the very value shown is typing too: the factory value that a
    // running "Default" reads back does not replace it; so is one key that
    // leaves the text as it was.
    const struct {
        const char* typed;
        const char* sent;
    } sameAgain[] = {{"1234", "51 04 02 04 D2 0D "}, {"7", "51 04 02 00 07 0D "}};
    for (const auto& c : sameAgain) {
        SCOPED_TRACE(c.typed);
        const QString typed = QString::fromLatin1(c.typed);
        typeInto(delay, typed);
        ASSERT_FALSE(delay->hasFocus());
        window().Button3Click();
        QTest::mouseClick(delay, Qt::LeftButton, {}, delay->rect().center());
        ASSERT_TRUE(delay->hasFocus());
        delay->selectAll();
        QTest::keyClicks(delay, typed);
        waitForWholeRead();
        EXPECT_EQ(simState()->parameters[4], 300);
        EXPECT_EQ(delay->text(), typed);
        answered([&] { QTest::keyClick(delay, Qt::Key_Tab); });
        EXPECT_EQ(lastSent(), QString::fromLatin1(c.sent));
    }
}

TEST_F(Editing, ListsSendTheirChoiceAndTheSpeedFunctionShowsItsLists)
{
    start();
    // Factory: protocol GS232B, speed function Yaesu/Kenpro, low speed "2", high speed "4", angle 20.
    struct {
        QComboBox* list;
        Qt::Key key;
        const char* frame;
    } const choices[] = {
        {window().ComboBox3, Qt::Key_Up, "51 00 01 00 00 0D "},   // GS232A, mode-1 write
        {window().ComboBox3, Qt::Key_Down, "51 00 01 00 01 0D "}, // GS232B
        {window().ComboBox5, Qt::Key_Down, "51 03 02 00 02 0D "}, // low speed "3"
        {window().ComboBox7, Qt::Key_Up, "51 05 02 00 02 0D "},   // high speed "3"
        {window().ComboBox8, Qt::Key_Down, "51 06 02 00 03 0D "}, // angle 30
        {window().ComboBox4, Qt::Key_Down, "51 02 02 00 02 0D "}, // Create
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.frame);
        step(c.list, c.key);
        // Also after the acknowledgement, which is handled by now: it sends nothing further.
        EXPECT_EQ(lastSent(), QString::fromLatin1(c.frame));
    }
    // "Create" shows only the speed angle.
    EXPECT_FALSE(window().ComboBox5->isVisible());
    EXPECT_FALSE(window().ComboBox7->isVisible());
    EXPECT_TRUE(window().ComboBox8->isVisible());
    EXPECT_FALSE(window().Timer1.Running()) << "stopped by the acknowledgement";
    const auto state = simState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->parameters[0], 1);
    EXPECT_EQ(state->parameters[2], 2);
    EXPECT_EQ(state->parameters[3], 2);
    EXPECT_EQ(state->parameters[5], 2);
    EXPECT_EQ(state->parameters[6], 3);
    EXPECT_TRUE(dialogs.errors.empty());
}

// Tab through the whole window, twice over: every entry and list is entered
// and left, and none of them changed, so nothing goes to the controller.
TEST_F(Editing, PassingThroughTheFormWithTabSendsNothing)
{
    start();
    window().Memo1->setFocus(Qt::TabFocusReason);
    const int sent = sentCount();
    QStringList visited;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QTest::qWait(200); // a write would be logged at once; its reply could follow
    EXPECT_EQ(sentCount(), sent) << messages().join(u'\n').toStdString();
    for (const char* control : {"NumEdit2", "NumEdit5", "NumEdit6", "NumEdit7", "NumEdit9", "ComboBox3", "ComboBox6",
                                "ComboBox4", "ComboBox8"})
        EXPECT_TRUE(visited.contains(QString::fromLatin1(control))) << control;
}

// Arrowing through a closed list only shows its items; the choice goes out
// once, when it is committed, and not at all when the user comes back to the
// item the list had.
TEST_F(Editing, AClosedListSendsOnlyTheChoiceCommitted)
{
    start();
    struct {
        QComboBox* list;
        std::vector<Qt::Key> steps;
        Qt::Key commit;
        const char* frame; // nullptr: nothing
    } const cases[] = {
        {window().ComboBox5, {Qt::Key_Down, Qt::Key_Down}, Qt::Key_Return, "51 03 02 00 03 0D "}, // "2" to "4"
        {window().ComboBox8, {Qt::Key_Down, Qt::Key_Up}, Qt::Key_Tab, nullptr},                   // back at 20
        {window().ComboBox3, {Qt::Key_Up}, Qt::Key_Tab, "51 00 01 00 00 0D "},                    // GS232A, left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list->objectName().toStdString());
        answered([&] { c.list->setFocus(Qt::TabFocusReason); });
        const int sent = sentCount();
        for (Qt::Key key : c.steps)
            QTest::keyClick(c.list, key);
        EXPECT_EQ(sentCount(), sent);
        answered([&] { QTest::keyClick(c.list, c.commit); });
        EXPECT_EQ(sentCount(), sent + (c.frame ? 1 : 0));
        if (c.frame) {
            EXPECT_EQ(lastSent(), QString::fromLatin1(c.frame));
        }
    }
    EXPECT_TRUE(dialogs.errors.empty());
}

class HostBaud : public Editing, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(HostBaud, ChoosingTheOtherRateMovesControllerAndToolAndReadsAgain)
{
    const auto [from, to] = GetParam();
    start(from);
    step(window().ComboBox6, to == 4800 ? Qt::Key_Up : Qt::Key_Down);
    EXPECT_EQ(messages().filter(QStringLiteral("Change to ")).last(), QStringLiteral("Change to %1").arg(to));
    waitForWholeRead();
    EXPECT_EQ(window().SerialPort.Baud(), to);
    EXPECT_EQ(window().Label4->text(), QString::number(to));
    EXPECT_EQ(window().ComboBox6->currentText(), QString::number(to));
    EXPECT_TRUE(window().GroupBox4->isVisible());
    const auto state = simState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->hostBaud(), to);
}

INSTANTIATE_TEST_SUITE_P(BothWays, HostBaud, ::testing::Values(std::pair{9600, 4800}, std::pair{4800, 9600}),
                         [](const auto& info) {
                             return "From" + std::to_string(info.param.first) + "To" + std::to_string(info.param.second);
                         });

TEST_F(Editing, DefaultRestoresTheFactorySettingsAndShowsThem)
{
    start(4800);
    step(window().ComboBox3, Qt::Key_Down); // DCU1
    typeInto(window().NumEdit2, QStringLiteral("1234"));
    ASSERT_TRUE(QTest::qWaitFor([&] { auto s = simState(); return s && s->parameters[4] == 1234 && s->parameters[0] == 2; },
                                Patience));

    // Straight from an entry left unchanged: nothing is written for it.
    ASSERT_TRUE(window().NumEdit5->hasFocus());
    QTest::mouseClick(window().Button3, Qt::LeftButton);
    EXPECT_EQ(window().ComboBox6->currentText(), QStringLiteral("9600"));
    waitForWholeRead();
    EXPECT_EQ(window().NumEdit2->text(), QStringLiteral("300"));
    EXPECT_EQ(window().ComboBox3->currentText(), QStringLiteral("GS232B"));
    EXPECT_EQ(window().Label4->text(), QStringLiteral("9600"));
    for (QGroupBox* group : {window().GroupBox2, window().GroupBox4, window().GroupBox5, window().GroupBox7})
        EXPECT_TRUE(group->isVisible());
    const QStringList sent = messages().filter(QStringLiteral("TXD:"));
    EXPECT_TRUE(sent.contains(QStringLiteral("COM1 4800Baud TXD:51 01 03 25 80 0D ")));
    EXPECT_TRUE(sent.contains(QStringLiteral("COM1 9600Baud TXD:49 01 0D ")));
    EXPECT_TRUE(sent.filter(QStringLiteral("TXD:51 07 02 ")).isEmpty()) << "the offset, left as it was";
    const auto state = simState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->parameters[4], 300);
    EXPECT_EQ(state->hostBaud(), 9600);
    EXPECT_TRUE(dialogs.errors.empty());
}

} // namespace
} // namespace krt::app::test
