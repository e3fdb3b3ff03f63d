#pragma once
// The emulated part's flash: its layout, the application area's content and
// whether that content is a verified application; its state-file lines; and
// test firmware as Intel HEX.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krt::sim {

struct BootDevice {
    std::uint32_t signature = 0x1E950F;
    std::uint32_t flashSize = 32768;
    std::uint32_t appFlashSize = 30720;
    std::uint16_t pageSize = 128;
    std::uint16_t eepromSize = 1024;
    std::uint16_t sramSize = 2048;
    std::uint16_t sramStart = 256;
    std::uint16_t bootloaderVersion = 1;
    bool bootSection = true;
    std::string name = "KRT-Zara ATmega328P";
    std::string info = "krt-sim emulated bootloader";

    friend bool operator==(const BootDevice&, const BootDevice&) = default;
};

struct FlashState {
    std::vector<std::uint8_t> app;  // the application area
    bool valid = false;             // verified since its last page write

    // The application's version: the big-endian word in the area's last two bytes.
    [[nodiscard]] std::uint16_t version() const;
    friend bool operator==(const FlashState&, const FlashState&) = default;
};

// A made-up application of appSize bytes (at least 2) whose last word is version.
[[nodiscard]] std::vector<std::uint8_t> makeApplication(std::uint16_t version, std::size_t appSize);

// State-file lines: "application valid|unverified" and "flash <address> <hex>"
// for each 64-byte row that is not erased.
[[nodiscard]] std::string formatFlash(const FlashState& flash);
// True for a line that formatFlash writes.
[[nodiscard]] bool isFlashLine(std::string_view line);
// Nothing unless the lines are complete and fit an application area of appSize.
[[nodiscard]] std::optional<FlashState> parseFlash(const std::vector<std::string_view>& lines, std::size_t appSize);

// Intel HEX of data from address 0: 32-byte data records, an extended linear
// address record before each 64 KiB, an end record; CR LF line ends.
[[nodiscard]] std::string formatIntelHex(std::span<const std::uint8_t> data);

}  // namespace krt::sim
