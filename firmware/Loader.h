#pragma once
// IAVRootloader: the library object the host talks to. It owns the link
// (connection, protocol state, device) from Connect to Disconnect.

#include "firmware/BootDevice.h"
#include "firmware/ImageFile.h"
#include "firmware/Link.h"
#include "firmware/RefCounted.h"

#include <memory>
#include <optional>
#include <string>

namespace krt::firmware {

class Loader final : public RefCounted<boot::IAVRootloader> {
public:
    explicit Loader(boot::IBootloaderHost* host);

    std::uint8_t Mode() override { return mode_; }
    boot::Result Connect(std::int32_t attempts) override;
    boot::Result Disconnect() override;
    boot::Result EraseDevice(std::int32_t flash, std::int32_t eeprom) override;
    boot::Result ProgramDevice(std::int32_t flash, std::int32_t eeprom) override;
    boot::Result CompileImage(std::int32_t flash, std::int32_t eeprom) override;
    boot::Result VerifyDevice(std::int32_t flash, std::int32_t eeprom) override;
    boot::Result StartApplication() override;
    void Abort() override;
    boot::IBootConnection* Connection() override { return connection_; }
    boot::IBootDevice* Device() override { return device_; }
    std::int32_t LibraryVersion() override { return 100; }

private:
    ~Loader() override;

    // Runs one operation: refuses a second one, keeps this object alive while
    // the host is called, and turns any exception into an Output line.
    template <typename Body>
    boot::Result run(Body body);
    // A flash operation: reaches the bootloader, then runs `body` in mode 3
    // when flash is selected (says `nothingSelected`, if given, when not).
    template <typename Body>
    boot::Result onFlash(std::int32_t flash, const char* nothingSelected, Body body);
    boot::Result connectBody(std::int32_t attempts);
    boot::Result ensureBootloader();
    boot::Result programBody(bool erase);
    boot::Result verifyBody();
    boot::Result compileBody(std::int32_t flash, std::int32_t eeprom);
    boot::Result finish(Outcome outcome);
    // ProgramDevice refused before writing: the old application is started again.
    boot::Result refuseUntouched();
    // A failure once page requests may have gone out: the last line says
    // that the controller waits in its bootloader.
    boot::Result failAfterWriting(Outcome outcome, std::size_t requestsBefore);
    std::optional<Image> loadImage();
    void closeLink();
    void setMode(std::uint8_t mode);
    void say(const std::string& line, bool error = false);
    LinkHooks hooks();

    boot::IBootloaderHost* host_;
    boot::IBootConnection* connection_ = nullptr;
    BootDevice* device_ = nullptr;
    std::unique_ptr<Link> link_;
    LinkSettings settings_;
    std::uint8_t mode_ = boot::kModeIdle;
    bool busy_ = false;
    bool stop_ = false;
    bool disconnectAfter_ = false;
    int percent_ = 0;
};

}  // namespace krt::firmware
