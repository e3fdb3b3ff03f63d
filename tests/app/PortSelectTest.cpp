// The port selection dialog over pseudo-terminals linked as COM1, COM3, COM12
// and COM51 in the test's ports folder (the other numbers up to 32 point
// nowhere), with a USB adapter under a temporary device root that no number
// reaches. The modal dialog is driven from inside its own loop with QTest.

#include "AppTestSupport.h"

#include "app/TComSelectForm.h"
#include "fixtures/PtyPair.h"
#include "serial/SerialPort.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace krt::app::test {
namespace {

using krt::test::PtyPair;

// Acts on a modal window of type W once it shows, from inside its loop. A
// window the action leaves open is failed and closed.
template <class W>
class WhenModalShows {
public:
    // Starts a 5 ms poll as soon as the object is built, so it must be created before the call
    // that opens the modal window; the timer only fires while an event loop runs, which here is
    // the modal window's own loop. The lambda captures this, so the object must outlive that call.
    explicit WhenModalShows(std::function<void(W&)> act) : act_(std::move(act))
    {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            // activeModalWidget gives the topmost modal window, and qobject_cast lets through only
            // type W. Two watchers of different types can therefore poll at once, for example one
            // for the port dialog and one for a message box it opens, and each acts only on its
            // own window.
            auto* modal = qobject_cast<W*>(QApplication::activeModalWidget());
            if (modal == nullptr)
                return;
            // The poll stops before acting, so the action runs once even when it opens a nested
            // modal box whose loop keeps delivering timer events.
            poll_.stop();
            // Set before acting, so shown() still reports the window when a failed ASSERT inside
            // the action returns early.
            shown_ = true;
            act_(*modal);
            // A 10 s watchdog tied to the modal as its context, so it is dropped if the window is
            // destroyed first. The QPointer check skips a window already gone. Rejecting an open
            // window lets the blocked call return, so a stuck test fails instead of hanging.
            QTimer::singleShot(10'000, modal, [modal = QPointer<W>(modal)] {
                if (modal && modal->isVisible()) {
                    ADD_FAILURE() << "the " << modal->metaObject()->className() << " stayed open";
                    modal->reject();
                }
            });
        });
        poll_.start();
    }
    // True once a window of type W has become the active modal one; the tests check this after the
    // blocking call returns.
    [[nodiscard]] bool shown() const { return shown_; }

private:
    // The test's action, run once with the modal window found by the poll.
    std::function<void(W&)> act_;
    // Polls for the modal window, inside its loop, until it appears.
    QTimer poll_;
    // Set when the modal window is found, before the action runs.
    bool shown_ = false;
};

using WhenDialogShows = WhenModalShows<TComSelectForm>;

// "COM1 COM3 COM12"
std::string Entries(const QComboBox* combo)
{
    // Joins the items in list order with single spaces. An empty combo box gives an empty string.
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i)
        entries << combo->itemText(i);
    return entries.join(QLatin1Char(' ')).toStdString();
}

// Each adapter without a COM number gets a button with this object name, so the list's length is
// the number of adapters the tests count as offered.
QList<QPushButton*> AssignButtons(const TComSelectForm& form)
{
    return form.AdaptersArea->findChildren<QPushButton*>(QStringLiteral("AssignBtn"));
}

// Fixture: pseudo-terminals linked as COM1, COM3, COM12 and COM51 in the ports folder, a device
// root with by-id links, and one adapter whose pseudo-terminal lives in a folder of its own that
// no COM number reaches.
class PortSelect : public AppTest {
protected:
    void SetUp() override
    {
        // The base setup runs first, since path() below builds on the folder it provides.
        AppTest::SetUp();
        // All four pseudo-terminals share this ports folder; the tests look them up by COM number
        // through pty().
        const std::string ports = path(QStringLiteral("ports")).toStdString();
        for (int n : {1, 3, 12, 51})
            ptys_.push_back(std::make_unique<PtyPair>(n, ports));
        // The by-id tree must exist before link() places entries in it.
        ASSERT_TRUE(QDir(path(QString())).mkpath(QStringLiteral("dev/serial/by-id")));
        ASSERT_TRUE(QDir(path(QString())).mkdir(QStringLiteral("elsewhere")));
        // Created as number 1 but in "elsewhere", so its entry cannot collide with the real COM1
        // in the ports folder.
        adapter_ = std::make_unique<PtyPair>(1, path(QStringLiteral("elsewhere")).toStdString());
        // COM12's device also gets a by-id link, so its entry shows a by-id line while still
        // having a number.
        link(pty(12).slavePath(), "dev/serial/by-id/usb-KRT_Zara_A1-if00-port0");
        // The adapter is reachable both as ttyUSB0 and through a by-id link, but through no COM
        // entry.
        link(adapter_->slavePath(), "dev/ttyUSB0");
        link(adapter_->slavePath(), "dev/serial/by-id/usb-FTDI_FT232R_X9-if00-port0");
        // The ports folder comes first, then the device root; portsDir is the first of these and
        // appears in the refusal message below.
        places_ = {ports, path(QStringLiteral("dev")).toStdString()};
    }
    void TearDown() override
    {
        // The pseudo-terminals are released before the base class tears down.
        adapter_.reset();
        ptys_.clear();
        AppTest::TearDown();
    }

    // Creates a symbolic link at name, a path relative to the test folder, pointing at target.
    void link(const std::string& target, const char* name)
    {
        ASSERT_TRUE(QFile::link(QString::fromStdString(target), path(QString::fromLatin1(name))));
    }
    // Finds a fixture pseudo-terminal by its COM number. Only 1, 3, 12 and 51 exist; any other
    // number, such as 2, throws.
    [[nodiscard]] PtyPair& pty(int comNumber)
    {
        for (const auto& p : ptys_)
            if (p->comNumber() == comNumber)
                return *p;
        throw std::logic_error("no such pty");
    }
    // Full path of an entry in the test's by-id folder, the form the tooltips and link targets are
    // expected to take.
    [[nodiscard]] QString byId(const char* name) const
    {
        return path(QStringLiteral("dev/serial/by-id/")) + QString::fromLatin1(name);
    }

    // The ports folder and device root handed to the dialog and to the window's services.
    serial::PortPlaces places_;
    // The adapter without a COM number; tests hold it by lock or read the identify from it.
    std::unique_ptr<PtyPair> adapter_;

private:
    // One entry per COM number created in SetUp; cleared in TearDown.
    std::vector<std::unique_ptr<PtyPair>> ptys_;
};

// Checks that the original controls keep their place and size, and that every new control lies
// below them.
TEST_F(PortSelect, KeepsTheClassicLayoutAndGrowsBelowIt)
{
    TComSelectForm form(nullptr, places_);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Select Port"));
    // Fixed 220 wide, with the height taken from the form's own ClientHeight, which is larger than
    // the classic height.
    EXPECT_EQ(form.size(), QSize(220, TComSelectForm::ClientHeight));
    // Equal minimum and maximum sizes mean the user cannot resize the form.
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "fixed size";
    EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form.font().pointSize(), 8);
    EXPECT_EQ(form.font().stretch(), QFont::SemiCondensed);

    // Captions and rectangles of the six original controls. The combo box caption is its current
    // text, COM1, the first port that opens.
    const struct {
        QWidget* control;
        QString caption;
        QRect geometry; // labels: only the position counts
    } classic[] = {
        {form.Bevel1, QString(), {8, 8, 201, 42}},
        {form.Label1, QStringLiteral("The configured serial port is not valid."), {18, 14, 0, 0}},
        {form.Label2, QStringLiteral("Please choose another port."), {18, 30, 0, 0}},
        {form.PortsComboBox, QStringLiteral("COM1"), {8, 64, 201, 21}},
        {form.OkBtn, QStringLiteral("OK"), {8, 95, 85, 27}},
        {form.AbortBtn, QStringLiteral("Cancel"), {124, 95, 85, 27}},
    };
    for (const auto& c : classic) {
        SCOPED_TRACE(c.control->objectName().toStdString());
        EXPECT_EQ(Caption(c.control), c.caption);
        // Labels are sized to their text, so for them only the top-left corner is compared.
        if (qobject_cast<QLabel*>(c.control) != nullptr)
            EXPECT_EQ(c.control->pos(), c.geometry.topLeft());
        else
            EXPECT_EQ(c.control->geometry(), c.geometry);
    }
    EXPECT_FALSE(form.PortsComboBox->isEditable());
    EXPECT_TRUE(form.OkBtn->isDefault());
    EXPECT_EQ(form.KeepCheckBox->text(), QStringLiteral("&Keep as my port"));
    EXPECT_FALSE(form.KeepCheckBox->isChecked()) << "the choice is kept only when asked";
    // Every added control must start at or below ClassicClientHeight and end within the form, so
    // the classic block above stays untouched.
    for (const QWidget* added : {static_cast<QWidget*>(form.KeepCheckBox), static_cast<QWidget*>(form.DeviceLabel),
                                 static_cast<QWidget*>(form.ByIdLabel),
                                 static_cast<QWidget*>(form.StateLabel), static_cast<QWidget*>(form.AdaptersLabel),
                                 static_cast<QWidget*>(form.AdaptersArea)}) {
        EXPECT_GE(added->y(), TComSelectForm::ClassicClientHeight) << added->objectName().toStdString();
        EXPECT_LE(added->geometry().bottom(), form.height()) << added->objectName().toStdString();
    }

    // Focus starts on OK; Tab runs OK, Cancel, the list, the keep box, then the adapters' buttons.
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // The first name is the initial focus, and four Tab presses follow, giving five names in all.
    QStringList order{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    // Only the first adapter button is reached, since there is one adapter here.
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(), "OkBtn AbortBtn PortsComboBox KeepCheckBox AssignBtn");
}

TEST_F(PortSelect, ListsPortsOneThreeAndTwelveSayingWhatEachIsAndWhyItMightNotOpen)
{
    // COM3 is held by another open with its lock.
    const int holder = ::open(pty(3).slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The descriptor is opened non-blocking, so opening the pseudo-terminal does not wait.
    ASSERT_GE(holder, 0);
    // An exclusive, non-blocking flock must succeed, or COM3 would not count as held.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    // The form reads each port's state while it is built, so the lock is released only afterwards.
    TComSelectForm form(nullptr, places_);
    ::close(holder);
    // The listed numbers appear in ascending order: 1, 3, 12.
    ASSERT_EQ(Entries(form.PortsComboBox), "COM1 COM3 COM12") << "COM51 is never offered";
    // COM1 is free here, so the first entry is selected.
    EXPECT_EQ(form.PortsComboBox->currentIndex(), 0);

    const struct {
        int index;
        QString device;
        QString byIdLine;
        QString state;
    } shown[] = {
        {0, QString::fromStdString(pty(1).slavePath()), QString(), QStringLiteral("Free")},
        {1, QString::fromStdString(pty(3).slavePath()), QString(), QStringLiteral("In use by another program")},
        {2, QString::fromStdString(pty(12).slavePath()), QStringLiteral("by-id: usb-KRT_Zara_A1-if00-port0"),
         QStringLiteral("Free")},
    };
    // Selecting each row updates the three labels. The by-id tooltip is empty where the device has
    // no by-id link, as for COM1 and COM3.
    for (const auto& s : shown) {
        SCOPED_TRACE(s.index);
        form.PortsComboBox->setCurrentIndex(s.index);
        EXPECT_EQ(form.DeviceLabel->toolTip(), QStringLiteral("Device: ") + s.device);
        EXPECT_EQ(form.ByIdLabel->toolTip(), s.byIdLine);
        EXPECT_EQ(form.StateLabel->text(), s.state);
    }

    // COM12 has a by-id link but already has a number, so only the numberless adapter gets a
    // button.
    const auto buttons = AssignButtons(form);
    ASSERT_EQ(buttons.size(), 1);
    // The tooltip names the adapter by its by-id path rather than by ttyUSB0.
    EXPECT_TRUE(buttons[0]->toolTip().contains(byId("usb-FTDI_FT232R_X9-if00-port0"))) << buttons[0]->toolTip().toStdString();
}

TEST_F(PortSelect, OkGivesTheSelectedNumberAndEveryOtherWayOutGivesNone)
{
    const struct {
        const char* name;
        std::function<void(TComSelectForm&)> act;
        std::optional<int> chosen;
    } cases[] = {
        {"OK on the preselected entry", [](TComSelectForm& f) { QTest::mouseClick(f.OkBtn, Qt::LeftButton); }, 1},
        {"two entries down, then Enter",
         [](TComSelectForm& f) {
             // Two Down presses from COM1 go through COM3 to COM12; Return then accepts the
             // dialog, since OK is its default button.
             f.PortsComboBox->setFocus();
             QTest::keyClick(f.PortsComboBox, Qt::Key_Down);
             QTest::keyClick(f.PortsComboBox, Qt::Key_Down);
             QTest::keyClick(f.PortsComboBox, Qt::Key_Return);
         },
         12},
        {"Cancel", [](TComSelectForm& f) { QTest::mouseClick(f.AbortBtn, Qt::LeftButton); }, std::nullopt},
        {"close box", [](TComSelectForm& f) { f.close(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before ChoosePort, so its poll runs inside the dialog's modal loop.
        const WhenDialogShows driver(c.act);
        EXPECT_EQ(ChoosePort(nullptr, places_), c.chosen);
        EXPECT_TRUE(driver.shown());
    }
}

// A port that cannot be opened is listed with the reason but not offered
// first: the first entry that can be opened is selected.
TEST_F(PortSelect, TheFirstPortThatCanBeOpenedIsSelected)
{
    // A blocking open this time; the lock is kept for the lifetime of the first form in the inner
    // block.
    const int holder = ::open(pty(1).slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    {
        TComSelectForm form(nullptr, places_);
        // A locked port is still listed.
        EXPECT_EQ(Entries(form.PortsComboBox), "COM1 COM3 COM12");
        // COM1 is locked, so the first entry that opens, COM3, is selected.
        EXPECT_EQ(form.PortsComboBox->currentText(), QStringLiteral("COM3"));
    }
    ::close(holder);
    // With the lock released, a new form selects COM1 again.
    TComSelectForm form(nullptr, places_);
    EXPECT_EQ(form.PortsComboBox->currentText(), QStringLiteral("COM1"));
}

TEST_F(PortSelect, OkOnAnEmptyListGivesNone)
{
    // This folder is never created, so no port is found.
    const std::string empty = path(QStringLiteral("no-ports")).toStdString();
    const WhenDialogShows driver([](TComSelectForm& f) {
        // Checked inside the dialog's loop, before OK is pressed on the empty list.
        EXPECT_EQ(f.PortsComboBox->count(), 0);
        QTest::mouseClick(f.OkBtn, Qt::LeftButton);
    });
    // Returns nullopt because no entry is selected, even though OK was pressed.
    EXPECT_EQ(ChoosePort(nullptr, {empty, path(QStringLiteral("elsewhere")).toStdString()}), std::nullopt);
    EXPECT_TRUE(driver.shown());
}

TEST_F(PortSelect, AssignLinksTheAdapterAsTheFirstFreeNumberAndSelectsIt)
{
    // Removes the dangling COM2 entry, so COM2 becomes the lowest free number.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("ports/COM2"))));
    const WhenDialogShows driver([&](TComSelectForm& f) {
        const auto buttons = AssignButtons(f);
        ASSERT_EQ(buttons.size(), 1);
        // Assigning happens inside the open dialog; the list, selection, labels and buttons are
        // checked right after.
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        // The new entry takes its numeric place between COM1 and COM3.
        EXPECT_EQ(Entries(f.PortsComboBox), "COM1 COM2 COM3 COM12");
        EXPECT_EQ(f.PortsComboBox->currentText(), QStringLiteral("COM2"));
        EXPECT_EQ(f.DeviceLabel->toolTip(), QStringLiteral("Device: ") + QString::fromStdString(adapter_->slavePath()));
        EXPECT_EQ(f.ByIdLabel->toolTip(), QStringLiteral("by-id: usb-FTDI_FT232R_X9-if00-port0"));
        // Once the adapter has a number, its assign button is gone.
        EXPECT_TRUE(AssignButtons(f).isEmpty());
        QTest::mouseClick(f.OkBtn, Qt::LeftButton);
    });
    // OK returns the number just assigned.
    EXPECT_EQ(ChoosePort(nullptr, places_), 2);
    EXPECT_TRUE(driver.shown());
    // The new entry points at the by-id path, not at ttyUSB0.
    EXPECT_EQ(QFile::symLinkTarget(path(QStringLiteral("ports/COM2"))), byId("usb-FTDI_FT232R_X9-if00-port0"));
}

// The main window's port list offers COM1 to COM32; a number above them could
// be used once but never picked or kept there.
TEST_F(PortSelect, AssignRefusesWhenEveryNumberTheWindowOffersIsTaken)
{
    // COM2 is kept here, so with the fixture's other numbers up to 32 every number is taken.
    std::string refusal;
    // Both watchers poll at once; the type filter routes the refusal box to this one and the
    // dialog to the next.
    const WhenModalShows<QMessageBox> answer([&](QMessageBox& box) {
        refusal = box.text().toStdString();
        box.accept();
    });
    const WhenDialogShows driver([&](TComSelectForm& f) {
        const auto buttons = AssignButtons(f);
        ASSERT_EQ(buttons.size(), 1);
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        // The refusal leaves the list as it was.
        EXPECT_EQ(Entries(f.PortsComboBox), "COM1 COM3 COM12") << "no number given";
        EXPECT_EQ(AssignButtons(f).size(), 1) << "the adapter is still offered";
        QTest::mouseClick(f.AbortBtn, Qt::LeftButton);
    });
    // Cancel, after the refusal, gives no number.
    EXPECT_EQ(ChoosePort(nullptr, places_), std::nullopt);
    EXPECT_TRUE(driver.shown());
    EXPECT_TRUE(answer.shown());
    // The message names the ports folder from places_ and the range COM1 to COM32.
    EXPECT_EQ(refusal, "No free port number: COM1 to COM32 are all taken in " + places_.portsDir +
                           ".\nRemove a COM entry there that you no longer use, then assign again.");
    // No entry is created above 32.
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("ports/COM33"))).isSymLink());
}

// Keeping is offered for the numbers the main window's list shows (it shows the
// stored port); the box starts unticked every time.
TEST_F(PortSelect, KeepIsOfferedForTheNumbersTheWindowsListShows)
{
    // COM40 is created in the ports folder only for this test and removed when the test ends.
    const PtyPair com40(40, places_.portsDir);
    TComSelectForm form(nullptr, places_);
    ASSERT_EQ(Entries(form.PortsComboBox), "COM1 COM3 COM12 COM40");
    // For each row: the list index, whether the box gets ticked, whether it must be enabled, and
    // what KeepChosenPort must return.
    const struct {
        int index;
        bool ticked;
        bool offered;
        bool kept;
    } cases[] = {
        {0, false, true, false}, {0, true, true, true}, {2, true, true, true}, {3, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(form.PortsComboBox->itemText(c.index).toStdString() + (c.ticked ? " ticked" : ""));
        form.PortsComboBox->setCurrentIndex(c.index);
        form.KeepCheckBox->setChecked(c.ticked);
        EXPECT_EQ(form.KeepCheckBox->isEnabled(), c.offered);
        EXPECT_EQ(form.KeepChosenPort(), c.kept);
    }
}

// With no number set, opening asks the chooser. A cancelled choice throws ErrNoPortChosen and
// leaves the port closed with number 0.
TEST_F(PortSelect, SerialPortWithoutANumberOpensThePortChosenOrFailsWithNoPortChosen)
{
    const struct {
        const char* name;
        std::function<void(TComSelectForm&)> act;
        int comNumber; // 0: cancelled
    } cases[] = {
        {"COM12 chosen",
         [](TComSelectForm& f) {
             f.PortsComboBox->setCurrentIndex(2);
             QTest::mouseClick(f.OkBtn, Qt::LeftButton);
         },
         12},
        {"cancelled", [](TComSelectForm& f) { QTest::mouseClick(f.AbortBtn, Qt::LeftButton); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serial::SerialPort port;
        // The chooser runs the same modal dialog, so the driver below acts on it.
        port.SetPortChooser([this] { return ChoosePort(nullptr, places_); });
        const WhenDialogShows driver(c.act);
        // Stays 0 when SetOpen does not throw.
        int code = 0;
        try {
            port.SetOpen(true);
        } catch (const serial::SerialError& e) {
            code = e.code();
        }
        EXPECT_TRUE(driver.shown());
        EXPECT_EQ(code, c.comNumber != 0 ? 0 : serial::ErrNoPortChosen);
        EXPECT_EQ(port.Open(), c.comNumber != 0);
        EXPECT_EQ(port.ComNumber(), c.comNumber);
        if (c.comNumber != 0) {
            // The byte written must arrive at COM12's pseudo-terminal, proving that the port
            // opened is the one chosen.
            port.WriteByte(0x51);
            EXPECT_EQ(pty(c.comNumber).read(1), std::vector<std::uint8_t>{0x51});
        }
    }
}

TEST_F(PortSelect, TheWindowAsksAtStartUpForPortZeroAndUsesTheChoiceWithoutStoringIt)
{
    // The first line holds the stored port number, here 0; the file's contents must come out
    // unchanged.
    writeFile(QStringLiteral("KRT-M.ini"), "0\r\nEN\r\n50\r\n50\r\n");
    const WhenDialogShows driver([](TComSelectForm& f) {
        f.PortsComboBox->setCurrentIndex(1); // COM3
        QTest::mouseClick(f.OkBtn, Qt::LeftButton);
    });
    // The window asks for a port while it is built, so the driver must already be polling.
    const auto window = makeWindow();
    EXPECT_TRUE(driver.shown());
    EXPECT_EQ(window->SerialPort.ComNumber(), 3);
    EXPECT_TRUE(window->SerialPort.Open());
    // After the choice the window sends its identify to COM3.
    EXPECT_EQ(pty(3).read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D})) << "the identify goes to COM3";
    EXPECT_EQ(readFile(QStringLiteral("KRT-M.ini")), QByteArray("0\r\nEN\r\n50\r\n50\r\n"));
}

// COM3 chosen in Select Port, kept or not: what the settings file stores and the port list shows.
struct KeepCase {
    // Whether the Keep box is clicked before OK.
    bool keep;
    // Expected first line of the settings file afterwards.
    const char* stored;
    // Expected text of the main window's port list.
    const char* shown;
};
// Not kept: 0 is stored and shown. Kept: 3 is stored and shown.
constexpr KeepCase KeepCases[] = {
    {false, "0", "0"},
    {true, "3", "3"},
};

// The same start-up pick as above, once without and once with the Keep box.
TEST_F(PortSelect, TheWindowKeepsAPortChosenAtStartUpOnlyWhenAsked)
{
    for (const KeepCase& c : KeepCases) {
        SCOPED_TRACE(c.keep ? "kept" : "not kept");
        // Rewritten each round, since a kept choice changed the file.
        writeFile(QStringLiteral("KRT-M.ini"), "0\r\nEN\r\n50\r\n50\r\n");
        const WhenDialogShows driver([&](TComSelectForm& f) {
            f.PortsComboBox->setCurrentIndex(1); // COM3
            if (c.keep)
                QTest::mouseClick(f.KeepCheckBox, Qt::LeftButton);
            // Return on OK accepts, as a click does.
            QTest::keyClick(f.OkBtn, Qt::Key_Return);
        });
        const auto window = makeWindow();
        EXPECT_TRUE(driver.shown());
        EXPECT_EQ(window->SerialPort.ComNumber(), 3);
        EXPECT_EQ(pty(3).read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D}));
        EXPECT_EQ(window->ComboBox1->currentText(), QString::fromLatin1(c.shown));
        EXPECT_EQ(readFile(QStringLiteral("KRT-M.ini")), QByteArray(c.stored) + "\r\nEN\r\n50\r\n50\r\n");
        // The settings in memory match the file: atoi("0") is 0 and atoi("3") is 3.
        EXPECT_EQ(window->settings().comNumber, std::atoi(c.stored));
    }
}

// The port list's first entry is 0, so the port dialog is one pick away; its
// drop-down says what it does. Picked, it asks as typing 0 does, and keeping
// the choice stores it.
TEST_F(PortSelect, PickingTheFirstEntryOfThePortListAsksForAPort)
{
    // Starts on COM12, and the identify it sends is read off, so later reads see only new bytes.
    writeFile(QStringLiteral("KRT-M.ini"), "12\r\nEN\r\n50\r\n50\r\n");
    const auto window = makeWindow();
    ASSERT_EQ(pty(12).read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D}));
    window->show();
    QComboBox* const list = window->ComboBox1;
    // The first entry of the port list holds the text 0.
    ASSERT_EQ(list->itemText(0), QStringLiteral("0"));
    // The popup's delegate shows the first entry as ChoosePortItemText and leaves the other
    // entries, such as 3, as they are.
    const auto* delegate = qobject_cast<const QStyledItemDelegate*>(list->view()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    EXPECT_EQ(delegate->displayText(list->itemText(0), QLocale()), QString::fromUtf8(ChoosePortItemText));
    EXPECT_EQ(delegate->displayText(list->itemText(3), QLocale()), QStringLiteral("3"));

    for (const KeepCase& c : KeepCases) {
        SCOPED_TRACE(c.keep ? "kept" : "not kept");
        const WhenDialogShows driver([&](TComSelectForm& f) {
            f.PortsComboBox->setCurrentIndex(1); // COM3
            if (c.keep)
                QTest::mouseClick(f.KeepCheckBox, Qt::LeftButton);
            QTest::mouseClick(f.OkBtn, Qt::LeftButton);
        });
        // The popup must be on screen before its item geometry means anything.
        list->showPopup();
        QAbstractItemView* const popup = list->view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popup->window()));
        // The first row must be wide enough for the whole text.
        EXPECT_GE(popup->visualRect(popup->model()->index(0, 0)).width(),
                  popup->fontMetrics().horizontalAdvance(QString::fromUtf8(ChoosePortItemText)))
            << "the drop-down shows its first entry whole";
        // Its text with the item's margins, beside the scroll bar of the long
        // list, once the list has laid out its items in the popup.
        QCoreApplication::sendPostedEvents();
        // The viewport, beside any scroll bar, must fit the row's full size hint, margins
        // included.
        EXPECT_GE(popup->viewport()->width(), popup->sizeHintForIndex(popup->model()->index(0, 0)).width())
            << "the first entry is not elided; scroll bar shown: " << popup->verticalScrollBar()->isVisible();
        // Home selects the first entry and Return picks it, which opens Select Port; the driver
        // then chooses COM3.
        QTest::keyClick(popup, Qt::Key_Home);
        QTest::keyClick(popup, Qt::Key_Return);
        EXPECT_TRUE(driver.shown()) << "picking 0 asked for a port";
        EXPECT_EQ(window->SerialPort.ComNumber(), 3);
        EXPECT_TRUE(window->SerialPort.Open());
        EXPECT_EQ(pty(3).read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D})) << "the identify goes to COM3";
        EXPECT_EQ(list->currentText(), QString::fromLatin1(c.shown));
        // Only the first line is compared: "0\r\n" when not kept, "3\r\n" when kept.
        EXPECT_EQ(readFile(QStringLiteral("KRT-M.ini")).left(3), QByteArray(c.stored) + "\r\n");
        // Back to COM12 for the next round.
        list->setCurrentIndex(12);
        // Switching back makes the window identify on COM12; reading those bytes keeps the next
        // round's reads in step.
        ASSERT_EQ(pty(12).read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D}));
    }
}

// 0 in the port list asks for a port; when the port chosen there cannot be
// opened, the message names that port, not the 0 that asked for it.
TEST_F(PortSelect, APortChosenForZeroThatCannotBeOpenedIsNamedInTheMessage)
{
    // The stored COM2 leads nowhere: the port is closed when 0 is picked.
    writeFile(QStringLiteral("KRT-M.ini"), "2\r\nEN\r\n50\r\n50\r\n");
    // No pseudo-terminal exists for COM2, so the port stays closed.
    const auto window = makeWindow();
    ASSERT_FALSE(window->SerialPort.Open());
    // Another program holds COM3 by its lock.
    const int holder = ::open(pty(3).slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const WhenDialogShows driver([](TComSelectForm& f) {
        f.PortsComboBox->setCurrentIndex(1); // COM3
        QTest::mouseClick(f.OkBtn, Qt::LeftButton);
    });
    // Picking 0 runs the dialog inside this call, so the lock is released only after it returns.
    window->ComboBox1->setCurrentIndex(0);
    ::close(holder);
    EXPECT_TRUE(driver.shown());
    ASSERT_FALSE(dialogs.errors.empty());
    // The last error must begin with the chosen port's name and text 34 of the loaded texts, then
    // a line break, and must not name 0.
    EXPECT_EQ(dialogs.errors.back().rfind("Port COM3" + window->texts().Text(34) + "\n", 0), 0u)
        << dialogs.errors.back();
    // The failed open leaves the port closed.
    EXPECT_FALSE(window->SerialPort.Open());
}

// First start with a stored port that cannot serve (COM2 leads nowhere) and
// one adapter without a number: one box offers it; yes links it as the first
// free number, stores it and identifies the controller there; no leaves
// everything as it was and says why in the log, with no second box.
TEST_F(PortSelect, AtFirstStartOneBoxOffersTheOnlyAdapterWithoutANumber)
{
    // Expected wording, naming the adapter and the first free number.
    const std::string question =
        "A USB serial adapter (FTDI FT232R, serial X9) is plugged in but has no COM number. Use it as COM2?";
    // COM2 becomes both the number that leads nowhere and the first free number.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("ports/COM2"))));
    // With the texts, so that no box about a missing language file comes either.
    ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"), path(QStringLiteral("KRT-M_language.csv"))));
    // Runs once declining and once accepting; answerYes is the reply the test's dialog stubs give
    // to the question.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "accepted" : "declined");
        writeFile(QStringLiteral("KRT-M.ini"), "2\r\nEN\r\n50\r\n50\r\n");
        dialogs = {};
        dialogs.answerYes = yes;
        TForm1::Services services;
        services.portPlaces = places_;
        // The window scans the test's places instead of the default ones.
        auto window = makeWindow(std::move(services));
        // Exactly one question is asked.
        EXPECT_EQ(dialogs.questions, std::vector<std::string>{question});
        // The streamed message is only evaluated when the check fails, so front() is never taken
        // on an empty list.
        EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
        const QString entry = path(QStringLiteral("ports/COM2"));
        if (!yes) {
            EXPECT_FALSE(QFileInfo(entry).isSymLink());
            EXPECT_FALSE(window->SerialPort.Open());
            // Declined: the log explains that the stored COM2 is not present.
            EXPECT_FALSE(window->logPane().Lines().filter(QStringLiteral("COM2: Not present")).isEmpty())
                << window->logPane().Lines().join(u'\n').toStdString();
            continue;
        }
        // Accepted: COM2 links to the adapter's by-id path.
        EXPECT_EQ(QFileInfo(entry).symLinkTarget(), byId("usb-FTDI_FT232R_X9-if00-port0"));
        EXPECT_EQ(window->SerialPort.ComNumber(), 2);
        EXPECT_EQ(adapter_->read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D})) << "the identify goes to the adapter";
        EXPECT_EQ(window->ComboBox1->currentText(), QStringLiteral("2"));
        EXPECT_EQ(readFile(QStringLiteral("KRT-M.ini")).left(3), QByteArray("2\r\n"));
        // The next start finds the adapter as COM2 and asks nothing.
        window.reset();
        dialogs = {};
        // An immediately invoked lambda builds the services in place for the call.
        const auto again = makeWindow([this] {
            TForm1::Services s;
            s.portPlaces = places_;
            return s;
        }());
        EXPECT_TRUE(dialogs.questions.empty());
        // The second start opens the adapter through COM2 without asking.
        EXPECT_EQ(adapter_->read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D}));
    }
}

// The same question in the language of the settings, from the language file.
TEST_F(PortSelect, AtFirstStartTheBoxAboutTheAdapterSpeaksTheStoredLanguage)
{
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("ports/COM2"))));
    ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"), path(QStringLiteral("KRT-M_language.csv"))));
    // DE on the second line picks the German texts from the copied language file.
    writeFile(QStringLiteral("KRT-M.ini"), "2\r\nDE\r\n50\r\n50\r\n");
    TForm1::Services services;
    services.portPlaces = places_;
    const auto window = makeWindow(std::move(services));
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Ein USB-Seriell-Adapter (FTDI FT232R, serial X9) ist "
                                                          "eingesteckt, hat aber keine COM-Nummer. Als COM2 verwenden?"});
}

// First start with the stored COM2 leading nowhere and two adapters without a
// number: "Select Port" is the only box, with the first adapter that can be
// opened offered (its "Assign" has the focus) and "Keep" ticked. Enter gives
// it the number, Enter again opens it, and the window identifies the
// controller there and keeps the number.
TEST_F(PortSelect, AtFirstStartWithSeveralAdaptersSelectPortOffersTheFirstUsableOne)
{
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("ports/COM2"))));
    ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"), path(QStringLiteral("KRT-M_language.csv"))));
    ASSERT_TRUE(QDir(path(QString())).mkdir(QStringLiteral("elsewhere2")));
    // A second adapter without a number, with ttyUSB1 as its only link and no by-id entry.
    PtyPair second(1, path(QStringLiteral("elsewhere2")).toStdString());
    link(second.slavePath(), "dev/ttyUSB1");
    // Per case: the link target that Assign should offer, and the pseudo-terminal that should
    // receive the identify.
    const struct {
        const char* name;
        bool firstHeld; // another program holds the first adapter by its lock
        QString offered;
        PtyPair* device;
    } cases[] = {
        {"both free", false, byId("usb-FTDI_FT232R_X9-if00-port0"), adapter_.get()},
        {"the first held", true, path(QStringLiteral("dev/ttyUSB1")), &second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the COM2 entry made by the previous round; the first round has none, and the
        // result is ignored.
        QFile::remove(path(QStringLiteral("ports/COM2")));
        writeFile(QStringLiteral("KRT-M.ini"), "2\r\nEN\r\n50\r\n50\r\n");
        dialogs = {};
        int holder = -1;
        if (c.firstHeld) {
            // Holding the first adapter by its lock makes the second one the first usable adapter.
            holder = ::open(adapter_->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        QString focused;
        bool keepTicked = false;
        const WhenDialogShows driver([&](TComSelectForm& f) {
            ASSERT_EQ(AssignButtons(f).size(), 2);
            QWidget* const focus = f.focusWidget();
            ASSERT_NE(focus, nullptr);
            // Each assign button carries its link target in the linkTarget property; this
            // identifies the adapter that has the focus.
            focused = focus->property("linkTarget").toString();
            keepTicked = f.KeepCheckBox->isChecked();
            // Return on the focused Assign links the adapter as COM2 and selects it; the focus
            // then lies on OK for the second Return.
            QTest::keyClick(focus, Qt::Key_Return); // assigns
            ASSERT_EQ(f.ChosenPort(), std::optional<int>(2));
            QTest::keyClick(f.focusWidget(), Qt::Key_Return); // OK
        });
        TForm1::Services services;
        services.portPlaces = places_;
        const auto window = makeWindow(std::move(services));
        // Closed after the window has started, so the lock covered the dialog.
        if (holder >= 0)
            ::close(holder);
        EXPECT_TRUE(driver.shown());
        EXPECT_EQ(focused, c.offered);
        EXPECT_TRUE(keepTicked);
        EXPECT_TRUE(dialogs.questions.empty());
        EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
        // The by-id path when both adapters are free, ttyUSB1 when the first is held.
        EXPECT_EQ(QFileInfo(path(QStringLiteral("ports/COM2"))).symLinkTarget(), c.offered);
        EXPECT_EQ(window->SerialPort.ComNumber(), 2);
        // The identify must reach the chosen adapter.
        EXPECT_EQ(c.device->read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D})) << "the identify goes to it";
        EXPECT_EQ(readFile(QStringLiteral("KRT-M.ini")).left(3), QByteArray("2\r\n"));
    }
}

TEST_F(PortSelect, AServersAddressIsAddedAsANumberAndABadOneIsRefusedSayingWhy)
{
    // A free number is made for the network entry.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("ports/COM2"))));
    std::vector<std::string> refusals;
    // Adds a typed address through a fresh form, with watchers for the input box and any refusal,
    // and returns the selected entry and its state text.
    const auto add = [&](const QString& typed) {
        const WhenModalShows<QInputDialog> ask([&](QInputDialog& d) {
            d.setTextValue(typed);
            d.accept();
        });
        const WhenModalShows<QMessageBox> refused([&](QMessageBox& box) {
            refusals.push_back(box.text().toStdString());
            box.accept();
        });
        TComSelectForm form(nullptr, places_);
        // The watchers must exist before this click, since the input box opens modally inside it.
        QTest::mouseClick(form.AdaptersArea->findChild<QPushButton*>(QStringLiteral("AddNetworkBtn")), Qt::LeftButton);
        EXPECT_TRUE(ask.shown());
        return std::make_pair(form.PortsComboBox->currentText(), form.StateLabel->text());
    };
    const auto [chosen, state] = add(QStringLiteral("mast.example:7000"));
    EXPECT_EQ(state, QStringLiteral("On the network (RFC 2217)"));
    // Typed without a scheme, it is taken as an RFC 2217 server.
    EXPECT_EQ(std::filesystem::read_symlink((path(QStringLiteral("ports/")) + chosen).toStdString()).string(),
              "rfc2217://mast.example:7000");
    EXPECT_TRUE(refusals.empty()) << (refusals.empty() ? "" : refusals[0]);

    // An address without a port number is refused with a message, and nothing new is selected.
    const auto [unchanged, _] = add(QStringLiteral("rfc2217://mast.example"));
    EXPECT_NE(unchanged, chosen);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "rfc2217://mast.example is not a network port address (rfc2217://HOST:PORT or "
                           "tcp://HOST:PORT).");
}

} // namespace
} // namespace krt::app::test
