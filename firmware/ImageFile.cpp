/*
 * Encodes and decodes the image file: a mark, version, page size, data length and data CRC-32, for
 * version 2 the device signature, then a CRC-32 over those header bytes, then the data. Decoding
 * checks the fields in order and returns the first problem as text. encodeImage(const Image&)
 * picks the version by whether the image carries a signature.
 */
#include "firmware/ImageFile.h"

#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"

#include <algorithm>
#include <array>
#include <bit>

namespace krt::firmware {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'R', 'T', 'Z', 'A', 'C', 'Y', 0x1A};
constexpr std::uint16_t kFormatVersion = 2;
// A signature is three bytes, so a larger value is refused on decode.
constexpr std::uint32_t kMaxSignature = 0xFFFFFF;

bool plausiblePageSize(std::uint32_t pageSize)
{
    // Example: 256 passes; 8 is too small, 2048 too large, and 96 is not a power of two.
    return pageSize >= 16 && pageSize <= 1024 && std::has_single_bit(pageSize);
}

std::vector<std::uint8_t> encode(std::uint16_t version, std::uint16_t pageSize, std::span<const std::uint8_t> data,
                                 std::uint32_t signature)
{
    std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
    proto::putU16(file, version);
    proto::putU16(file, pageSize);
    proto::putU32(file, static_cast<std::uint32_t>(data.size()));
    proto::putU32(file, crc32(data));
    // Header offsets: mark 0 to 7, version 8, page size 10, length 12, data CRC 16, signature 20
    // for version 2, so its header is 28 bytes and version 1's is 24.
    if (version >= 2)
        proto::putU32(file, signature);
    // The header CRC covers every byte written so far and sits last, which is why decoding checks
    // file.first(headerSize - 4).
    proto::putU32(file, crc32(file));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

}  // namespace

std::vector<std::uint8_t> encodeImage(std::uint16_t pageSize, std::span<const std::uint8_t> data,
                                      std::uint32_t signature)
{
    return encode(kFormatVersion, pageSize, data, signature);
}

std::vector<std::uint8_t> encodeImageVersion1(std::uint16_t pageSize, std::span<const std::uint8_t> data)
{
    return encode(1, pageSize, data, 0);
}

std::vector<std::uint8_t> encodeImage(const Image& image)
{
    // An image with a signature gives version 2 and one without gives version 1, so decoding and
    // encoding again keeps the layout.
    return image.signature ? encodeImage(image.pageSize, image.data, *image.signature)
                           : encodeImageVersion1(image.pageSize, image.data);
}

std::variant<Image, std::string> decodeImage(std::span<const std::uint8_t> file)
{
    using namespace std::string_literals;
    // The shorter header size is checked first so the version at offset 8 can be read; the full
    // size for that version is checked after.
    if (file.size() < kImageHeaderSizeVersion1)
        return "too short for an image file"s;
    if (!std::equal(kMagic.begin(), kMagic.end(), file.begin()))
        return "not an image file (no KRTZACY mark)"s;
    const auto version = proto::getU16(file, 8);
    if (version != 1 && version != kFormatVersion)
        return "image format version " + std::to_string(version) + " is not known to this library";
    const std::size_t headerSize = version == 1 ? kImageHeaderSizeVersion1 : kImageHeaderSize;
    if (file.size() < headerSize)
        return "too short for an image file"s;
    // Page size, length and signature are read only after the header CRC matches.
    if (crc32(file.first(headerSize - 4)) != proto::getU32(file, headerSize - 4))
        return "image header is damaged"s;
    Image image;
    const std::uint32_t pageSize = proto::getU16(file, 10);
    const std::uint32_t length = proto::getU32(file, 12);
    if (!plausiblePageSize(pageSize))
        return "image has an impossible page size of " + std::to_string(pageSize) + " bytes";
    // Example with a 128-byte page: 1 MiB is 8192 pages and passes; 1000 bytes is not whole pages
    // and fails; the page count must fit in 16 bits.
    if (length == 0 || length > kMaxImageData || length % pageSize != 0 || length / pageSize > 0xFFFF)
        return "image has an impossible length of " + std::to_string(length) + " bytes";
    if (version >= 2) {
        const std::uint32_t signature = proto::getU32(file, 20);
        if (signature > kMaxSignature)
            return "image has an impossible device signature " + std::to_string(signature);
        image.signature = signature;
    }
    // The file must end exactly where the data ends; trailing bytes are refused too.
    if (file.size() != headerSize + length)
        return "image file is " + std::to_string(file.size()) + " bytes long; its header promises "
               + std::to_string(headerSize + length);
    image.pageSize = static_cast<std::uint16_t>(pageSize);
    image.data.assign(file.begin() + static_cast<std::ptrdiff_t>(headerSize), file.end());
    image.crc = proto::getU32(file, 16);
    // The data CRC is checked last, over the copied data.
    if (crc32(image.data) != image.crc)
        return "image data is damaged (CRC-32 does not match)"s;
    return image;
}

}  // namespace krt::firmware
