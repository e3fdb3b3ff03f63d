#pragma once
// The link between the library and the controller's bootloader, as bytes
// (docs/bootloader-protocol.md). No I/O here: both sides, the library and the
// emulated controller, build and take apart their frames with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krt::firmware::proto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kSignText = "BOOTLOADER>\x1E";
// Version 1 knows W, V and G. Version 2 adds the page checksums (C) and the
// page erase (E), and listens for the sign text after every reset. A later
// version keeps all of version 2, so the library takes it as version 2.
inline constexpr int kProtocolVersion = 2;
inline constexpr int kFirstProtocolVersion = 1;

// Requests, tool to bootloader. Every request but the sign text ends in a
// CRC-16 (big-endian) over all its bytes before it.
inline constexpr std::uint8_t kWritePage = 'W';  // page (2), data (page size), crc
inline constexpr std::uint8_t kVerify = 'V';     // expected CRC-32 of the application area (4), crc
inline constexpr std::uint8_t kGo = 'G';         // crc
// Version 2 only:
inline constexpr std::uint8_t kPageSums = 'C';   // first page (2), page count (2), crc
inline constexpr std::uint8_t kErasePage = 'E';  // page (2), crc

// Responses, bootloader to tool: code, payload length, payload, CRC-16 over all before.
inline constexpr std::uint8_t kInfo = 'I';  // device information block
inline constexpr std::uint8_t kAck = 'K';   // done; payload as below
inline constexpr std::uint8_t kNak = 'N';   // refused; payload as below plus a reason byte
inline constexpr std::uint8_t kSums = 'S';  // first page (2), then a CRC-16 per page
// Pages whose checksums one S response carries at most (its length is one byte).
inline constexpr std::size_t kSumsPerResponse = 120;

enum class NakReason : std::uint8_t {
    BadChecksum = 1,  // the request was damaged on the way; the bootloader waits for silence
    OutOfRange = 2,   // page number beyond the application area
    Overrun = 3,      // page came while both page buffers were full
    Mismatch = 4,     // verify: the application area has another CRC-32
    NotVerified = 5,  // go: no verified application to start
};
[[nodiscard]] std::string_view reasonText(NakReason reason);

// A pause of this length on the line ends any partial request: the bootloader
// drops it and listens for a new one. After a refused request it ignores the
// line until such a pause.
inline constexpr std::chrono::milliseconds kSilence{15};
// Time from the sign text until the bootloader listens, after the application
// restarted into it; and from an acknowledged go until the application listens.
inline constexpr std::chrono::milliseconds kRestartTime{10};
// Time one page takes to write (or erase) on the real part.
inline constexpr std::chrono::microseconds kPageWriteTime{4500};
// Version 2: after a reset or power-up with a verified application, the
// bootloader listens this long for the sign text before it starts the
// application. It spans at least three sign texts at 4800 baud with the
// tool's settings (25 ms of sign and at most 25 ms of wait apart), so one
// sign cut by the power-up and one lost to noise still leave a whole one.
inline constexpr std::chrono::milliseconds kListenWindow{200};

inline constexpr std::size_t kMaxNameLength = 32;
inline constexpr std::size_t kMaxInfoLength = 64;

[[nodiscard]] Bytes encodeWritePage(std::uint16_t page, std::span<const std::uint8_t> data);
[[nodiscard]] Bytes encodeVerify(std::uint32_t expectedCrc);
[[nodiscard]] Bytes encodeGo();
[[nodiscard]] Bytes encodePageSums(std::uint16_t firstPage, std::uint16_t count);
[[nodiscard]] Bytes encodeErasePage(std::uint16_t page);
// A page's checksum in an S response: the link's CRC-16 over its bytes.
[[nodiscard]] std::uint16_t pageChecksum(std::span<const std::uint8_t> page);
// Length of a whole request that starts with `command` (0: no such request).
[[nodiscard]] std::size_t requestLength(std::uint8_t command, std::size_t pageSize);
// True when the request's last two bytes are the CRC-16 of the rest.
[[nodiscard]] bool requestIntact(std::span<const std::uint8_t> request);

struct Response {
    std::uint8_t code = 0;
    Bytes payload;
    friend bool operator==(const Response&, const Response&) = default;
};
[[nodiscard]] Bytes encodeResponse(std::uint8_t code, std::span<const std::uint8_t> payload);
// Acknowledgement or refusal of a page: page (2) [, reason].
[[nodiscard]] Bytes encodePageAck(std::uint16_t page);
[[nodiscard]] Bytes encodePageNak(std::uint16_t page, NakReason reason);
// Checksums of the pages from firstPage on (at most kSumsPerResponse).
[[nodiscard]] Bytes encodeSums(std::uint16_t firstPage, std::span<const std::uint16_t> sums);

// Takes the bootloader's byte stream apart into responses. Bytes that do not
// start a valid response are skipped one at a time, so the parser finds its
// way back after a damaged or partial response.
class ResponseParser {
public:
    void feed(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::optional<Response> next();
    void clear() { buffer_.clear(); }
    [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }
    [[nodiscard]] std::size_t skipped() const { return skipped_; }

private:
    Bytes buffer_;
    std::size_t skipped_ = 0;
};

struct DeviceInfo {
    std::uint32_t signature = 0;
    std::uint32_t flashSize = 0;
    std::uint32_t appFlashSize = 0;
    std::uint16_t pageSize = 0;
    std::uint16_t eepromSize = 0;
    std::uint16_t sramSize = 0;
    std::uint16_t sramStart = 0;
    std::uint16_t bootloaderVersion = 0;
    bool bootSection = false;
    std::uint8_t cryptoFlags = 0;
    bool appValid = false;
    std::uint16_t appVersion = 0;
    std::string name;
    std::string info;
    // As the block gave it (the library takes anything above its own as its own).
    std::uint8_t protocolVersion = kProtocolVersion;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

    [[nodiscard]] bool hasPageSums() const { return protocolVersion >= 2; }
};

[[nodiscard]] Bytes encodeInfo(const DeviceInfo& info);
// The block's payload, checked for sizes a bootloader can have; nothing and
// a reason in *why when it is not one.
[[nodiscard]] std::optional<DeviceInfo> decodeInfo(std::span<const std::uint8_t> payload, std::string* why);

// Big-endian helpers.
void putU16(Bytes& out, std::uint16_t v);
void putU32(Bytes& out, std::uint32_t v);
[[nodiscard]] std::uint16_t getU16(std::span<const std::uint8_t> in, std::size_t at);
[[nodiscard]] std::uint32_t getU32(std::span<const std::uint8_t> in, std::size_t at);

}  // namespace krt::firmware::proto
