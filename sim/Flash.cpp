/*
 * Builds repeatable application images, writes and reads the state-file lines for the application
 * area, and writes Intel HEX. formatFlash writes the status line, then one line per 64-byte row
 * with its decimal start offset and uppercase hex, and leaves out rows that are all 0xFF.
 * parseFlash starts from an all-0xFF area of appSize and fills in each row it reads, so rows that
 * were left out come back erased. Both directions share the row size and the hex alphabet.
 */
#include "sim/Flash.h"

#include <algorithm>
#include <charconv>

namespace krt::sim {

namespace {

constexpr std::size_t kRow = 64;
constexpr std::string_view kApplication = "application";
constexpr std::string_view kFlash = "flash";
const char* const kDigits = "0123456789ABCDEF";

void appendHexByte(std::string& out, std::uint8_t b)
{
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\r' || line[pos] == '\t'))
            ++pos;
        auto end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\r' && line[end] != '\t')
            ++end;
        if (end > pos)
            out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::uint16_t FlashState::version() const
{
    // With fewer than two bytes there is no version word, and 0xFFFF is returned. Otherwise, last
    // bytes 0x00 0x0B give 11.
    if (app.size() < 2)
        return 0xFFFF;
    return static_cast<std::uint16_t>(app[app.size() - 2] << 8 | app.back());
}

std::vector<std::uint8_t> makeApplication(std::uint16_t version, std::size_t appSize)
{
    // std::max keeps room for the version word even when appSize is 0 or 1.
    std::vector<std::uint8_t> app(std::max<std::size_t>(appSize, 2));
    // A fixed generator seeded by the version: each version is its own image,
    // and every run makes the same bytes.
    std::uint32_t x = 0x9E3779B9u ^ (static_cast<std::uint32_t>(version) * 0x85EBCA6Bu);
    // Each byte takes the top 8 bits of the state after one 32-bit xorshift step with shifts 13,
    // 17 and 5.
    for (auto& b : app) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    // The version overwrites the last two generated bytes, so version() on the result returns the
    // version that was passed in.
    app[app.size() - 2] = static_cast<std::uint8_t>(version >> 8);
    app[app.size() - 1] = static_cast<std::uint8_t>(version);
    return app;
}

std::string formatFlash(const FlashState& flash)
{
    std::string out = std::string(kApplication) + (flash.valid ? " valid\n" : " unverified\n");
    // The last row may be short: an area of 100 bytes gives rows at 0 and 64, and the second row
    // holds 36 bytes.
    for (std::size_t at = 0; at < flash.app.size(); at += kRow) {
        const auto row = std::span(flash.app).subspan(at, std::min(kRow, flash.app.size() - at));
        if (std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0xFF; }))
            continue;
        out += kFlash;
        out += ' ';
        out += std::to_string(at);
        out += ' ';
        for (auto b : row)
            appendHexByte(out, b);
        out += '\n';
    }
    return out;
}

bool isFlashLine(std::string_view line)
{
    const auto w = words(line);
    return !w.empty() && (w[0] == kApplication || w[0] == kFlash);
}

std::optional<FlashState> parseFlash(const std::vector<std::string_view>& lines, std::size_t appSize)
{
    FlashState flash;
    flash.app.assign(appSize, 0xFF);
    // The extra slot covers a shorter last row when appSize is not a multiple of 64.
    std::vector<bool> seen(appSize / kRow + 1, false);
    bool haveStatus = false;
    for (auto line : lines) {
        const auto w = words(line);
        // Only the first status line is taken; a second status line fails the "flash" check below
        // and rejects the whole input.
        if (w.size() == 2 && w[0] == kApplication && !haveStatus && (w[1] == "valid" || w[1] == "unverified")) {
            haveStatus = true;
            flash.valid = w[1] == "valid";
            continue;
        }
        if (w.size() != 3 || w[0] != kFlash)
            return std::nullopt;
        std::size_t at = 0;
        const auto [ptr, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), at);
        // The offset must be a whole decimal number, a multiple of 64, inside the area, and not
        // given twice.
        if (ec != std::errc{} || ptr != w[1].data() + w[1].size() || at % kRow != 0 || at >= appSize || seen[at / kRow])
            return std::nullopt;
        const auto hex = w[2];
        // The hex must describe exactly one row: 64 bytes, or fewer only for the last, short row.
        if (hex.size() % 2 != 0 || hex.size() / 2 != std::min(kRow, appSize - at))
            return std::nullopt;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hexValue(hex[i]);
            const int lo = hexValue(hex[i + 1]);
            // Only the digits 0-9 and A-F are accepted, so lowercase hex rejects the input.
            if (hi < 0 || lo < 0)
                return std::nullopt;
            flash.app[at + i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        seen[at / kRow] = true;
    }
    // Rows are optional, but the status line is required.
    if (!haveStatus)
        return std::nullopt;
    return flash;
}

std::string formatIntelHex(std::span<const std::uint8_t> data)
{
    constexpr std::size_t kRecord = 32;
    std::string out;
    auto record = [&](std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> bytes) {
        // The checksum is the two's complement of the sum of the count, address, type and data
        // bytes, so all bytes of a record add up to 0 mod 256.
        std::uint8_t sum = static_cast<std::uint8_t>(bytes.size() + (address >> 8) + (address & 0xFF) + type);
        out += ':';
        appendHexByte(out, static_cast<std::uint8_t>(bytes.size()));
        appendHexByte(out, static_cast<std::uint8_t>(address >> 8));
        appendHexByte(out, static_cast<std::uint8_t>(address));
        appendHexByte(out, type);
        for (auto b : bytes) {
            appendHexByte(out, b);
            sum = static_cast<std::uint8_t>(sum + b);
        }
        appendHexByte(out, static_cast<std::uint8_t>(-sum));
        out += "\r\n";
    };
    for (std::size_t at = 0; at < data.size(); at += kRecord) {
        // At each 64 KiB boundary after the first, a type 04 record carries the upper 16 address
        // bits; at = 0x10000 gives the bytes 00 01. Because 0x10000 is a multiple of 32, these
        // boundaries always fall at the start of a record.
        if (at % 0x10000 == 0 && at != 0) {
            const std::uint8_t upper[2] = {static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16)};
            record(0x04, 0, upper);
        }
        record(0x00, static_cast<std::uint16_t>(at), data.subspan(at, std::min(kRecord, data.size() - at)));
    }
    // The end record has no data; its checksum is 0xFF, giving ":00000001FF".
    record(0x01, 0, {});
    return out;
}

}  // namespace krt::sim
