#include "app/TForm1.h"

// Start-up, shutdown and the handlers of the shell: settings, language, log, help.

#include "app/ErrorReport.h"
#include "app/LanguageTable.h"
#include "config/StrToInt.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QPlainTextEdit>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace krt::app {

namespace {

constexpr int ReplyTimerMs = 1000;
constexpr int IdentifyTimerMs = 200;
constexpr int PortErrorText = 34;
constexpr int InvalidEntryText = 80;

std::string InvalidEntryMessage(const config::TextTable& texts, const QString& entry)
{
    return texts.Text(InvalidEntryText) + " \"" + entry.toStdString() + "\" !";
}

} // namespace

TForm1::TForm1() : TForm1(Services{}) {}

TForm1::TForm1(Services services)
    : QWidget(nullptr),
      Timer1("Timer1", ReplyTimerMs, [this] { reported([this] { link_->ReplyTimerTick(); }); }),
      Timer2("Timer2", IdentifyTimerMs, [this] { reported([this] { link_->IdentifyTimerTick(); }); }),
      ownDialogs_(services.dialogs ? nullptr : std::make_unique<MessageBoxDialogs>(this, WindowCaption)),
      dialogs_(services.dialogs ? services.dialogs : ownDialogs_.get()),
      openUrl_(services.openUrl ? std::move(services.openUrl)
                                : UrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); })),
      exitProcess_(services.exitProcess ? std::move(services.exitProcess)
                                        : std::function<void()>([] { QCoreApplication::exit(0); })),
      bootloader_(services.bootloader)
{
    buildLayout();
    logPane_ = std::make_unique<LogPane>(*Memo1, std::move(services.clock));
    link_ = std::make_unique<protocol::Link>(protocol::Link::Seams{
        port_, Timer1, Timer2, static_cast<protocol::Log&>(*this), *dialogs_, pause_,
        static_cast<protocol::View&>(*this), texts_});

    // The port's workers hand their events to the event loop and wait there.
    SerialPort.SetPoster([this](std::function<void()> task) {
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
    });
    SerialPort.OnTriggerAvail = [this](serial::SerialPort&, std::uint16_t count) {
        reported([this, count] { link_->OnTriggerAvail(count); });
    };
    SerialPort.OnDeviceError = [this](serial::SerialPort&, const serial::SerialError& error) {
        onDeviceError(error);
    };
    connectHandlers();
    startUp();
}

TForm1::~TForm1()
{
    reported([this] { SaveSettings(); });
}

void TForm1::startUp()
{
    reported([this] {
        // 1. The developer build shows its extra controls on a red window.
        Button11->setVisible(DeveloperMode);
        Memo2->setVisible(DeveloperMode);
        if (DeveloperMode) {
            QPalette red = palette();
            red.setColor(QPalette::Window, QColor(255, 0, 0));
            setPalette(red);
            setAutoFillBackground(true);
        }
        // 2.
        Timer1.Stop();
        Timer2.Stop();
        // 3. The bootloader binding is created here once the firmware update has one.
        // 4.
        texts_.SetText(StartDirectorySlot, QDir::currentPath().toStdString());
        // 5. - 7.
        LoadSettings();
        LoadLanguage();
        QDir::setCurrent(QString::fromStdString(startDirectory()));
        // 8.
        selectStoredPortAndLanguage();
        // 9.
        link_->OpenAndIdentify();
    });
}

void TForm1::selectStoredPortAndLanguage()
{
    const QSignalBlocker portBlocker(ComboBox1);
    const QSignalBlocker languageBlocker(ComboBox2);
    ComboBox1->setCurrentIndex(settings_.comNumber >= 1 && settings_.comNumber <= ComboBox1->count()
                                   ? settings_.comNumber - 1
                                   : -1);
    const std::string& code = settings_.languageCode;
    // "FR" has no entry in the list as delivered and so shows no selection.
    const int entry = code == "EN" ? 0 : code == "DE" ? 1 : code == "FR" ? 2 : ComboBox2->currentIndex();
    ComboBox2->setCurrentIndex(entry < ComboBox2->count() ? entry : -1);
}

void TForm1::connectHandlers()
{
    connect(ComboBox1, &QComboBox::currentTextChanged, this, [this] { ComboBox1Change(); });
    connect(ComboBox2, &QComboBox::currentTextChanged, this, [this] { ComboBox2Change(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
    connect(Button7, &QPushButton::clicked, this, [this] { Button7Click(); });
    connect(Button14, &QPushButton::clicked, this, [this] { Button14Click(); });
    connect(Button15, &QPushButton::clicked, this, [this] { Button15Click(); });
}

bool TForm1::reported(const std::function<void()>& handler)
{
    return RunReported(*dialogs_, handler);
}

void TForm1::LogLine(const std::string& message)
{
    logPane_->LogLine(QString::fromStdString(message));
}

void TForm1::LoadSettings()
{
    QDir::setCurrent(QString::fromStdString(startDirectory()));
    LoadSettingsFile(QString::fromLatin1(SettingsFileName), settings_, [this](WindowEdge edge, int value) {
        if (edge == WindowEdge::Left)
            move(value, y());
        else
            move(x(), value);
    });
    SerialPort.SetComNumber(settings_.comNumber);
}

void TForm1::SaveSettings()
{
    QDir::setCurrent(QString::fromStdString(startDirectory()));
    // Converted first: a port box that holds no number leaves the file untouched.
    settings_.comNumber = config::StrToInt(ComboBox1->currentText().toStdString());
    settings_.languageCode = ComboBox2->currentText().toStdString();
    settings_.windowLeft = x();
    settings_.windowTop = y();
    SaveSettingsFile(QString::fromLatin1(SettingsFileName), settings_);
}

void TForm1::LoadLanguage()
{
    QDir::setCurrent(QString::fromStdString(startDirectory()));
    if (!LoadLanguageFile(QString::fromLatin1(LanguageFileName), settings_.languageCode, texts_)) {
        dialogs_->ShowError(LanguageFileMissingMessage);
        return;
    }
    applyLanguageCaptions();
}

void TForm1::applyLanguageCaptions()
{
    for (const LanguageCaption& caption : LanguageCaptions) {
        const QString text = QString::fromStdString(texts_.Text(caption.text));
        QWidget* control = findChild<QWidget*>(QString::fromLatin1(caption.control));
        if (auto* label = qobject_cast<QLabel*>(control)) {
            label->setText(text);
            label->adjustSize();
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            button->setText(text);
        } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
            group->setTitle(text);
        }
    }
}

void TForm1::ComboBox1Change()
{
    reported([this] {
        const QString text = ComboBox1->currentText();
        int number = 0;
        try {
            number = config::StrToInt(text.toStdString());
        } catch (const config::ConversionError&) {
            dialogs_->ShowError(InvalidEntryMessage(texts_, text));
            const QSignalBlocker blocker(ComboBox1);
            ComboBox1->setCurrentIndex(0);
            ComboBox1->setEditText(ComboBox1->itemText(0));
            return;
        }
        SaveSettings();
        LoadSettings();
        settings_.comNumber = number;
        try {
            SerialPort.SetOpen(true);
        } catch (const serial::SerialError&) {
            dialogs_->ShowError("Port COM" + std::to_string(number) + texts_.Text(PortErrorText));
            SerialPort.SetOpen(false);
            return;
        }
        link_->OpenAndIdentify();
    });
}

void TForm1::ComboBox2Change()
{
    reported([this] {
        const QString text = ComboBox2->currentText();
        if (text == u"EN" || text == u"DE" || text == u"FR") {
            SaveSettings();
            LoadLanguage();
            return;
        }
        dialogs_->ShowError(InvalidEntryMessage(texts_, text));
        const QSignalBlocker blocker(ComboBox2);
        ComboBox2->setCurrentIndex(0);
        ComboBox2->setEditText(ComboBox2->itemText(0));
    });
}

void TForm1::Button2Click()
{
    reported([this] { link_->RequestRead(); });
}

void TForm1::Button4Click()
{
    reported([this] { OpenHelp(settings_.languageCode, openUrl_, *dialogs_); });
}

void TForm1::Button7Click()
{
    // Ends the program at once: no close request, so a firmware operation is not
    // asked to stop; the destroy handler still writes the settings.
    exitProcess_();
}

void TForm1::Button14Click()
{
    logPane_->Clear();
}

void TForm1::Button15Click()
{
    reported([this] { logPane_->Save(QString::fromLatin1(LogFileName)); });
}

void TForm1::closeEvent(QCloseEvent* event)
{
    bool refused = false;
    reported([&] {
        if (bootloader_ && bootloader_->Mode() != 0) {
            refused = true;
            bootloader_->Disconnect();
        }
    });
    if (refused) {
        event->ignore();
        return;
    }
    reported([this] { SaveSettings(); });
    event->accept();
}

void TForm1::onDeviceError(const serial::SerialError& error)
{
    reported([&] {
        // Reported once: the port is closed and no timer is left to add a time-out.
        Timer1.Stop();
        Timer2.Stop();
        LogLine(error.what());
        SerialPort.SetOpen(false);
        dialogs_->ShowError(error.what());
    });
}

} // namespace krt::app
