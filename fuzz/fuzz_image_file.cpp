// Any bytes as an image file, either format version: a decoded image must
// encode back to the same bytes.
#include "firmware/ImageFile.h"

#include <algorithm>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> file(data, size);
    auto decoded = krt::firmware::decodeImage(file);
    if (auto* image = std::get_if<krt::firmware::Image>(&decoded)) {
        const auto again = krt::firmware::encodeImage(*image);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data))
            std::abort();
    }
    return 0;
}
