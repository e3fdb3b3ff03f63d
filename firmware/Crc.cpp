/*
 * Provides the link's MSB-first CRC-16 with polynomial 0x1021, and a reflected CRC-32 driven by a
 * table built at compile time.
 */
#include "firmware/Crc.h"

#include <array>

namespace krt::firmware {

namespace {

// Entry n is byte n after eight shift-and-xor steps, so crc32 handles a whole byte per lookup.
constexpr std::array<std::uint32_t, 256> makeCrc32Table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto kCrc32Table = makeCrc32Table();

}  // namespace

// There is no final inversion, so crc16(b, crc16(a, x)) equals the CRC of a followed by b from x.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc)
{
    for (auto b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Inverting on entry and on exit lets a result be passed back as crc to continue over more bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc)
{
    crc = ~crc;
    for (auto b : bytes)
        crc = kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace krt::firmware
