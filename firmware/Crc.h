#pragma once
// Checksums of the link and the image file.

#include <cstdint>
#include <span>

namespace krt::firmware {

// CRC-16, polynomial 0x1021, start 0xFFFF, no reflection: the link's frame check.
[[nodiscard]] std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xFFFF);

// CRC-32 as in zlib and PNG (reflected 0xEDB88320, start and end inverted).
// Pass the previous result as `crc` to continue over several pieces.
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace krt::firmware
