#include "app/TForm1.h"

// The safety net under "Default", "Load", the calibration and the firmware
// update: what the controller held before goes to the history folder first.

#include "config/History.h"
#include "serial/NetworkPort.h"
#include "serial/PortDiscovery.h"
#include "serial/PortNames.h"
#include "serial/SerialPort.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <filesystem>

namespace krt::app {

namespace {

// What `krt history` shows of a backup and `krt undo` finds its controller by.
config::BackupAbout AboutController(const config::DeviceConfig& config, int comNumber)
{
    config::BackupAbout about;
    if (config.FirmwareVersion != 0)
        about.firmware = config.FirmwareText;
    if (comNumber <= 0)
        return about;
    about.port = "COM" + std::to_string(comNumber);
    const std::string device = serial::DevicePath(comNumber);
    std::error_code error;
    if (const auto address = serial::NetworkTargetOf(device))
        about.device = address->text;
    else if (const auto target = std::filesystem::canonical(device, error); !error)
        about.device = target.string();
    else
        about.device = device;
    about.byId = serial::ByIdName(about.device);
    return about;
}

} // namespace

std::string TForm1::historyFolder() const
{
    return config::HistoryFolder(startDirectory());
}

bool TForm1::readWholeForBackup(const std::string& action)
{
    // A read that runs already (the one after finding the controller, "Read
    // KRT") is waited for: starting another would only read the same again.
    if (link_->ReadRunning()) {
        LogLine("Waiting for the running read for the backup before " + action);
    } else {
        LogLine("Reading the controller for the backup before " + action);
        try {
            link_->RequestRead();
        } catch (const serial::SerialError& error) {
            LogLine(error.what());
            return false;
        }
    }
    // The replies arrive through the event loop. The user's clicks wait until
    // the action has begun; every step of the read is timed, so the wait ends
    // with its last reply, its time-out or the port's loss.
    while (!link_->ReadComplete && Timer1.Running() && SerialPort.Open())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
    return link_->ReadComplete;
}

TForm1::BackupOutcome TForm1::backUpBefore(const std::string& action, const std::vector<std::string>& keep)
{
    if (!backups_)
        return {};
    const std::string noBackup = "No backup before " + action + " could be made: ";
    if (!link_->ReadComplete) {
        // Where no controller answered the identify (none there, or one that
        // waits in its bootloader for this very update) no read can succeed.
        if (!link_->Identified) {
            LogLine(noBackup + "no controller has answered.");
            return {};
        }
        if (!readWholeForBackup(action)) {
            // A port lost meanwhile has been reported and closed: nothing can follow on it.
            if (!SerialPort.Open())
                return {{}, true};
            LogLine(noBackup + "the controller could not be read.");
            return {};
        }
    }
    const config::BackupResult result =
        config::WriteBackup(historyFolder(), link_->Config, action,
                            AboutController(link_->Config, SerialPort.ComNumber()), config::BackupClock::now(), keep);
    if (!result.written()) {
        LogLine(noBackup + result.error);
        return {};
    }
    const auto slash = result.path.rfind('/');
    const std::string line =
        "Backup before " + action + ": " + config::HistoryFolderName + "/" + result.path.substr(slash + 1);
    LogLine(line);
    SetStatus(textLookup()(BackupText, "Backup kept in the history folder"));
    return {line, false};
}

bool TForm1::loadOfOtherControllerRefused(const std::string& path, const QString& name)
{
    const auto backup = config::ReadBackup(path);
    if (!backup || !link_->Identified)
        return false;
    const std::string mismatch = config::ControllerMismatch(
        backup->about, backup->action, AboutController(link_->Config, SerialPort.ComNumber()));
    if (mismatch.empty())
        return false;
    const std::string port = "COM" + std::to_string(SerialPort.ComNumber());
    if (dialogs_->Confirm("The backup " + name.toStdString() + " was made of another controller than the one on "
                          + port + " now (" + mismatch + ").\nLoad it all the same?")) {
        LogLine("Loading " + name.toStdString() + ", a backup of another controller (" + mismatch + ")");
        return false;
    }
    LogLine("Nothing was loaded: " + name.toStdString() + " is a backup of another controller (" + mismatch + ")");
    return true;
}

} // namespace krt::app
