/*
 * Answers the bootloader library's host callbacks and formats the device listing for the log.
 * StateChanged compares the library's mode with the last one seen: entering a connected or working
 * mode from neither lists the device, leaving working mode clears the time estimate, and idle
 * restores the button. Output logs each message and, while working, treats codes 0..100 as
 * progress that feeds the time-left estimate. The file-name and password callbacks return pointers
 * into one kept buffer, so each is valid only until the next such call.
 */
#include "app/FirmwareHost.h"

#include <QStringList>

namespace krt::app {

namespace {

QString FromUtf16(const char16_t* text)
{
    return text ? QString::fromUtf16(text) : QString();
}

QString YesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// The label padded to 31 characters, a colon and a blank.
QString Labelled(const char* label, const QString& value)
{
    // A label longer than 31 characters is kept whole, since leftJustified does not cut it by
    // default.
    return QString::fromLatin1(label).leftJustified(31, u' ') + QStringLiteral(": ") + value;
}

QString Number(int value) // "%6d"
{
    return QStringLiteral("%1").arg(value, 6);
}

QString Text6(const QString& text) // "%6s"
{
    return text.rightJustified(6, u' ');
}

} // namespace

QStringList DeviceListing(boot::IBootDevice& d, boot::IBootConnection* connection)
{
    const bool oneWire = connection && connection->OneWire() != 0;
    const int crypto = d.CryptoFlags();
    QStringList lines = {
        Labelled("Connection", Text6(oneWire ? QStringLiteral("1-Wire") : QStringLiteral("2-Wire"))),
        Labelled("Device name", FromUtf16(d.Name())),
        Labelled("Device signature", QStringLiteral("%1").arg(static_cast<uint>(d.Signature()), 6, 16, QLatin1Char('0')).toUpper()),
        Labelled("SRAM size", Number(d.SramSize()) + QStringLiteral(" Byte")),
        Labelled("EEPROM size", Number(d.EepromSize()) + QStringLiteral(" Byte")),
        Labelled("FLASH size", Number(d.FlashSize()) + QStringLiteral(" Byte")),
        Labelled("FLASH size for application", Number(d.AppFlashSize()) + QStringLiteral(" Byte")),
        Labelled("FLASH pagesize", Number(d.PageSize()) + QStringLiteral(" Byte")),
        Labelled("Bootloader size", Number(d.FlashSize() - d.AppFlashSize()) + QStringLiteral(" Byte")),
        Labelled("Buffersize for data", Number(d.SramSize() - d.PageSize() + 24) + QStringLiteral(" Byte")),
        Labelled("SRAM start address", Number(d.SramStart())),
        Labelled("Bootloader version", Number(d.Version())),
        Labelled("Use bootsection", Text6(YesNo(d.BootSection() != 0))),
        Labelled("Cryptography supported", Text6(YesNo(crypto & 1))),
    };
    // The two encryption lines appear only when bit 0 of the crypto flags is set; bits 1 and 2
    // then answer them.
    if (crypto & 1) {
        lines << Labelled("FLASH data must be encrypted", Text6(YesNo(crypto & 2)));
        lines << Labelled("EEPROM data must be encrypted", Text6(YesNo(crypto & 4)));
    }
    if (const QString info = FromUtf16(d.Info()); !info.isEmpty())
        lines << Labelled("Info", info);
    return lines;
}

boot::Result FirmwareHost::queryInterface(const boot::Iid& iid, void** object)
{
    // Both the host and the base interface id give the same host pointer; any other id clears
    // *object and reports no interface.
    if (iid == boot::kIidBootloaderHost || iid == boot::kIidBootBase) {
        *object = static_cast<boot::IBootloaderHost*>(this);
        return boot::kOk;
    }
    *object = nullptr;
    return boot::kNoInterface;
}

void FirmwareHost::PumpMessages()
{
    w_.pumpMessages();
}

void FirmwareHost::StateChanged()
{
    if (!library_)
        return;
    const std::uint8_t mode = library_->Mode();
    // Only a change of mode acts, so repeated notifications for the same mode add no log lines.
    if (mode == lastMode_)
        return;
    const bool connected = mode == boot::kModeConnected || mode == boot::kModeWorking;
    const bool wasConnected = lastMode_ == boot::kModeConnected || lastMode_ == boot::kModeWorking;
    // The listing replaces the log once per connection, on the step into connected or working from
    // a mode that is neither.
    if (connected && !wasConnected) {
        // The listing needs the device; a library that has none to give lists nothing.
        if (boot::IBootDevice* device = library_->Device()) {
            w_.clearLog();
            for (const QString& line : DeviceListing(*device, library_->Connection()))
                w_.appendLine(line);
        }
    }
    lastMode_ = mode;
    // Leaving working mode drops the estimate so the next transfer starts its own; showTimeLeft is
    // optional, hence the check.
    if (mode != boot::kModeWorking) {
        timeLeft_.reset();
        if (w_.showTimeLeft)
            w_.showTimeLeft(QString());
    }
    if (mode == boot::kModeIdle) {
        w_.appendLine(QStringLiteral("Done..."));
        w_.setButtonCaption(QStringLiteral("Firmware"));
        // -1 hides the progress bar once the library is idle again.
        w_.showProgress(-1);
    } else if (mode == boot::kModeWorking) {
        w_.appendLine(QStringLiteral("Working..."));
        w_.setButtonCaption(QStringLiteral("Working"));
    }
}

void FirmwareHost::Output(const char16_t* text, std::int32_t code)
{
    w_.logLine(FromUtf16(text));
    // lastMode_ is the mode seen at the last StateChanged; output outside working mode, or with a
    // code outside 0..100, is only logged.
    if (lastMode_ == boot::kModeWorking && code >= 0 && code <= 100) {
        w_.showProgress(code);
        timeLeft_.report(code, w_.now());
        if (w_.showTimeLeft) {
            const auto left = timeLeft_.remaining();
            w_.showTimeLeft(left ? QString::fromStdString(firmware::timeLeftText(*left)) : QString());
        }
    }
}

const char16_t* FirmwareHost::keep(const QString& text)
{
    // Every pointer handed to the library points into text_, so the next call to keep overwrites
    // what an earlier one returned.
    text_ = text.toStdU16String();
    return text_.c_str();
}

const char16_t* FirmwareHost::DataFileName()
{
    // While compiling, the data file is the HEX file of slot 101; otherwise the image file serves
    // as the data file too.
    return keep(compiling ? w_.dataFileName() : w_.imageFileName());
}

const char16_t* FirmwareHost::ImageFileName()
{
    return keep(w_.imageFileName());
}

const char16_t* FirmwareHost::Password()
{
    const QString preset = QString::fromLatin1(DefaultPassword);
    // With no prompt wired in, or when the user cancels, the preset password is returned.
    const std::optional<QString> entered = w_.askPassword ? w_.askPassword(preset) : std::nullopt;
    return keep(entered.value_or(preset));
}

void FirmwareHost::TransferSettings(std::int32_t values[boot::kTransferSettingCount])
{
    for (int i = 0; i < boot::kTransferSettingCount; ++i)
        values[i] = TransferSettingValues[static_cast<std::size_t>(i)];
}

boot::IBootConnection* FirmwareHost::OpenConnection()
{
    // Without an opener the library gets a null connection.
    if (!w_.openCom)
        return nullptr;
    // COM number 3 gives the device name \\.\COM3.
    const std::u16string name = u"\\\\.\\COM" + QString::number(w_.comNumber()).toStdU16String();
    boot::IBootConnection* connection = w_.openCom(name.c_str(), this);
    // The line is set to the last used rate with 8 data bits; SetLine's result is discarded.
    if (connection)
        (void)connection->SetLine(w_.lineBaud(), 0, 8, 0, 0);
    return connection;
}

} // namespace krt::app
