#pragma once
// The ".acy" image file (docs/bootloader-protocol.md, "Image file"): a
// 24-byte header, then the whole application area, page after page.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace krt::firmware {

struct Image {
    std::uint16_t pageSize = 0;
    std::vector<std::uint8_t> data;  // the application area it was built for
    std::uint32_t crc = 0;           // CRC-32 of data

    [[nodiscard]] std::size_t pageCount() const { return pageSize ? data.size() / pageSize : 0; }
};

inline constexpr std::size_t kImageHeaderSize = 24;
inline constexpr std::size_t kMaxImageData = 16u << 20;

// Builds the file's bytes. pageSize must be a power of two from 16 to 1024 and
// data a whole number of pages.
[[nodiscard]] std::vector<std::uint8_t> encodeImage(std::uint16_t pageSize, std::span<const std::uint8_t> data);

// The image, or why the bytes are not one.
[[nodiscard]] std::variant<Image, std::string> decodeImage(std::span<const std::uint8_t> file);

}  // namespace krt::firmware
