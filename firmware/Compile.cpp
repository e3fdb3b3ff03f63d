/*
 * Turns HEX text into image bytes: reads it, bounded by the layout's application size, reports a
 * read error or an empty file as text, and otherwise encodes the image with the layout's page size
 * and signature.
 */
#include "firmware/Compile.h"

#include "firmware/ImageFile.h"
#include "firmware/IntelHex.h"

namespace krt::firmware {

std::variant<std::vector<std::uint8_t>, std::string> compileHex(std::string_view hexText, FlashLayout layout)
{
    auto read = readIntelHex(hexText, layout.appFlashSize);
    if (auto* error = std::get_if<HexError>(&read))
        return describe(*error);
    const auto& hex = std::get<HexData>(read);
    // An end of zero counts as no data, and no image is built.
    if (hex.end == 0)
        return std::string("the file holds no data");
    return encodeImage(layout.pageSize, hex.bytes, layout.signature);
}

}  // namespace krt::firmware
