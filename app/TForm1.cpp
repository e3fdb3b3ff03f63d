#include "app/TForm1.h"

// Start-up, shutdown and the handlers of the shell: settings, language, log, help.

#include "app/ErrorReport.h"
#include "app/LanguageTable.h"
#include "app/LoadChanges.h"
#include "app/TComSelectForm.h"
#include "calibration/TForm2.h"
#include "config/AtomicFile.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"
#include "serial/NetworkPort.h"
#include "serial/PortNames.h"
#include "widgets/ChoiceList.h"
#include "widgets/NumEdit.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <filesystem>

namespace krt::app {

namespace {

constexpr int PortErrorText = 34;
constexpr int FileNotFoundBefore = 38;
constexpr int FileNotFoundAfter = 39;
constexpr int FirmwarePauseMs = 500;
constexpr int FirmwareRestartMs = 2500;
constexpr int InvalidEntryText = 80;

std::string InvalidEntryMessage(const config::TextTable& texts, const QString& entry)
{
    return texts.Text(InvalidEntryText) + " \"" + entry.toStdString() + "\" !";
}

} // namespace

TForm1::TForm1() : TForm1(Services{}) {}

TForm1::TForm1(Services services)
    : QWidget(nullptr),
      Timer1("Timer1", protocol::Link::ReplyTimeoutMs, [this] { reported([this] { link_->ReplyTimerTick(); }); }),
      Timer2("Timer2", protocol::Link::IdentifyTimeoutMs, [this] { reported([this] { link_->IdentifyTimerTick(); }); }),
      ownDialogs_(services.dialogs ? nullptr : std::make_unique<MessageBoxDialogs>(this, WindowCaption)),
      dialogs_(services.dialogs ? services.dialogs : ownDialogs_.get()),
      ownFiles_(services.files ? nullptr : std::make_unique<QtFileDialogs>(this)),
      files_(services.files ? services.files : ownFiles_.get()),
      openUrl_(services.openUrl ? std::move(services.openUrl) : ProcessOpener(this)),
      exitProcess_(services.exitProcess ? std::move(services.exitProcess)
                                        : std::function<void()>([] { QCoreApplication::exit(0); })),
      bootloader_(services.bootloader),
      backups_(services.backups),
      placeable_(services.windowsPlaceable.value_or(PlatformPlacesWindowsAsAsked()))
{
    portPlaces_ = services.portPlaces;
    buildLayout();
    logPane_ = std::make_unique<LogPane>(*Memo1, std::move(services.clock));
    if (services.pause)
        pause_ = services.pause;
    linkDialogs_ = std::make_unique<LinkDialogs>(LinkDialogs::Window{
        *dialogs_,
        [this] { return texts_.Text(NoReplyText) + std::to_string(SerialPort.ComNumber()) + ": !"; },
        [this] {
            const int number = SerialPort.ComNumber();
            const std::string cause = NoReplyCause(serial::DevicePath(number));
            if (!cause.empty())
                logPane_->LogLine(QString::fromStdString("COM" + std::to_string(number) + ": " + cause));
            return cause;
        }});
    link_ = std::make_unique<protocol::Link>(protocol::Link::Seams{
        port_, Timer1, Timer2, static_cast<protocol::Log&>(*this), *linkDialogs_, *pause_,
        static_cast<protocol::View&>(*this), texts_});

    // The port's workers hand their events to the event loop and wait there.
    SerialPort.SetPoster([this](std::function<void()> task) {
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
    });
    SerialPort.OnTriggerAvail = [this](serial::SerialPort&, std::uint16_t count) {
        reported([this, count] { link_->OnTriggerAvail(count); });
        sayReadOutcome();
    };
    SerialPort.OnDeviceError = [this](serial::SerialPort&, const serial::SerialError& error) {
        onDeviceError(error);
    };
    SerialPort.OnPortOpen = [this](serial::SerialPort& port) { logPortDevice(port.ComNumber()); };
    // Port 0 (or a port the user gave as 0) asks which of the machine's ports to use.
    SerialPort.SetPortChooser([this] { return askForPort(); });
    // A port on the network may take seconds to connect; the window keeps
    // painting meanwhile, and takes the user's clicks and keys once it stands.
    SerialPort.SetWaiter([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10); });
    firmwareHost_ = std::make_unique<FirmwareHost>(FirmwareHost::Window{
        [] { QCoreApplication::processEvents(QEventLoop::AllEvents); },
        [this](const QString& line) { logPane_->LogLine(line); },
        [this](const QString& line) { logPane_->AppendLine(line); },
        [this] {
            logPane_->Clear();
            if (!lineKeptOverListing_.isEmpty())
                logPane_->AppendLine(lineKeptOverListing_);
        },
        [this](const QString& caption) { Button1->setText(caption); },
        [this](int percent) {
            ProgressBar1->setVisible(percent >= 0);
            if (percent >= 0)
                ProgressBar1->setValue(percent);
        },
        [this] { return compileDataPath_; },
        [this] { return imagePath_; },
        [this] { return SerialPort.ComNumber(); },
        [this] { return DeveloperMode ? DeveloperLinkBaud : SerialPort.Baud(); },
        services.askPassword ? std::move(services.askPassword)
                             : std::function<std::optional<QString>(const QString&)>([this](const QString& preset) {
                                   bool ok = false;
                                   const QString text = QInputDialog::getText(
                                       this, QStringLiteral("Password required"), QStringLiteral("Password"),
                                       QLineEdit::Normal, preset, &ok);
                                   return ok ? std::optional<QString>(text) : std::nullopt;
                               }),
        [this](const char16_t* name, boot::IBootloaderHost* host) -> boot::IBootConnection* {
            return library_.openCom ? library_.openCom(name, host) : nullptr;
        },
        [this](const QString& left) {
            ProgressBar1->setFormat(left.isEmpty() ? QStringLiteral("%p%") : QStringLiteral("%p% - ") + left);
        }});
    if (!bootloader_)
        bootloader_ = firmwareHost_.get();
    connectHandlers();
    startUp(std::move(services.library));
}

TForm1::~TForm1()
{
    reported([this] { SaveSettings(); });
    if (boot::IAVRootloader* library = firmwareHost_->library()) {
        firmwareHost_->SetLibrary(nullptr);
        library->release();
    }
}

void TForm1::startUp(std::optional<BootloaderLibrary> library)
{
    reported([this, &library] {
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
        // 3.
        startBootloaderLibrary(std::move(library));
        // 4.
        texts_.SetText(StartDirectorySlot, QDir::currentPath().toStdString());
        // 5. - 7.
        LoadSettings();
        LoadLanguage();
        QDir::setCurrent(QString::fromStdString(startDirectory()));
        // 8.
        selectStoredPortAndLanguage();
        // 9. A fresh adapter is offered first, where the stored port cannot serve.
        if (!offerAdapterAtStart())
            link_->OpenAndIdentify();
    });
}

bool TForm1::offerAdapterAtStart()
{
    if (settings_.comNumber <= 0)
        return false; // 0 asks with "Select Port", which lists the adapters
    const serial::PortStatus stored = serial::ProbePort(settings_.comNumber, portPlaces_);
    if (serial::Usable(stored))
        return false;
    const std::vector<serial::UsbAdapter> unassigned = serial::UnassignedAdapters(portPlaces_);
    std::vector<serial::UsbAdapter> adapters = unassigned;
    std::erase_if(adapters, [this](const serial::UsbAdapter& a) {
        return !serial::Usable(serial::ProbeDevice(a.LinkTarget(), portPlaces_));
    });
    if (adapters.empty())
        return false;
    const serial::UsbAdapter& adapter = adapters.front();
    const int number = serial::FirstFreeNumber(serial::LastOfferedPort, portPlaces_);
    if (number == 0)
        return false;
    const std::string why = "COM" + std::to_string(settings_.comNumber) + ": " + serial::Explain(stored);
    if (unassigned.size() > 1) {
        // Which one is the controller's only the user knows: "Select Port"
        // lists them all, the first usable one offered, and is the only box.
        const std::optional<PortChoice> choice = AskForPort(this, portPlaces_, adapter.LinkTarget());
        if (!choice) {
            LogLine(why + "; " + std::to_string(unassigned.size()) +
                    " USB adapters have no number (\"0\" in the COM: list gives one)");
            return true;
        }
        if (choice->keep)
            keepPort(choice->number);
        SerialPort.SetComNumber(choice->number);
        link_->OpenAndIdentify();
        return true;
    }
    const widgets::TextLookup text = textLookup();
    const QString question = text(AdapterOfferText, "A USB serial adapter (") +
                             QString::fromStdString(serial::AdapterName(adapter)) +
                             text(AdapterOfferMiddleText, ") is plugged in but has no COM number. Use it as COM") +
                             QString::number(number) + text(AdapterOfferEndText, "?");
    if (!dialogs_->Confirm(question.toStdString())) {
        // One box before the window is enough: what stands against the stored port goes to the log.
        LogLine(why + "; the adapter " + adapter.LinkTarget() + " was not given a number (\"0\" in the COM: list does)");
        return true;
    }
    const serial::Assignment assigned = serial::Assign(adapter.LinkTarget(), serial::LastOfferedPort, portPlaces_);
    if (!assigned.ok()) {
        LogLine(why + "; " + assigned.error);
        return true;
    }
    LogLine("COM" + std::to_string(assigned.comNumber) + " = " + adapter.LinkTarget() + " (was " + why + ")");
    keepPort(assigned.comNumber);
    SerialPort.SetComNumber(assigned.comNumber);
    link_->OpenAndIdentify(); // its answer reads the controller
    return true;
}

void TForm1::selectStoredPortAndLanguage()
{
    const QSignalBlocker portBlocker(ComboBox1);
    const QSignalBlocker languageBlocker(ComboBox2);
    // A number the list does not offer shows no selection.
    ComboBox1->setCurrentIndex(ComboBox1->findText(QString::number(settings_.comNumber)));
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
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button11, &QPushButton::clicked, this, [this] { Button11Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    connect(Button8, &QPushButton::clicked, this, [this] { Button8Click(); });
    connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
    // The lists send a committed choice only, not each step through them;
    // values shown from replies or files are set with the signals blocked.
    const auto onChoice = [this](QComboBox* list, int parameter) {
        connect(qobject_cast<widgets::ChoiceList*>(list), &widgets::ChoiceList::Chosen, this, [this, list, parameter](int index) {
            if (index >= 0)
                reported([&] {
                    if (refusedWhileFirmwareRuns())
                        ConfigChanged(); // the control shows what the controller holds again
                    else {
                        link_->ParameterChanged(parameter, index);
                        sayWritten(list, list->currentText());
                    }
                });
        });
    };
    onChoice(ComboBox3, 0); // protocol
    onChoice(ComboBox4, 2); // speed function
    onChoice(ComboBox5, 3); // low speed
    onChoice(ComboBox7, 5); // high speed
    onChoice(ComboBox8, 6); // speed angle
    connect(qobject_cast<widgets::ChoiceList*>(ComboBox6), &widgets::ChoiceList::Chosen, this, [this](int index) {
        if (index >= 0)
            ComboBox6Change();
    });
    const auto onExit = [this](widgets::NumEdit* edit, int parameter) {
        edit->Reported = [this](const std::function<void()>& handler) { reported(handler); };
        edit->OnExit = [this, edit, parameter] {
            if (refusedWhileFirmwareRuns())
                ConfigChanged();
            else
                entryLeft(edit, parameter);
        };
    };
    onExit(NumEdit2, 4);  // delay before move
    onExit(NumEdit5, 7);  // antenna offset
    onExit(NumEdit7, 8);  // end stop CW/UP
    onExit(NumEdit6, 9);  // end stop CCW/DWN
    onExit(NumEdit9, 10); // tolerance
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
    // A reply that did not come, to a read or write or to the identify.
    if (message == "Timeout 1" || message.starts_with(protocol::NoControllerHint))
        SetStatus(textLookup()(NoReplyText, "No reply from the controller on COM") +
                  QString::number(SerialPort.ComNumber()));
}

void TForm1::LoadSettings()
{
    QDir::setCurrent(QString::fromStdString(startDirectory()));
    LoadSettingsFile(QString::fromLatin1(SettingsFileName), settings_, [this](WindowEdge edge, int value) {
        if (!placeable_)
            return;
        if (edge == WindowEdge::Left)
            move(value, y());
        else
            move(x(), value);
    });
    // A position kept from another screen (or another scale) is moved onto this one.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen && placeable_) {
        const QRect frame = frameGeometry();
        move(OnScreen(pos(), QSize(std::max(frame.width(), width()), std::max(frame.height(), height())),
                      screen->availableGeometry()));
        settings_.windowLeft = x();
        settings_.windowTop = y();
    }
    SerialPort.SetComNumber(settings_.comNumber);
}

void TForm1::SaveSettings()
{
    QDir::setCurrent(QString::fromStdString(startDirectory()));
    // Converted first: a port box that holds no number leaves the file untouched.
    settings_.comNumber = config::StrToInt(ComboBox1->currentText().toStdString());
    settings_.languageCode = ComboBox2->currentText().toStdString();
    // Where the compositor places the window, the position read stays stored for the next X11 start.
    if (placeable_) {
        settings_.windowLeft = x();
        settings_.windowTop = y();
    }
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
    applyAccessNames();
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
        if (refusedWhileFirmwareRuns()) {
            const QSignalBlocker blocker(ComboBox1);
            ComboBox1->setEditText(QString::number(SerialPort.ComNumber()));
            return;
        }
        const QString text = ComboBox1->currentText();
        int number = 0;
        try {
            number = config::StrToInt(text.toStdString());
        } catch (const config::ConversionError&) {
            dialogs_->ShowError(InvalidEntryMessage(texts_, text));
            // Port 1, not the list's first entry: that one (0) would ask for a port.
            const QSignalBlocker blocker(ComboBox1);
            ComboBox1->setCurrentIndex(ComboBox1->findText(QStringLiteral("1")));
            ComboBox1->setEditText(QStringLiteral("1"));
            return;
        }
        SaveSettings();
        LoadSettings();
        // The number given, or the one chosen for 0 and kept meanwhile.
        settings_.comNumber = config::StrToInt(ComboBox1->currentText().toStdString());
        try {
            SerialPort.SetOpen(true);
        } catch (const serial::SerialError& error) {
            // For 0 the port that failed is the one chosen in "Select Port" (none after a Cancel).
            const int failed = number == 0 ? SerialPort.ComNumber() : number;
            dialogs_->ShowError("Port COM" + std::to_string(failed) + texts_.Text(PortErrorText) + "\n" + error.what());
            SerialPort.SetOpen(false);
            return;
        }
        link_->OpenAndIdentify();
    });
}

void TForm1::ComboBox2Change()
{
    reported([this] {
        if (refusedWhileFirmwareRuns()) {
            // Changing the language writes the settings in the start folder.
            const QSignalBlocker blocker(ComboBox2);
            ComboBox2->setCurrentIndex(ComboBox2->findText(QString::fromStdString(settings_.languageCode)));
            return;
        }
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
    reported([this] {
        if (!refusedWhileFirmwareRuns())
            link_->RequestRead();
    });
}

void TForm1::Button3Click()
{
    reported([this] {
        if (refusedWhileFirmwareRuns())
            return;
        if (backUpBefore("Default").portLost)
            return;
        defaultsAsked_ = true;
        readFinishedSaid_ = false;
        link_->RestoreDefaults();
    });
}

void TForm1::ComboBox6Change()
{
    reported([this] {
        if (refusedWhileFirmwareRuns()) {
            ConfigChanged(); // the list shows what the controller holds again
            return;
        }
        link_->HostBaudChanged(config::StrToInt(ComboBox6->currentText().toStdString()));
    });
}

void TForm1::startBootloaderLibrary(std::optional<BootloaderLibrary> library)
{
    library_ = library ? std::move(*library)
                       : BootloaderLibrary::Load(QCoreApplication::applicationDirPath().toStdString());
    if (!library_.loaded()) {
        // The tool works without it; only the firmware actions cannot.
        LogLine("Firmware update unavailable: " + library_.error);
        return;
    }
    firmwareHost_->SetLibrary(library_.openAVRootloader(firmwareHost_.get()));
}

void TForm1::stopFirmware()
{
    firmwareStopAsked_ = true;
    if (bootloader_)
        bootloader_->Disconnect();
    dialogs_->ShowInfo(FirmwareStoppingText);
}

bool TForm1::refusedWhileFirmwareRuns()
{
    if (!firmwareRunning_)
        return false;
    dialogs_->ShowInfo(FirmwareBusyText);
    return true;
}

bool TForm1::firmwareActionRefused()
{
    if (refusedWhileFirmwareRuns())
        return true;
    if (firmwareHost_->library())
        return false;
    dialogs_->ShowError(FirmwareUnavailableText + library_.error);
    return true;
}

void TForm1::Button1Click()
{
    reported([this] {
        if (firmwareActionRefused())
            return;
        const QString path =
            files_->Ask({FileRequest::Kind::Open, DialogFolder(lastFileFolder_), QString::fromLatin1(AcyFileFilter), {}, {}, {}});
        rememberFolder(path);
        const QFileInfo chosen(path);
        const QString name = chosen.fileName();
        texts_.SetText(DataFileSlot, name.toStdString());
        texts_.SetText(ImageFileSlot, name.toStdString());
        if (path.isEmpty() || !chosen.isFile()) {
            if (!name.isEmpty())
                dialogs_->ShowError(texts_.Text(FileNotFoundBefore) + name.toStdString() +
                                    texts_.Text(FileNotFoundAfter));
            return;
        }
        // As a file dialog does on the desktop the tool was made for, the chosen
        // file's folder becomes the working folder. The library gets the full
        // path, so nothing that changes the folder meanwhile changes the file.
        QDir::setCurrent(chosen.absolutePath());
        imagePath_ = chosen.absoluteFilePath();
        const BackupOutcome outcome = backUpBefore("Firmware");
        if (outcome.portLost)
            return;
        if (!outcome.line.empty()) {
            const QStringList said = logPane_->Lines().filter(QString::fromStdString(outcome.line));
            lineKeptOverListing_ = said.isEmpty() ? QString() : said.back();
        }
        runFirmwareUpdate();
        lineKeptOverListing_.clear();
    });
}

void TForm1::runFirmwareUpdate()
{
    boot::IAVRootloader& library = *firmwareHost_->library();
    const int rememberedBaud = SerialPort.Baud();
    if (DeveloperMode) {
        {
            const QSignalBlocker blocker(ComboBox6);
            ComboBox6->setCurrentIndex(3);
        }
        const int baud = config::StrToInt(ComboBox6->currentText().toStdString());
        Label4->setText(QString::number(baud));
        link_->ChangeBaud(baud);
    }
    SetGroupsVisible(false);
    // The new firmware may keep the configuration or not: only a read after it tells.
    link_->ReadComplete = false;
    // Nothing may reopen the port under the library: no identify fallback, no time-out.
    Timer1.Stop();
    Timer2.Stop();
    pause_->Pause(FirmwarePauseMs);
    SerialPort.SetOpen(false);
    bool programmed = false;
    {
        const FirmwareRun running(*this);
        // A close request while the library connects stops the update: the
        // program step would otherwise connect again and write the image.
        const boot::Result connected = library.Connect(0);
        if (connected != boot::kStopped && !firmwareStopAsked_)
            programmed = library.ProgramDevice(-1, -1) == boot::kOk;
        (void)library.Disconnect();
    }
    if (programmed)
        SetStatus(textLookup()(FirmwareDoneText, "Firmware updated"));
    ProgressBar1->hide();
    try {
        SerialPort.SetOpen(true);
    } catch (const serial::SerialError& error) {
        dialogs_->ShowError("Port COM" + std::to_string(SerialPort.ComNumber()) + texts_.Text(PortErrorText) + "\n" +
                            error.what());
        SerialPort.SetOpen(false);
        return;
    }
    pause_->Pause(FirmwareRestartMs);
    if (DeveloperMode)
        link_->ChangeBaud(rememberedBaud);
    link_->OpenAndIdentify();
}

void TForm1::Button11Click()
{
    reported([this] {
        // Only the developer build shows the button; the flow itself is the same in every build.
        if (firmwareActionRefused())
            return;
        Timer1.Stop();
        Timer2.Stop();
        SerialPort.SetOpen(false);
        const QString directory = DialogFolder(lastFileFolder_);
        // Each dialog starts with the file chosen in it last; a cancel keeps that choice.
        if (const QString hex = files_->Ask({FileRequest::Kind::Open, directory, QString::fromLatin1(HexFileFilter),
                                             {}, lastHexFile_, {}});
            !hex.isEmpty()) {
            lastHexFile_ = hex;
            rememberFolder(hex);
        }
        texts_.SetText(DataFileSlot, QFileInfo(lastHexFile_).fileName().toStdString());
        if (lastHexFile_.isEmpty() || !QFileInfo(lastHexFile_).isFile())
            return;
        if (const QString image = files_->Ask({FileRequest::Kind::Save, directory, QString::fromLatin1(AcyFileFilter),
                                               {}, lastImageFile_, {}});
            !image.isEmpty()) {
            lastImageFile_ = image;
            rememberFolder(image);
        }
        texts_.SetText(ImageFileSlot, QFileInfo(lastImageFile_).fileName().toStdString());
        if (!lastImageFile_.isEmpty())
            QDir::setCurrent(QFileInfo(lastImageFile_).absolutePath());
        // Both files go by their full paths: the HEX file is found also when it
        // lies in another folder than the image, and a click during the compile
        // that changes the working folder cannot move the image elsewhere.
        compileDataPath_ = QFileInfo(lastHexFile_).absoluteFilePath();
        imagePath_ = lastImageFile_.isEmpty() ? QString() : QFileInfo(lastImageFile_).absoluteFilePath();
        {
            const FirmwareRun running(*this);
            firmwareHost_->compiling = true;
            (void)firmwareHost_->library()->CompileImage(-1, -1);
        }
        ProgressBar1->hide();
    });
}

void TForm1::Button8Click()
{
    if (refusedWhileFirmwareRuns())
        return;
    if (calibrationWindow_) {
        BackupOutcome outcome;
        reported([this, &outcome] { outcome = backUpBefore("Calibration"); });
        if (outcome.portLost)
            return;
        int points = 0;
        try {
            points = config::StrToInt(link_->Config.PointCountText);
        } catch (const config::ConversionError&) {
            // Nothing read yet: nothing known to be cleared.
        }
        if (auto* wizard = qobject_cast<calibration::TForm2*>(calibrationWindow_))
            wizard->SetClearingNote(points, !outcome.line.empty());
        // Its writes change the calibration; where it stops, only the read at its end tells.
        link_->ReadComplete = false;
    }
    link_->AxisNumber = 1; // after the backup's read, which leaves it at the last table's axis
    if (!calibrationWindow_)
        return;
    // Showing the wizard activates it, which starts its step 2.
    calibrationWindow_->show();
    calibrationWindow_->activateWindow();
    hide();
}

std::string TForm1::fileError(const QString& name) const
{
    return "File: " + name.toStdString() + " " + texts_.Text(PortErrorText);
}

void TForm1::Button5Click()
{
    reported([this] {
        if (refusedWhileFirmwareRuns())
            return;
        // A file without the calibration could never be loaded again: nothing
        // is asked for until the controller has been read.
        std::string text;
        try {
            text = config::ConfigFileText(link_->Config);
        } catch (const config::ConversionError&) {
            dialogs_->ShowError(NothingToSaveText);
            return;
        }
        QDir::setCurrent(QString::fromStdString(startDirectory()));
        const QString path = files_->SaveFileName(DialogFolder(lastFileFolder_));
        if (path.isEmpty())
            return;
        rememberFolder(path);
        const QString name = QFileInfo(path).fileName();
        texts_.SetText(LastConfigFileSlot, name.toStdString());
        if (name.isEmpty())
            return;
        if (const auto error = config::ReplaceFile(QFile::encodeName(path).toStdString(), text))
            dialogs_->ShowError(fileError(name) + "\n" + *error);
        else
            SetStatus(textLookup()(SavedText, "Saved to file ") + name);
    });
}

void TForm1::Button6Click()
{
    reported([this] {
        if (refusedWhileFirmwareRuns())
            return;
        QDir::setCurrent(QString::fromStdString(startDirectory()));
        // The backups are offered among the dialog's places, made if need be so they show.
        const QString history = QString::fromStdString(historyFolder());
        QDir().mkpath(history);
        const QString path = files_->OpenFileName(DialogFolder(lastFileFolder_), {history});
        rememberFolder(path);
        const QString name = QFileInfo(path).fileName();
        texts_.SetText(LastConfigFileSlot, name.toStdString());
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            dialogs_->ShowError(fileError(name));
            return;
        }
        std::string why;
        const auto bytes = config::ReadWholeFile(QFile::encodeName(path).toStdString(), &why);
        if (!bytes) {
            dialogs_->ShowError(fileError(name) + "\n" + why);
            return;
        }
        // The whole file is checked before anything changes or is sent; a line
        // that is no whole number goes to the general error report with its text.
        config::DeviceConfig loaded;
        try {
            loaded = config::ReadConfigFile(*bytes, link_->Config);
        } catch (const config::ConfigFileError& error) {
            dialogs_->ShowError("File: " + name.toStdString() + "\n" + error.what() + "\nNothing was loaded.");
            return;
        }
        const std::string file = QFile::encodeName(path).toStdString();
        if (loadOfOtherControllerRefused(file, name))
            return;
        if (backUpBefore("Load", {file}).portLost)
            return;
        // Taken over the configuration as it now stands: what the file leaves
        // open keeps the controller's value, also after the backup's read.
        loaded = config::ReadConfigFile(*bytes, link_->Config);
        LogLine(LoadChangesLine(config::ConfigChanges(link_->Config, loaded), texts_));
        link_->LoadConfiguration(loaded);
        SetStatus(textLookup()(LoadedText, "Loaded from file ") + name);
    });
}

void TForm1::logPortDevice(int number)
{
    // Which device a port number stands for is not obvious (COM1 may be /dev/ttyS0),
    // so it is logged whenever it is a different one from the last.
    const std::string device = serial::DevicePath(number);
    std::string line = "COM" + std::to_string(number) + " = " + device;
    std::error_code error;
    if (const auto address = serial::NetworkTargetOf(device))
        line += " -> " + address->text;
    else if (const auto target = std::filesystem::canonical(device, error); !error && target != device)
        line += " -> " + target.string();
    if (line == lastPortDeviceLine_)
        return;
    lastPortDeviceLine_ = line;
    LogLine(line);
}

void TForm1::Button4Click()
{
    reported([this] {
        // The pages sit in the start folder; a firmware update leaves the working folder elsewhere.
        QDir::setCurrent(QString::fromStdString(startDirectory()));
        OpenHelp(settings_.languageCode, openUrl_, *dialogs_);
    });
}

void TForm1::Button7Click()
{
    // Ends the program at once, without a close request; the destroy handler
    // still writes the settings. During a firmware operation it is the close
    // box: ending the process would leave the controller half programmed.
    if (firmwareRunning_) {
        stopFirmware();
        return;
    }
    exitProcess_();
}

void TForm1::Button14Click()
{
    logPane_->Clear();
}

void TForm1::Button15Click()
{
    reported([this] {
        // Into the start folder, wherever a firmware update left the working folder, and said where.
        const QString path =
            QDir(QString::fromStdString(startDirectory())).absoluteFilePath(QString::fromLatin1(LogFileName));
        logPane_->Save(path);
        LogLine("Log saved to " + QDir::toNativeSeparators(path).toStdString());
        SetStatus(textLookup()(LogSavedText, "Log saved to ") + QDir::toNativeSeparators(path));
    });
}

void TForm1::rememberFolder(const QString& chosenFile)
{
    if (!chosenFile.isEmpty())
        lastFileFolder_ = QFileInfo(chosenFile).absolutePath();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    bool refused = false;
    reported([&] {
        if (firmwareRunning_ || (bootloader_ && bootloader_->Mode() != 0)) {
            refused = true;
            stopFirmware();
        }
    });
    if (refused) {
        event->ignore();
        return;
    }
    reported([this] { SaveSettings(); });
    event->accept();
}

std::optional<int> TForm1::askForPort()
{
    const std::optional<PortChoice> choice = AskForPort(this, portPlaces_);
    if (!choice)
        return std::nullopt;
    if (choice->keep)
        keepPort(choice->number);
    return choice->number;
}

void TForm1::keepPort(int number)
{
    // Shown in the port box and stored at once; the port box's own handler does
    // not run, the port is being opened already. Only the port line changes:
    // the window may not stand where it will be shown yet.
    {
        const QSignalBlocker blocker(ComboBox1);
        ComboBox1->setCurrentIndex(ComboBox1->findText(QString::number(number)));
        ComboBox1->setEditText(QString::number(number));
    }
    settings_.comNumber = number;
    QDir::setCurrent(QString::fromStdString(startDirectory()));
    SaveSettingsFile(QString::fromLatin1(SettingsFileName), settings_);
}

void TForm1::onDeviceError(const serial::SerialError& error)
{
    reported([&] {
        // Reported once: the port is closed and no timer is left to add a time-out.
        Timer1.Stop();
        Timer2.Stop();
        lastPortDeviceLine_.clear(); // named again when it is back
        link_->ReadComplete = false; // what comes back may be another controller
        LogLine(error.what());
        SetStatus(textLookup()(ConnectionLostText, "Connection to the controller lost"));
        SerialPort.SetOpen(false);
        dialogs_->ShowError(error.what());
    });
}

std::unique_ptr<calibration::TForm2> MakeCalibrationWindow(TForm1& window)
{
    auto wizard = std::make_unique<calibration::TForm2>(calibration::TForm2::Surroundings{
        window, window.link(), window.pause(), window.texts(),
        [&window] { return QPoint(window.settings().windowLeft, window.settings().windowTop); },
        [&window](const std::function<void()>& handler) { window.reported(handler); },
        [&window] { window.SetStatus(window.textLookup()(CalibratedText, "Calibration done")); }});
    window.SetCalibrationWindow(wizard.get());
    return wizard;
}

} // namespace krt::app
