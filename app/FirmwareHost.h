#pragma once
// The main window's side of the bootloader library: the host the library
// calls back while it connects, programs or compiles, and the device listing
// the window shows when the library reaches the controller's bootloader.

#include "app/BootloaderBinding.h"
#include "firmware/AVRootloader.h"
#include "firmware/TimeLeft.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace krt::app {

inline constexpr char DefaultPassword[] = "3A9D0C71E58B24F6A0D7C3B91E46F852";
inline constexpr char16_t SignText[] = u"BOOTLOADER>\x1E";
inline constexpr std::array<std::int32_t, boot::kTransferSettingCount> TransferSettingValues = {50, 20, 25, 20, 1, 0, 0};

// The device listing, line by line, as the log pane shows it.
[[nodiscard]] QStringList DeviceListing(boot::IBootDevice& device, boot::IBootConnection* connection);

class FirmwareHost final : public boot::IBootloaderHost, public BootloaderBinding {
public:
    // What the host needs of its window.
    struct Window {
        std::function<void()> pumpMessages;
        std::function<void(const QString&)> logLine;    // with date and time
        std::function<void(const QString&)> appendLine; // as it is
        std::function<void()> clearLog;
        std::function<void(const QString&)> setButtonCaption;
        std::function<void(int)> showProgress;          // 0..100, or -1 to hide
        std::function<QString()> dataFileName;          // slot 101
        std::function<QString()> imageFileName;         // slot 102
        std::function<int()> comNumber;
        std::function<int()> lineBaud;                  // the rate the link used last
        std::function<std::optional<QString>(const QString&)> askPassword; // nullopt: cancelled
        std::function<boot::IBootConnection*(const char16_t*, boot::IBootloaderHost*)> openCom;
        // Optional: the time a transfer still needs ("2 min 05 s left"), empty while unknown.
        std::function<void(const QString&)> showTimeLeft = {};
        std::function<firmware::TimeLeft::Clock::time_point()> now = firmware::TimeLeft::Clock::now;
    };

    explicit FirmwareHost(Window window) : w_(std::move(window)) {}

    // The library object, once it is made (released by the window).
    void SetLibrary(boot::IAVRootloader* library) { library_ = library; }
    [[nodiscard]] boot::IAVRootloader* library() const { return library_; }

    // True only while the library builds an image: the data file is then the HEX file.
    bool compiling = false;
    [[nodiscard]] std::uint8_t lastMode() const { return lastMode_; }

    // BootloaderBinding: the close rule.
    [[nodiscard]] int Mode() const override { return library_ ? library_->Mode() : 0; }
    void Disconnect() override
    {
        if (library_)
            (void)library_->Disconnect();
    }

    // IBootloaderHost. The host lives as long as the window: counting does nothing.
    boot::Result queryInterface(const boot::Iid& iid, void** object) override;
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }
    void PumpMessages() override;
    void StateChanged() override;
    void Output(const char16_t* text, std::int32_t code) override;
    const char16_t* DataFileName() override;
    const char16_t* SecondFileName() override { return u""; }
    const char16_t* ImageFileName() override;
    const char16_t* Password() override;
    const char16_t* SignText() override { return app::SignText; }
    void TransferSettings(std::int32_t values[boot::kTransferSettingCount]) override;
    boot::IBootConnection* OpenConnection() override;

private:
    const char16_t* keep(const QString& text);

    Window w_;
    boot::IAVRootloader* library_ = nullptr;
    std::uint8_t lastMode_ = 0;
    std::u16string text_;
    firmware::TimeLeft timeLeft_;
};

} // namespace krt::app
