// Any bytes as a HEX file: the reader answers data or a complaint, nothing else.
#include "firmware/IntelHex.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = krt::firmware::readIntelHex(text, 0x8000);
    if (auto* hex = std::get_if<krt::firmware::HexData>(&read)) {
        if (hex->bytes.size() != 0x8000 || hex->end > 0x8000)
            std::abort();
    } else if (std::get<krt::firmware::HexError>(read).message.empty()) {
        std::abort();
    }
    return 0;
}
