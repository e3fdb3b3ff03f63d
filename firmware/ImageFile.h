#pragma once
// The ".acy" image file (docs/bootloader-protocol.md, "Image file"): a header,
// then the whole application area, page after page. Version 2 adds the
// device's signature to the header; version-1 files still load.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace krt::firmware {

struct Image {
    std::uint16_t pageSize = 0;
    std::vector<std::uint8_t> data;  // the application area it was built for
    std::uint32_t crc = 0;           // CRC-32 of data
    // The device it was built for; a version-1 file does not say.
    std::optional<std::uint32_t> signature;

    [[nodiscard]] std::size_t pageCount() const { return pageSize ? data.size() / pageSize : 0; }
};

inline constexpr std::size_t kImageHeaderSize = 28;          // version 2
inline constexpr std::size_t kImageHeaderSizeVersion1 = 24;
inline constexpr std::size_t kMaxImageData = 16u << 20;

// Builds a version-2 file's bytes. pageSize must be a power of two from 16 to
// 1024, data a whole number of pages, signature three bytes (e.g. 0x1E950F).
[[nodiscard]] std::vector<std::uint8_t> encodeImage(std::uint16_t pageSize, std::span<const std::uint8_t> data,
                                                    std::uint32_t signature);
// The older layout, without a signature: what files made before version 2 hold.
[[nodiscard]] std::vector<std::uint8_t> encodeImageVersion1(std::uint16_t pageSize,
                                                            std::span<const std::uint8_t> data);
// The bytes a decoded image came from.
[[nodiscard]] std::vector<std::uint8_t> encodeImage(const Image& image);

// The image, or why the bytes are not one.
[[nodiscard]] std::variant<Image, std::string> decodeImage(std::span<const std::uint8_t> file);

}  // namespace krt::firmware
