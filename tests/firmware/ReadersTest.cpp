// The readers of outside files: Intel HEX and image files, as tables.
#include "firmware/BootProtocol.h"
#include "firmware/Compile.h"
#include "firmware/Crc.h"
#include "firmware/ImageFile.h"
#include "firmware/IntelHex.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace krt::firmware {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace proto = krt::firmware::proto;

TEST(Crc, MatchesTheStandardCheckValues)
{
    const std::string check = "123456789";
    const Bytes b(check.begin(), check.end());
    EXPECT_EQ(crc32(b), 0xCBF43926u);
    EXPECT_EQ(crc16(b), 0x29B1);
    // crc32's second argument continues a running value, so the CRC of the first 4 bytes fed into
    // the CRC of the rest equals the CRC of the whole string.
    EXPECT_EQ(crc32(std::span(b).subspan(4), crc32(std::span(b).first(4))), crc32(b));
}

// A readable HEX text with the `end` that readIntelHex must report, and the bytes it must hold at
// the given addresses.
struct GoodHex {
    const char* name;
    std::string text;
    std::size_t end;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // address, value
};

TEST(IntelHex, ReadsGoodFiles)
{
    // In ":020000000102FB", the count is 02, the address 0000, the type 00 and the data 01 02. The
    // sum is 02+01+02 = 05, so the checksum is 0x100-0x05 = 0xFB. A type-02 base of 0x0010 is
    // multiplied by 16, which puts the byte at 0x100 and the end at 0x101. The gap case expects
    // the unwritten byte 1 to read 0xFF.
    const GoodHex cases[] = {
        {"two records, LF", ":020000000102FB\n:020002000304F5\n:00000001FF\n", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"CR LF and a gap filled with FF", ":0100000011EE\r\n:0100040022D9\r\n:00000001FF\r\n", 5, {{0, 0x11}, {1, 0xFF}, {4, 0x22}}},
        {"lower-case digits", ":01000000ab54\n:00000001ff\n", 1, {{0, 0xAB}}},
        {"segment base (02)", ":020000020010EC\n:0100000055AA\n:00000001FF\n", 0x101, {{0x100, 0x55}}},
        {"linear base (04) of 0", ":020000040000FA\n:010010007778\n:00000001FF\n", 0x11, {{0x10, 0x77}}},
        {"start records ignored", ":0400000300000000F9\n:04000005000000F007\n:0100000042BD\n:00000001FF\n", 1, {{0, 0x42}}},
        {"empty lines after the end", ":0100000042BD\n:00000001FF\n\n\n", 1, {{0, 0x42}}},
    };
    for (const auto& c : cases) {
        // 0x8000 is the limit the "beyond" case crosses: a linear base of 0x0001 puts its byte at
        // 0x10000.
        auto read = readIntelHex(c.text, 0x8000);
        // On failure the reason is printed, and the loop goes on to the next case instead of
        // reading a HexData that is not there.
        const auto* error = std::get_if<HexError>(&read);
        if (error) {
            ADD_FAILURE() << c.name << ": " << describe(*error);
            continue;
        }
        const auto& hex = std::get<HexData>(read);
        EXPECT_EQ(hex.end, c.end) << c.name;
        for (const auto& [address, value] : c.bytes)
            EXPECT_EQ(hex.bytes.at(address), value) << c.name << " at " << address;
    }
}

struct BadHex {
    const char* name;
    std::string text;
    // The line number the error must report. The empty file expects 0, since it has no line at
    // all.
    int line;
    const char* says;
};

TEST(IntelHex, RefusesBadFilesWithTheLineNumber)
{
    const BadHex cases[] = {
        {"bad checksum", ":0100000011EF\n:00000001FF\n", 1, "checksum"},
        {"no colon", "0100000011EE\n:00000001FF\n", 1, "starts with ':'"},
        {"not hex", ":01000000G1EE\n:00000001FF\n", 1, "hexadecimal"},
        {"count too large", ":0200000011ED\n:00000001FF\n", 1, "byte count"},
        {"odd length", ":0100000011E\n:00000001FF\n", 1, "length"},
        {"unknown type 06", ":00000006FA\n:00000001FF\n", 1, "unknown record type"},
        {"no end record", ":0100000011EE\n", 1, "no end record"},
        {"empty file", "", 0, "no end record"},
        {"overlap", ":020000000102FB\n:01000100FFFF\n:00000001FF\n", 2, "overlaps"},
        {"beyond the application", ":020000040001F9\n:0100000011EE\n:00000001FF\n", 2, "beyond the largest application size"},
        {"past its segment", ":02FFFF000102FD\n:00000001FF\n", 1, "64 KiB segment"},
        {"address record of 1 byte", ":0100000400FB\n:00000001FF\n", 1, "exactly 2"},
        {"end record with data", ":01000001AA54\n", 1, "end record with data"},
        {"text after the end", ":00000001FF\n:0100000011EE\n", 2, "after the end record"},
        {"blank line inside", ":0100000011EE\n\n:00000001FF\n", 2, "starts with ':'"},
    };
    for (const auto& c : cases) {
        auto read = readIntelHex(c.text, 0x8000);
        const auto* error = std::get_if<HexError>(&read);
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->line, c.line) << c.name;
        EXPECT_NE(error->message.find(c.says), std::string::npos) << c.name << ": " << error->message;
    }
}

// An encoder under test, with the header size it must produce and the signature that decoding must
// return; version 1 carries none.
struct ImageFormat {
    const char* name;
    std::function<Bytes(std::uint16_t, const Bytes&)> encode;
    std::size_t headerSize;
    std::optional<std::uint32_t> signature;
};

const ImageFormat kImageFormats[] = {
    {"version 2", [](std::uint16_t p, const Bytes& d) { return encodeImage(p, d, 0x1E950F); }, kImageHeaderSize,
     0x1E950F},
    {"version 1", [](std::uint16_t p, const Bytes& d) { return encodeImageVersion1(p, d); }, kImageHeaderSizeVersion1,
     std::nullopt},
};

TEST(ImageFile, RoundTripsAndRefusesEveryDamage)
{
    Bytes data(256);
    // i * 7 wraps modulo 256, so the pattern differs from byte to byte and data damage at any
    // offset changes the CRC-32.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    for (const auto& format : kImageFormats) {
        SCOPED_TRACE(format.name);
        const Bytes good = format.encode(128, data);
        ASSERT_EQ(good.size(), format.headerSize + data.size());
        auto decoded = decodeImage(good);
        ASSERT_TRUE(std::holds_alternative<Image>(decoded)) << std::get<std::string>(decoded);
        EXPECT_EQ(std::get<Image>(decoded).data, data);
        // 256 data bytes in 128-byte pages make 2 pages.
        EXPECT_EQ(std::get<Image>(decoded).pageCount(), 2u);
        EXPECT_EQ(std::get<Image>(decoded).signature, format.signature);
        // Re-encoding the decoded Image must give back the same bytes.
        EXPECT_EQ(encodeImage(std::get<Image>(decoded)), good);

        auto with = [&](std::size_t at, std::uint8_t value) {
            Bytes b = good;
            b[at] = value;
            return b;
        };
        struct Bad {
            const char* name;
            Bytes file;
            const char* says;
        };
        // Each damage is applied to a copy of the good file. "truncated" and "trailing byte"
        // change only the length, so the size promised in the header no longer matches.
        const Bad cases[] = {
            {"empty", {}, "too short"},
            {"magic", with(0, 'X'), "not an image file"},
            {"version", with(9, 3), "format version"},
            {"header damaged", with(13, 0x7F), "header is damaged"},
            {"header's check damaged", with(format.headerSize - 1, good[format.headerSize - 1] ^ 1), "header is damaged"},
            {"data damaged", with(format.headerSize + 5, 0), "CRC-32"},
            {"truncated", Bytes(good.begin(), good.end() - 1), "header promises"},
            {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }(), "header promises"},
            {"page size 100", format.encode(100, Bytes(200)), "page size"},
            {"length not whole pages", format.encode(128, Bytes(200)), "length"},
            {"no data", format.encode(128, {}), "length"},
        };
        for (const auto& c : cases) {
            auto d = decodeImage(c.file);
            ASSERT_TRUE(std::holds_alternative<std::string>(d)) << c.name;
            EXPECT_NE(std::get<std::string>(d).find(c.says), std::string::npos) << c.name << ": " << std::get<std::string>(d);
        }
    }
}

TEST(ImageFile, Version2CarriesTheSignatureInItsCheckedHeader)
{
    const Bytes data(128, 0x5A);
    const Bytes file = encodeImage(128, data, 0x1E9514);
    // The version is at offset 8 and the signature at offset 20. The header check over the first
    // 24 bytes sits at offset 24.
    EXPECT_EQ(proto::getU16(file, 8), 2);
    EXPECT_EQ(proto::getU32(file, 20), 0x1E9514u);
    EXPECT_EQ(std::get<Image>(decodeImage(file)).signature, 0x1E9514u);
    // Another signature under a header check made for it is still no device's.
    Bytes wide = file;
    // Byte 20 is the signature's top byte. Setting it to 1 and then rewriting the header check
    // means the check passes, so only the signature value can cause the refusal.
    wide[20] = 0x01;
    const std::uint32_t check = crc32(std::span(wide).first(24));
    // The check is stored most significant byte first, at offsets 24 to 27.
    for (int i = 0; i < 4; ++i)
        wide[24 + i] = static_cast<std::uint8_t>(check >> (24 - 8 * i));
    const auto d = decodeImage(wide);
    ASSERT_TRUE(std::holds_alternative<std::string>(d));
    EXPECT_NE(std::get<std::string>(d).find("signature"), std::string::npos) << std::get<std::string>(d);
}

TEST(Compile, BuildsTheWholeApplicationAreaFromAHexFile)
{
    // The record puts 12 34 at address 0: 02+12+34 = 0x48, so the checksum is 0xB8. With {128,
    // 1024}, the image covers 1024 bytes and every byte past the two is expected to be 0xFF.
    auto compiled = compileHex(":020000001234B8\n:00000001FF\n", {128, 1024});
    ASSERT_TRUE(std::holds_alternative<Bytes>(compiled)) << std::get<std::string>(compiled);
    auto image = std::get<Image>(decodeImage(std::get<Bytes>(compiled)));
    ASSERT_EQ(image.data.size(), 1024u);
    EXPECT_EQ(image.signature, 0x1E950Fu);  // the KRT-Zara's part when no device is connected
    EXPECT_EQ(image.data[0], 0x12);
    EXPECT_EQ(image.data[1], 0x34);
    EXPECT_EQ(image.data[2], 0xFF);
    // A HEX file with only an end record gives this error text, not an image.
    EXPECT_EQ(std::get<std::string>(compileHex(":00000001FF\n", {128, 1024})), "the file holds no data");
}

}  // namespace
}  // namespace krt::firmware
