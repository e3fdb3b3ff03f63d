/*
 * Parses Intel HEX text line by line into a flat image of limit bytes. Each line is turned from
 * hex digits into bytes, its length and checksum are checked, and it is handled by record type:
 * data records write into the image while a bitmap of filled addresses refuses overlaps, and
 * address records set the base added to later offsets. The first problem ends parsing and is
 * returned with its 1-based line number.
 */
#include "firmware/IntelHex.h"

#include <algorithm>
#include <optional>

namespace krt::firmware {

namespace {

constexpr std::size_t kSegmentSize = 0x10000;

std::optional<std::uint8_t> hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

std::string hexAddress(std::size_t address)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text = "0x";
    // Always eight digits: 0x1F40 gives "0x00001F40", and bits above 32 are dropped.
    for (int shift = 28; shift >= 0; shift -= 4)
        text += digits[(address >> shift) & 0xF];
    return text;
}

}  // namespace

std::string describe(const HexError& error)
{
    if (error.line == 0)
        return error.message;
    return "line " + std::to_string(error.line) + ": " + error.message;
}

std::variant<HexData, HexError> readIntelHex(std::string_view text, std::size_t limit)
{
    HexData out;
    // Unfilled bytes read 0xFF, and filled records which addresses came from records, so a record
    // that writes 0xFF still counts as data.
    out.bytes.assign(limit, 0xFF);
    std::vector<bool> filled(limit, false);
    std::size_t base = 0;
    bool ended = false;
    int lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++lineNumber;
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // After the last line pos may pass text.size() by one, which ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto fail = [&](std::string message) -> std::variant<HexData, HexError> {
            return HexError{lineNumber, std::move(message)};
        };
        // Only empty lines may follow the end record.
        if (ended) {
            if (!line.empty())
                return fail("text after the end record");
            continue;
        }
        if (line.empty() || line[0] != ':')
            return fail("not a record: a record starts with ':'");
        // The shortest record is 11 characters: the colon and ten digits for count, two address
        // bytes, type and checksum. A colon plus whole bytes always gives an odd length.
        if (line.size() < 11 || line.size() % 2 == 0)
            return fail("record of an impossible length");
        std::vector<std::uint8_t> record;
        record.reserve(line.size() / 2);
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const auto hi = hexDigit(line[i]);
            const auto lo = hexDigit(line[i + 1]);
            if (!hi || !lo)
                return fail("character that is not a hexadecimal digit in column " + std::to_string(hi ? i + 2 : i + 1));
            record.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
        }
        const std::size_t count = record[0];
        // Count, two address bytes, type and checksum make the 5 bytes around the data.
        if (record.size() != count + 5)
            return fail("byte count " + std::to_string(count) + " does not match the record's length");
        // All bytes, the checksum included, must sum to 0 modulo 256: ":0100000055AA" gives 0x01 +
        // 0x55 + 0xAA = 0x100, which passes.
        std::uint8_t sum = 0;
        for (auto b : record)
            sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0)
            return fail("checksum does not match");
        const std::size_t offset = static_cast<std::size_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record.data() + 4;
        switch (type) {
        case 0x00: {
            // Data may not wrap inside its segment: 16 bytes at offset 0xFFF0 end exactly at
            // 0x10000 and pass, while 17 fail.
            if (offset + count > kSegmentSize)
                return fail("data runs past the end of its 64 KiB segment");
            const std::size_t first = base + offset;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t address = first + i;
                if (address >= limit)
                    return fail("data at " + hexAddress(address) + " lies beyond the largest application size of "
                                + std::to_string(limit) + " bytes");
                if (filled[address])
                    return fail("data at " + hexAddress(address) + " overlaps an earlier record");
                filled[address] = true;
                out.bytes[address] = data[i];
            }
            // A record with no data is counted but leaves end unchanged.
            if (count > 0)
                out.end = std::max(out.end, first + count);
            ++out.dataRecords;
            break;
        }
        case 0x01:
            if (count != 0)
                return fail("end record with data");
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2)
                return fail("address record needs exactly 2 data bytes");
            base = static_cast<std::size_t>(data[0] << 8 | data[1]);
            // Each address record replaces the base: type 02 with 0x1000 and type 04 with 0x0001
            // both give 0x10000.
            base = type == 0x02 ? base << 4 : base << 16;
            break;
        case 0x03:
        case 0x05:
            if (count != 4)
                return fail("start address record needs exactly 4 data bytes");
            break;
        default:
            return fail("unknown record type " + std::to_string(type));
        }
    }
    if (!ended)
        return HexError{lineNumber, "no end record"};
    return out;
}

}  // namespace krt::firmware
