#pragma once
// The main window: every control of the tool, the link to the controller and
// the handlers of start-up, shutdown, settings, language, log and help.
// Other parts of the tool attach their handlers to the controls named here.

#include "app/BootloaderBinding.h"
#include "app/BootloaderLibrary.h"
#include "app/FileDialogs.h"
#include "app/FirmwareHost.h"
#include "app/Help.h"
#include "app/LinkDialogs.h"
#include "app/LogPane.h"
#include "app/QtSeams.h"
#include "app/Settings.h"
#include "config/TextTable.h"
#include "protocol/Link.h"
#include "protocol/Seams.h"
#include "serial/PortDiscovery.h"
#include "protocol/SerialPortAdapter.h"
#include "serial/SerialPort.h"
#include "widgets/AccessTable.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace krt::widgets {
class NumEdit;
}
namespace krt::calibration {
class TForm2;
}

namespace krt::app {

inline constexpr bool DeveloperMode = KRT_DEVELOPER_MODE != 0;
inline constexpr char WindowCaption[] = "Service-Tool KRT-Zara V1.1";
inline constexpr int DataFileSlot = 101;
inline constexpr int ImageFileSlot = 102;
inline constexpr int LastConfigFileSlot = 103;
inline constexpr int DeveloperLinkBaud = 38400;
inline constexpr char FirmwareBusyText[] = "A firmware update is running; wait until it is done.";
inline constexpr char NothingToSaveText[] =
    "There is nothing to save yet: the controller's calibration has not been read. Read it with \"Read KRT\" first.";
inline constexpr char FirmwareStoppingText[] = "The firmware update is being stopped; close the window again when it has ended.";
inline constexpr char FirmwareUnavailableText[] = "The firmware update is not available: ";
inline constexpr int StartDirectorySlot = 104;
// Language texts of the names read to assistive technology and of the status line.
inline constexpr int LogText = 100;
inline constexpr int ClearLogText = 105;
inline constexpr int SaveLogText = 106;
inline constexpr int RangeToText = 107;
inline constexpr int DegreesText = 108;
inline constexpr int MillisecondsText = 109;
inline constexpr int MinimumText = 110;
inline constexpr int MaximumText = 111;
inline constexpr int CcwEndText = 112;
inline constexpr int CwEndText = 113;
inline constexpr int ReadDoneText = 114;
inline constexpr int ReadRateText = 115;
inline constexpr int WrittenText = 116;
inline constexpr int DefaultsDoneText = 117;
inline constexpr int SavedText = 118;
inline constexpr int LoadedText = 119;
inline constexpr int BackupText = 120;
inline constexpr int CalibratedText = 121;
inline constexpr int FirmwareDoneText = 122;
inline constexpr int ConnectionLostText = 123;
inline constexpr int LogSavedText = 124;
// The first-start question about an adapter without a number: 125 + its name + 126 + the number + 127.
inline constexpr int AdapterOfferText = 125;
inline constexpr int AdapterOfferMiddleText = 126;
inline constexpr int AdapterOfferEndText = 127;
inline constexpr int NoReplyText = 40;
// What the port list's entry 0 says in its drop-down.
inline constexpr char ChoosePortItemText[] = "0 (choose…)";

class TForm1 final : public QWidget, private protocol::Log, private protocol::View {
    Q_OBJECT

public:
    // What the window uses of its surroundings; tests replace each.
    struct Services {
        protocol::Dialogs* dialogs = nullptr; // nullptr: QMessageBox
        LogPane::Clock clock;                 // empty: the system clock
        UrlOpener openUrl;                    // empty: xdg-open, its exit status the answer
        std::function<void()> exitProcess;    // "Exit"; empty: leave the event loop at once
        BootloaderBinding* bootloader = nullptr;
        FileDialogs* files = nullptr;         // nullptr: QFileDialog
        // The bootloader library; empty: libAVRootloader.so beside the program or on the library path.
        std::optional<BootloaderLibrary> library;
        // The password box (the preset text in, the entry out; nullopt: Cancel). Empty: QInputDialog.
        std::function<std::optional<QString>(const QString&)> askPassword;
        // The blocking pause of the link, the calibration and the firmware update; nullptr: BlockingPause.
        protocol::Pause* pause = nullptr;
        // A backup of the controller's configuration in the history folder before every bulk change.
        bool backups = true;
        // Whether the platform puts the window where it is asked to; nullopt: ask the platform.
        std::optional<bool> windowsPlaceable;
        // Where the ports folder and the devices are looked for at start-up and in "Select Port".
        serial::PortPlaces portPlaces;
    };

    // Builds the window and runs the start-up steps (settings, language, port).
    TForm1();
    explicit TForm1(Services services);
    ~TForm1() override; // the destroy handler: writes the settings

    // Group "Info" and the hidden value holders.
    QGroupBox* GroupBox1;
    QLabel *Label1, *Label2, *Label3, *Label4;
    QPushButton* Button11;
    QProgressBar* ProgressBar1; // the transfer's progress, shown only while one runs
    QLabel* Label8;
    QLabel* Label16;
    // Button panel and the "Firmware" button over it.
    QFrame* Panel1;
    QPushButton *Button2, *Button3, *Button4, *Button7, *Button8, *Button5, *Button6;
    QPushButton* Button1;
    // Group "Configuration".
    QGroupBox* GroupBox5;
    QLabel *Label17, *Label18, *Label19, *Label52;
    QComboBox *ComboBox1, *ComboBox2, *ComboBox3, *ComboBox6;
    // Group "Calibration-data axis".
    QGroupBox* GroupBox2;
    QLabel *Label7, *Label10, *Label11, *Label12, *Label13, *Label14, *Label5, *Label6;
    // Group "Configuration axis".
    QGroupBox* GroupBox4;
    QLabel *Label34, *Label37, *Label38, *Label39, *Label41;
    widgets::NumEdit *NumEdit2, *NumEdit5, *NumEdit6, *NumEdit7, *NumEdit9;
    // Group "Configuration speed".
    QGroupBox* GroupBox7;
    QLabel *Label32, *Label33, *Label35, *Label9;
    QComboBox *ComboBox4, *ComboBox5, *ComboBox7, *ComboBox8;
    // Log pane and the second memo.
    QPlainTextEdit* Memo1;
    QPushButton *Button14, *Button15;
    QPlainTextEdit* Memo2;
    // The outcome of the last action in words; its accessible name is the line.
    QStatusBar* StatusBar1;

    // Non-visual members: the port, ReplyTimer (1000 ms) and IdentifyTimer (200 ms).
    serial::SerialPort SerialPort;
    QtTimer Timer1;
    QtTimer Timer2;

    [[nodiscard]] protocol::Link& link() { return *link_; }
    [[nodiscard]] config::TextTable& texts() { return texts_; }
    [[nodiscard]] const AppSettings& settings() const { return settings_; }
    [[nodiscard]] protocol::Dialogs& dialogs() { return *dialogs_; }
    [[nodiscard]] LogPane& logPane() { return *logPane_; }
    [[nodiscard]] protocol::Pause& pause() { return *pause_; }
    [[nodiscard]] FirmwareHost& firmwareHost() { return *firmwareHost_; }
    // True while the bootloader library holds the port.
    [[nodiscard]] bool firmwareRunning() const { return firmwareRunning_; }
    // The calibration wizard's window, made after this one; "Calibration" shows it.
    void SetCalibrationWindow(QWidget* window) { calibrationWindow_ = window; }
    [[nodiscard]] const std::string& startDirectory() const { return texts_.Text(StartDirectorySlot); }
    // Where the backups before bulk changes go: history/ beside the settings file.
    [[nodiscard]] std::string historyFolder() const;

    void LogLine(const std::string& message) override;
    // Says in words, in the status line, what the last action came to.
    void SetStatus(const QString& line);
    // A language text, or the built-in words where the table has none.
    [[nodiscard]] widgets::TextLookup textLookup() const;
    void LoadSettings();
    void SaveSettings();
    void LoadLanguage();
    // Runs a handler under the general error report.
    bool reported(const std::function<void()>& handler);

    // Handlers.
    void ComboBox1Change(); // port box
    void ComboBox2Change(); // language box
    void Button2Click();    // "Read KRT"
    void Button3Click();    // "Default"
    void ComboBox6Change(); // host-baud list
    void Button1Click();    // "Firmware"
    void Button11Click();   // "Compile" (developer build)
    void Button8Click();    // "Calibration"
    void Button5Click();    // "Save"
    void Button6Click();    // "Load"
    void Button4Click();    // "Help"
    void Button7Click();    // "Exit"
    void Button14Click();   // "X"
    void Button15Click();   // "S"

protected:
    void closeEvent(QCloseEvent* event) override; // close request and close handler

private:
    void buildLayout();
    void buildTabOrder();
    // Names, descriptions and mnemonics from the table beside the layout, in the current language.
    void applyAccessNames();
    void startUp(std::optional<BootloaderLibrary> library);
    void selectStoredPortAndLanguage();
    void applyLanguageCaptions();
    void connectHandlers();
    // An entry the user left: its value is written when it differs from the
    // one last shown or written there; passing through writes nothing.
    void entryLeft(widgets::NumEdit* edit, int parameter);
    void onDeviceError(const serial::SerialError& error);
    // The port dialog, for an open without a number; a choice the user keeps is stored.
    std::optional<int> askForPort();
    void keepPort(int number);
    // At start-up, when the stored port cannot be used and one USB adapter has
    // no number: offers it in one box, and on yes links, stores and opens it.
    // With several, "Select Port" is that box, the first usable one offered.
    // True when it has dealt with the port (opened the adapter, or declined
    // without a second box).
    bool offerAdapterAtStart();
    void logPortDevice(int number);
    void startBootloaderLibrary(std::optional<BootloaderLibrary> library);
    // Says so and answers true while an update holds the port.
    bool refusedWhileFirmwareRuns();
    // The same, and says so when the bootloader library is not there.
    bool firmwareActionRefused();
    void runFirmwareUpdate();
    // The close box and "Exit" while a firmware operation runs: asks it to stop and says so.
    void stopFirmware();
    [[nodiscard]] std::string fileError(const QString& name) const;
    // Keeps what the controller holds in the history folder before `action`
    // changes it in bulk, reading it first when no whole read is at hand (and
    // a controller has answered the identify). What fails is logged, and the
    // action goes on regardless, unless the port was lost during that read:
    // its loss has been reported, and the action must stop. The files of
    // `keep` (the file being loaded) are never pruned for the backup.
    struct BackupOutcome {
        std::string line; // where the backup went; empty when none was made
        bool portLost = false;
    };
    BackupOutcome backUpBefore(const std::string& action, const std::vector<std::string>& keep = {});
    // Loading a backup of another controller than the one on the port is asked about first.
    [[nodiscard]] bool loadOfOtherControllerRefused(const std::string& path, const QString& name);
    // The read chain of "Read KRT", waited for; true when it ended whole.
    bool readWholeForBackup(const std::string& action);
    // The folder of a file chosen in a file dialog: the next dialog starts there.
    void rememberFolder(const QString& chosenFile);

    // protocol::View
    void ConfigChanged() override;
    void SetGroupsVisible(bool visible) override;
    void SetSpeedControlsVisible(bool lowAndHigh, bool angle) override;
    void Repaint() override;

    std::unique_ptr<protocol::Dialogs> ownDialogs_;
    protocol::Dialogs* dialogs_;
    std::unique_ptr<LinkDialogs> linkDialogs_; // the link's boxes: dialogs_, with a no-reply's cause
    std::unique_ptr<FileDialogs> ownFiles_;
    FileDialogs* files_;
    UrlOpener openUrl_;
    std::function<void()> exitProcess_;
    BootloaderBinding* bootloader_;
    std::unique_ptr<LogPane> logPane_;

    AppSettings settings_;
    config::TextTable texts_;
    protocol::SerialPortAdapter port_{SerialPort};
    BlockingPause ownPause_;
    protocol::Pause* pause_ = &ownPause_;
    std::unique_ptr<protocol::Link> link_;
    std::string lastPortDeviceLine_;
    serial::PortPlaces portPlaces_;
    // The backup line as logged before a firmware update, put back at the head
    // of the device listing that replaces the log, so it stays where it was made.
    QString lineKeptOverListing_;
    QWidget* calibrationWindow_ = nullptr;

    bool backups_ = true;
    bool placeable_ = true; // false: the stored window position is neither applied nor overwritten
    double scale_ = 1.0;    // the layout's growth with a desktop font above the default
    // The status line's read outcome: a read seen to finish, and "Default" waiting for its read.
    bool readFinishedSaid_ = false;
    bool defaultsAsked_ = false;
    void sayReadOutcome();
    void sayWritten(const QWidget* control, const QString& value);

    BootloaderLibrary library_;
    std::unique_ptr<FirmwareHost> firmwareHost_;
    bool firmwareRunning_ = false;
    bool firmwareStopAsked_ = false; // by the close box or "Exit" since the operation began
    // Marks a library call: the port is the library's, and the close box stops it.
    struct FirmwareRun {
        explicit FirmwareRun(TForm1& w) : window(w)
        {
            window.firmwareRunning_ = true;
            window.firmwareStopAsked_ = false;
        }
        ~FirmwareRun()
        {
            window.firmwareRunning_ = false;
            window.firmwareHost_->compiling = false;
        }
        TForm1& window;
    };
    // The file names the compile dialogs start with next time.
    QString lastFileFolder_;
    QString lastHexFile_;
    QString lastImageFile_;
    QString compileDataPath_;
    QString imagePath_; // the image file, with its folder, as the library is given it
};

// The calibration wizard's window for `window`, plugged into its "Calibration"
// button; made after the main window's start-up, hidden until asked for.
[[nodiscard]] std::unique_ptr<calibration::TForm2> MakeCalibrationWindow(TForm1& window);

} // namespace krt::app
