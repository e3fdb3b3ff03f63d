#pragma once
// A strict Intel HEX reader: every record is checked before anything is used.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace krt::firmware {

struct HexData {
    std::vector<std::uint8_t> bytes;  // `limit` bytes, 0xFF where no record put data
    std::size_t end = 0;              // one past the highest address with data
    int dataRecords = 0;
};

struct HexError {
    int line = 0;  // 1-based; 0 when the complaint is about the file as a whole
    std::string message;
};

// "line 12: ..." or the message alone for line 0.
[[nodiscard]] std::string describe(const HexError& error);

// Records 00 (data), 01 (end), 02 and 04 (address bases) are used; 03 and 05
// (start addresses) are checked and ignored. Refused: a bad checksum or
// character, a record of the wrong length or unknown type, data below an
// address already filled, data at or beyond `limit`, data after the end
// record, and a missing end record. Lines end in LF or CR LF.
[[nodiscard]] std::variant<HexData, HexError> readIntelHex(std::string_view text, std::size_t limit);

}  // namespace krt::firmware
