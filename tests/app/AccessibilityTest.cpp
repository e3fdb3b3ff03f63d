// What assistive technology and the keyboard get from the three windows:
// names of words for every control that takes the focus, in the current
// language; mnemonics that do not collide; Alt+letter that never types; and
// the status line that says each outcome in words.
#include "AppTestSupport.h"

#include "app/TComSelectForm.h"
#include "calibration/TForm2.h"
#include "fixtures/SimProcess.h"
#include "widgets/AccessTable.h"
#include "widgets/NumEdit.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>

#include <map>
#include <set>

namespace krt::app::test {
namespace {

constexpr int Patience = 20000;

class Accessibility : public AppTest {
protected:
    // The window in `language`, with the shipped language file and no controller.
    std::unique_ptr<TForm1> window(const char* language, TForm1::Services services = {})
    {
        if (!exists(QStringLiteral("KRT-M_language.csv"))) {
            EXPECT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                    path(QStringLiteral("KRT-M_language.csv"))));
        }
        writeFile(QStringLiteral("KRT-M.ini"), QByteArray("1\r\n") + language + "\r\n60\r\n70\r\n");
        return makeWindow(std::move(services));
    }
};

// What a screen reader says a control is: its accessible name; for a list,
// whose name on this platform is its value, the caption that labels it.
QString SpokenName(QWidget* control)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
    if (!iface)
        return {};
    const QString name = iface->text(QAccessible::Name);
    if (auto* combo = qobject_cast<QComboBox*>(control); combo && name == combo->currentText()) {
        for (const auto& [label, relation] : iface->relations(QAccessible::Label))
            if (qobject_cast<QLabel*>(label->object()))
                return label->text(QAccessible::Name);
        return {};
    }
    return name;
}

// What the control shows as its value: a name that is only this says nothing.
QString ShownValue(const QWidget* control)
{
    if (auto* combo = qobject_cast<const QComboBox*>(control))
        return combo->currentText();
    if (auto* edit = qobject_cast<const QLineEdit*>(control))
        return edit->text();
    if (auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    return {};
}

int Letters(const QString& text)
{
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](QChar c) { return c.isLetter(); }));
}

// Every control of `form` a user can reach with the keyboard, and its name.
// Hidden ones count too: the developer build shows them.
std::map<QWidget*, QString> FocusableNames(QWidget& form)
{
    std::map<QWidget*, QString> names;
    for (QWidget* w : form.findChildren<QWidget*>()) {
        if (w->window() != &form || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (qobject_cast<QComboBox*>(w->parentWidget())) // the typing line of a list is the list
            continue;
        names[w] = SpokenName(w);
    }
    return names;
}

void ExpectWordsNames(QWidget& form, bool distinct)
{
    const auto names = FocusableNames(form);
    ASSERT_FALSE(names.empty());
    std::map<QString, QString> owners;
    for (const auto& [control, name] : names) {
        SCOPED_TRACE(control->objectName().toStdString() + ": \"" + name.toStdString() + "\"");
        EXPECT_GE(Letters(name), 2) << "no name of words";
        EXPECT_NE(name, ShownValue(control)) << "named by its value";
        if (auto* group = qobject_cast<QGroupBox*>(control->parentWidget()))
            EXPECT_NE(name, widgets::CaptionWords(group->title())) << "named by its group";
        if (!distinct)
            continue;
        const auto [it, fresh] = owners.emplace(name, control->objectName());
        EXPECT_TRUE(fresh) << "the same name as " << it->second.toStdString();
    }
}

class AccessibilityByLanguage : public Accessibility, public ::testing::WithParamInterface<const char*> {};

TEST_P(AccessibilityByLanguage, EveryControlThatTakesTheFocusHasANameOfWordsOfItsOwn)
{
    const auto main = window(GetParam());
    ASSERT_EQ(main->settings().languageCode, GetParam());
    {
        SCOPED_TRACE("main window");
        ExpectWordsNames(*main, true);
    }
    const auto wizard = MakeCalibrationWindow(*main);
    {
        SCOPED_TRACE("calibration window");
        // Its two steps never show at once, and each asks for the bearing alike.
        ExpectWordsNames(*wizard, false);
    }
    TComSelectForm ports;
    {
        SCOPED_TRACE("port selection");
        ExpectWordsNames(ports, false);
        EXPECT_EQ(ports.Label2->buddy(), ports.PortsComboBox);
        EXPECT_FALSE(ports.PortsComboBox->accessibleDescription().isEmpty());
    }
}

// The buttons' Alt+letters: one for each of the eight buttons of the main
// window and for "Exit" and "OK" of the calibration window, none twice.
TEST_P(AccessibilityByLanguage, EveryButtonHasAnAltLetterOfItsOwn)
{
    const auto main = window(GetParam());
    QString letters;
    for (QAbstractButton* b : {main->Button2, main->Button3, main->Button4, main->Button7, main->Button8,
                               main->Button5, main->Button6, main->Button1})
        letters += widgets::MnemonicOf(b->text());
    EXPECT_FALSE(letters.contains(u' ')) << letters.toStdString();
    EXPECT_EQ(std::set<QChar>(letters.begin(), letters.end()).size(), 8u) << letters.toStdString();
    EXPECT_FALSE(letters.contains(u'E')) << "E is the number entries' exponent";

    const auto wizard = MakeCalibrationWindow(*main);
    for (QAbstractButton* ok : {wizard->Button2, wizard->Button3}) {
        const QChar exit = widgets::MnemonicOf(wizard->Button1->text());
        EXPECT_NE(exit, u' ');
        EXPECT_NE(widgets::MnemonicOf(ok->text()), u' ');
        EXPECT_NE(widgets::MnemonicOf(ok->text()), exit);
    }
}

INSTANTIATE_TEST_SUITE_P(EnglishAndGerman, AccessibilityByLanguage, ::testing::Values("EN", "DE"));

TEST(Mnemonics, PreferAWordsFirstLetterAndKeepOnesGiven)
{
    QPushButton read(QStringLiteral("KRT lesen")), kalib(QStringLiteral("Kalibrieren")),
        given(QStringLiteral("Sa&ve")), save(QStringLiteral("Speichern"));
    QAbstractButton* const buttons[] = {&read, &kalib, &given, &save};
    EXPECT_EQ(widgets::AssignMnemonics(buttons, QStringLiteral("E")), QStringLiteral("KAVS"));
    EXPECT_EQ(read.text(), QStringLiteral("&KRT lesen"));
    EXPECT_EQ(kalib.text(), QStringLiteral("K&alibrieren"));
    EXPECT_EQ(given.text(), QStringLiteral("Sa&ve"));
    EXPECT_EQ(save.text(), QStringLiteral("&Speichern"));
}

TEST_F(Accessibility, NamesAndDescriptionsFollowTheLanguage)
{
    const auto w = window("EN");
    struct Case {
        QWidget* control;
        const char* english;
        const char* german;
        const char* englishDescription; // nullptr: not checked
        const char* germanDescription;
    } const cases[] = {
        {w->NumEdit2, "Delay before move", "Verzögerung vor Start", "0 to 5000 milliseconds", "0 bis 5000 Millisekunden"},
        {w->NumEdit5, "Antenna-offset", "Antennenversatz", "-180 degrees to +180 degrees", "-180 Grad bis +180 Grad"},
        {w->ComboBox6, "Baudrate", "Baudrate", nullptr, nullptr},
        {w->ComboBox5, "low-speed", "langsam", nullptr, nullptr},
        {w->Memo1, "Log", "Protokoll", nullptr, nullptr},
        {w->Button14, "Clear log", "Protokoll leeren", nullptr, nullptr},
        {w->Button15, "Save log", "Protokoll speichern", nullptr, nullptr},
        {w->Label4, "Baudrate: Baudrate", "Baudrate: Baudrate", nullptr, nullptr},
        {w->Label13, "Bearings counter-clockwise end: 0", "Peilung Ende gegen den Uhrzeigersinn: 0", nullptr, nullptr},
    };
    for (bool german : {false, true}) {
        if (german) {
            w->ComboBox2->setCurrentIndex(1);
            ASSERT_EQ(w->settings().languageCode, "DE");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.control->objectName().toStdString());
            EXPECT_EQ(SpokenName(c.control), QString::fromUtf8(german ? c.german : c.english));
            if (c.englishDescription) {
                EXPECT_EQ(c.control->accessibleDescription(),
                          QString::fromUtf8(german ? c.germanDescription : c.englishDescription));
            }
        }
    }
}

TEST_F(Accessibility, AltLetterPressesItsButtonAndNeverTypesIntoAList)
{
    const auto w = window("EN");
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    dialogs.errors.clear();

    // In the language box, which takes typing: the letter of "Save", which
    // (nothing read yet) says there is nothing to save...
    w->ComboBox2->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(widgets::MnemonicOf(w->Button5->text()), u'S');
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialogs.errors.empty(); }, 2000));
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{NothingToSaveText});
    // ... and a letter that is nobody's: neither types into the box.
    dialogs.errors.clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::AltModifier);
    QTest::keyClick(w->ComboBox2->lineEdit(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(w->ComboBox2->currentText(), QStringLiteral("EN"));
    EXPECT_EQ(w->settings().languageCode, "EN");
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
}

// The status line against krt-sim: one line in words per outcome, each the
// status object's name, whose change is what a screen reader hears.
class StatusLine : public Accessibility {
protected:
    void start(const char* language)
    {
        const std::filesystem::path simPorts = path(QStringLiteral("simports")).toStdString();
        sim_ = std::make_unique<krt::test::SimProcess>(simPorts, 1, std::vector<std::string>{"--baud", "9600"});
        qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(simPorts.string()));
        TForm1::Services services;
        services.files = &files_;
        w_ = window(language, std::move(services));
        w_->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w_->link().ReadComplete; }, Patience));
    }

    struct Files final : FileDialogs {
        QString answer;
        QString Ask(const FileRequest&) override { return answer; }
    };

    Files files_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<TForm1> w_;
};

TEST_F(StatusLine, SaysEachOutcomeOnceInWordsInBothLanguages)
{
    for (const char* language : {"EN", "DE"}) {
        SCOPED_TRACE(language);
        const bool german = language == std::string("DE");
        w_.reset();
        sim_.reset();
        start(language);
        QAccessibleInterface* status = QAccessible::queryAccessibleInterface(w_->StatusBar1);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->role(), QAccessible::StatusBar);
        EXPECT_TRUE(w_->StatusBar1->isVisible());
        EXPECT_GE(w_->StatusBar1->y(), w_->Memo1->geometry().bottom());

        const QString read = (german ? QStringLiteral("Lesen beendet: Firmware ") : QStringLiteral("Read finished: firmware ")) +
                             w_->Label2->text() + (german ? QStringLiteral(", Baudrate 9600") : QStringLiteral(", baud rate 9600"));
        EXPECT_EQ(status->text(QAccessible::Name), read);

        // A value written, and an entry only passed through: that says nothing.
        widgets::NumEdit* delay = w_->NumEdit2;
        QTest::mouseClick(delay, Qt::LeftButton, {}, delay->rect().center());
        QTest::keyClicks(delay, QStringLiteral("1234"));
        QTest::keyClick(delay, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const QString written = german ? QStringLiteral("Geschrieben: Verzögerung vor Start = 1234")
                                       : QStringLiteral("Written: Delay before move = 1234");
        EXPECT_EQ(status->text(QAccessible::Name), written);

        files_.answer = path(QStringLiteral("kept.krt"));
        w_->Button5Click();
        const QString saved = (german ? QStringLiteral("Gespeichert in Datei ") : QStringLiteral("Saved to file ")) +
                              QStringLiteral("kept.krt");
        EXPECT_EQ(status->text(QAccessible::Name), saved);

        // Loaded (after the backup it keeps first), defaults restored once their read is done.
        files_.answer = path(QStringLiteral("kept.krt"));
        w_->Button6Click();
        EXPECT_EQ(status->text(QAccessible::Name),
                  (german ? QStringLiteral("Geladen aus Datei ") : QStringLiteral("Loaded from file ")) +
                      QStringLiteral("kept.krt"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w_->Timer1.Running(); }, Patience));
        w_->Button3Click();
        const QString defaults =
            german ? QStringLiteral("Werkseinstellungen wiederhergestellt") : QStringLiteral("Factory defaults restored");
        EXPECT_TRUE(QTest::qWaitFor([&] { return status->text(QAccessible::Name) == defaults; }, Patience))
            << status->text(QAccessible::Name).toStdString();

        // The emulator gone: the line says so.
        sim_.reset();
        const QString lost = german ? QStringLiteral("Verbindung zum Steuergerät verloren")
                                    : QStringLiteral("Connection to the controller lost");
        EXPECT_TRUE(QTest::qWaitFor([&] { return status->text(QAccessible::Name) == lost; }, Patience))
            << status->text(QAccessible::Name).toStdString();
    }
}

} // namespace
} // namespace krt::app::test
