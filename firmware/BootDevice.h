/*
 * Wraps a decoded DeviceInfo as the reference-counted IBootDevice handed to the host. It holds the
 * block plus UTF-16 copies of its two texts, and every getter reads from these. The library
 * refreshes them in place through update and setAppValid, so the host sees new values through the
 * pointer it already holds.
 */
#pragma once
// IBootDevice: what the connected bootloader reported.

#include "firmware/BootProtocol.h"
#include "firmware/RefCounted.h"

#include <string>

namespace krt::firmware {

class BootDevice final : public RefCounted<boot::IBootDevice> {
public:
    explicit BootDevice(const proto::DeviceInfo& info);
    // A new connect to the same link refreshes the values in place, so a
    // pointer the host borrowed stays good.
    void update(const proto::DeviceInfo& info);
    [[nodiscard]] const proto::DeviceInfo& info() const { return info_; }
    // Both AppValid and AppVersion read this flag, so clearing it makes AppVersion answer -1.
    void setAppValid(bool valid) { info_.appValid = valid; }

    // The signature is three bytes wide, so it fits the signed 32-bit result.
    std::int32_t Signature() override { return static_cast<std::int32_t>(info_.signature); }
    const char16_t* Name() override { return name_.c_str(); }
    const char16_t* Info() override { return infoText_.c_str(); }
    std::int32_t FlashSize() override { return static_cast<std::int32_t>(info_.flashSize); }
    std::int32_t AppFlashSize() override { return static_cast<std::int32_t>(info_.appFlashSize); }
    std::int32_t EepromSize() override { return info_.eepromSize; }
    std::int32_t SramSize() override { return info_.sramSize; }
    std::int32_t SramStart() override { return info_.sramStart; }
    std::int32_t PageSize() override { return info_.pageSize; }
    std::int32_t AppVersion() override { return info_.appValid ? info_.appVersion : -1; }
    std::int32_t Version() override { return info_.bootloaderVersion; }
    std::int32_t BootSection() override { return info_.bootSection ? 1 : 0; }
    std::int32_t AppValid() override { return info_.appValid ? 1 : 0; }
    std::int32_t CryptoFlags() override { return info_.cryptoFlags; }

private:
    // Private, so code outside the class cannot delete the object or create one with automatic
    // lifetime; it ends through release.
    ~BootDevice() override = default;

    proto::DeviceInfo info_;
    // Kept as members so the pointers that Name and Info return hold until the next update.
    std::u16string name_;
    std::u16string infoText_;
};

}  // namespace krt::firmware
