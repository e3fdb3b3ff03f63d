#include "firmware/ImageFile.h"

#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"

#include <algorithm>
#include <array>
#include <bit>

namespace krt::firmware {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'R', 'T', 'Z', 'A', 'C', 'Y', 0x1A};
constexpr std::uint16_t kFormatVersion = 1;

bool plausiblePageSize(std::uint32_t pageSize)
{
    return pageSize >= 16 && pageSize <= 1024 && std::has_single_bit(pageSize);
}

}  // namespace

std::vector<std::uint8_t> encodeImage(std::uint16_t pageSize, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
    proto::putU16(file, kFormatVersion);
    proto::putU16(file, pageSize);
    proto::putU32(file, static_cast<std::uint32_t>(data.size()));
    proto::putU32(file, crc32(data));
    proto::putU32(file, crc32(file));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

std::variant<Image, std::string> decodeImage(std::span<const std::uint8_t> file)
{
    using namespace std::string_literals;
    if (file.size() < kImageHeaderSize)
        return "too short for an image file"s;
    if (!std::equal(kMagic.begin(), kMagic.end(), file.begin()))
        return "not an image file (no KRTZACY mark)"s;
    const auto version = proto::getU16(file, 8);
    if (version != kFormatVersion)
        return "image format version " + std::to_string(version) + " is not known to this library";
    if (crc32(file.first(20)) != proto::getU32(file, 20))
        return "image header is damaged"s;
    Image image;
    const std::uint32_t pageSize = proto::getU16(file, 10);
    const std::uint32_t length = proto::getU32(file, 12);
    if (!plausiblePageSize(pageSize))
        return "image has an impossible page size of " + std::to_string(pageSize) + " bytes";
    if (length == 0 || length > kMaxImageData || length % pageSize != 0 || length / pageSize > 0xFFFF)
        return "image has an impossible length of " + std::to_string(length) + " bytes";
    if (file.size() != kImageHeaderSize + length)
        return "image file is " + std::to_string(file.size()) + " bytes long; its header promises "
               + std::to_string(kImageHeaderSize + length);
    image.pageSize = static_cast<std::uint16_t>(pageSize);
    image.data.assign(file.begin() + kImageHeaderSize, file.end());
    image.crc = proto::getU32(file, 16);
    if (crc32(image.data) != image.crc)
        return "image data is damaged (CRC-32 does not match)"s;
    return image;
}

}  // namespace krt::firmware
