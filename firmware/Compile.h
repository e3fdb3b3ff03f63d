#pragma once
// HEX text to image file bytes, for CompileImage.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace krt::firmware {

// The device an image is built for; without a connected one, the KRT-Zara's part.
struct FlashLayout {
    std::uint16_t pageSize = 128;
    std::uint32_t appFlashSize = 30720;
    std::uint32_t signature = 0x1E950F;
};

// The image of the whole application area (gaps 0xFF), or "line N: why".
[[nodiscard]] std::variant<std::vector<std::uint8_t>, std::string> compileHex(std::string_view hexText,
                                                                              FlashLayout layout);

}  // namespace krt::firmware
