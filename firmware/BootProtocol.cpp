/*
 * Builds and parses the frames of the bootloader link, big-endian and checked with CRC-16.
 * Requests are a command byte, fields and a CRC. Responses are a code, a one-byte length, a
 * payload and a CRC, and ResponseParser resynchronises on them byte by byte. encodeInfo and
 * decodeInfo share one fixed field layout, and decodeInfo also rejects sizes a part cannot have.
 */
#include "firmware/BootProtocol.h"

#include "firmware/Crc.h"

#include <algorithm>
#include <bit>

namespace krt::firmware::proto {

namespace {

// Version 1, signature 3, flash and application sizes 4 each, five 16-bit fields 10, three flag
// bytes 3, application version 2: 27 bytes in all.
constexpr std::size_t kInfoFixed = 27;  // bytes before the name's length
// 27 + 1 + 32 + 1 + 64 = 125 bytes. encodeInfo truncates the texts, so it never builds more.
constexpr std::size_t kMaxInfoPayload = kInfoFixed + 1 + kMaxNameLength + 1 + kMaxInfoLength;
constexpr std::size_t kMaxAckPayload = 8;
// 2 + 2 × 120 = 242 bytes.
constexpr std::size_t kMaxSumsPayload = 2 + 2 * kSumsPerResponse;
static_assert(kMaxSumsPayload <= 255, "a response's length is one byte");

// The upper bound of a payload by code. An unknown code allows only 0, so such a frame is kept
// only when its four bytes carry a matching CRC.
std::size_t maxPayload(std::uint8_t code)
{
    switch (code) {
    case kInfo: return kMaxInfoPayload;
    case kAck:
    case kNak: return kMaxAckPayload;
    case kSums: return kMaxSumsPayload;
    default: return 0;
    }
}

// Appends the CRC-16 over every byte already in the frame, high byte first, so a receiver checks
// it over all the bytes before.
void appendCrc(Bytes& frame)
{
    putU16(frame, crc16(frame));
}

}  // namespace

// The reason byte comes from the line, so a value outside the enum falls through to the last line.
std::string_view reasonText(NakReason reason)
{
    switch (reason) {
    case NakReason::BadChecksum: return "damaged on the line";
    case NakReason::OutOfRange: return "page beyond the application area";
    case NakReason::Overrun: return "bootloader buffers full";
    case NakReason::Mismatch: return "application area differs from the image";
    case NakReason::NotVerified: return "no verified application";
    }
    return "unknown reason";
}

void putU16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(Bytes& out, std::uint32_t v)
{
    putU16(out, static_cast<std::uint16_t>(v >> 16));
    putU16(out, static_cast<std::uint16_t>(v));
}

// Does no bounds check, so the caller must make sure at + 1 lies inside in. The size tests in
// decodeInfo do this.
std::uint16_t getU16(std::span<const std::uint8_t> in, std::size_t at)
{
    return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

std::uint32_t getU32(std::span<const std::uint8_t> in, std::size_t at)
{
    return static_cast<std::uint32_t>(getU16(in, at)) << 16 | getU16(in, at + 2);
}

Bytes encodeWritePage(std::uint16_t page, std::span<const std::uint8_t> data)
{
    Bytes frame;
    frame.reserve(data.size() + 5);
    frame.push_back(kWritePage);
    putU16(frame, page);
    frame.insert(frame.end(), data.begin(), data.end());
    appendCrc(frame);
    return frame;
}

Bytes encodeVerify(std::uint32_t expectedCrc)
{
    Bytes frame{kVerify};
    putU32(frame, expectedCrc);
    appendCrc(frame);
    return frame;
}

Bytes encodeGo()
{
    Bytes frame{kGo};
    appendCrc(frame);
    return frame;
}

Bytes encodePageSums(std::uint16_t firstPage, std::uint16_t count)
{
    Bytes frame{kPageSums};
    putU16(frame, firstPage);
    putU16(frame, count);
    appendCrc(frame);
    return frame;
}

Bytes encodeErasePage(std::uint16_t page)
{
    Bytes frame{kErasePage};
    putU16(frame, page);
    appendCrc(frame);
    return frame;
}

std::uint16_t pageChecksum(std::span<const std::uint8_t> page)
{
    return crc16(page);
}

// Tells a receiver how many bytes to collect before checking. For example, W with 128-byte pages
// is 1 + 2 + 128 + 2 = 133.
std::size_t requestLength(std::uint8_t command, std::size_t pageSize)
{
    switch (command) {
    case kWritePage: return 1 + 2 + pageSize + 2;
    case kVerify: return 1 + 4 + 2;
    case kGo: return 1 + 2;
    case kPageSums: return 1 + 2 + 2 + 2;
    case kErasePage: return 1 + 2 + 2;
    default: return 0;
    }
}

// Also checks responses, whose frames end in the same CRC. Fewer than 3 bytes cannot hold one byte
// plus a CRC.
bool requestIntact(std::span<const std::uint8_t> request)
{
    if (request.size() < 3)
        return false;
    const auto body = request.first(request.size() - 2);
    return crc16(body) == getU16(request, request.size() - 2);
}

// The length byte is the payload size cut to 8 bits, so a payload must stay within 255 bytes. Each
// encoder here keeps to that.
Bytes encodeResponse(std::uint8_t code, std::span<const std::uint8_t> payload)
{
    Bytes frame{code, static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    appendCrc(frame);
    return frame;
}

Bytes encodePageAck(std::uint16_t page)
{
    Bytes payload;
    putU16(payload, page);
    return encodeResponse(kAck, payload);
}

Bytes encodePageNak(std::uint16_t page, NakReason reason)
{
    Bytes payload;
    putU16(payload, page);
    payload.push_back(static_cast<std::uint8_t>(reason));
    return encodeResponse(kNak, payload);
}

// Sums beyond kSumsPerResponse are dropped, so the payload stays at most 242 bytes.
Bytes encodeSums(std::uint16_t firstPage, std::span<const std::uint16_t> sums)
{
    Bytes payload;
    putU16(payload, firstPage);
    for (auto sum : sums.first(std::min(sums.size(), kSumsPerResponse)))
        putU16(payload, sum);
    return encodeResponse(kSums, payload);
}

void ResponseParser::feed(std::span<const std::uint8_t> bytes)
{
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Loops until it returns a frame or needs more bytes. For example, K, 2, 00 05, CRC high, CRC low
// gives whole = 6: it returns code K with payload 00 05 and leaves any later bytes buffered.
std::optional<Response> ResponseParser::next()
{
    for (;;) {
        if (buffer_.size() < 2)
            return std::nullopt;
        const std::size_t length = buffer_[1];
        // A length too large for its code means this byte cannot start a response, so the parser
        // drops it and tries the next byte.
        if (length > maxPayload(buffer_[0])) {
            buffer_.erase(buffer_.begin());
            ++skipped_;
            continue;
        }
        const std::size_t whole = 2 + length + 2;
        // A partial frame stays buffered until feed adds the rest.
        if (buffer_.size() < whole)
            return std::nullopt;
        // A bad CRC drops only the first byte, because a real response may begin inside these
        // bytes.
        if (!requestIntact(std::span(buffer_).first(whole))) {
            buffer_.erase(buffer_.begin());
            ++skipped_;
            continue;
        }
        Response r{buffer_[0], Bytes(buffer_.begin() + 2, buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(length))};
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
        return r;
    }
}

Bytes encodeInfo(const DeviceInfo& d)
{
    Bytes p;
    p.push_back(d.protocolVersion);
    p.push_back(static_cast<std::uint8_t>(d.signature >> 16));
    putU16(p, static_cast<std::uint16_t>(d.signature));
    putU32(p, d.flashSize);
    putU32(p, d.appFlashSize);
    putU16(p, d.pageSize);
    putU16(p, d.eepromSize);
    putU16(p, d.sramSize);
    putU16(p, d.sramStart);
    putU16(p, d.bootloaderVersion);
    p.push_back(d.bootSection ? 1 : 0);
    p.push_back(d.cryptoFlags);
    p.push_back(d.appValid ? 1 : 0);
    putU16(p, d.appVersion);
    const auto name = std::string_view(d.name).substr(0, kMaxNameLength);
    const auto info = std::string_view(d.info).substr(0, kMaxInfoLength);
    p.push_back(static_cast<std::uint8_t>(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(static_cast<std::uint8_t>(info.size()));
    p.insert(p.end(), info.begin(), info.end());
    return encodeResponse(kInfo, p);
}

// Reads the 27 fixed bytes at the offsets encodeInfo writes, then two length-prefixed texts that
// must end exactly at the end of the payload.
std::optional<DeviceInfo> decodeInfo(std::span<const std::uint8_t> p, std::string* why)
{
    auto fail = [&](const char* reason) -> std::optional<DeviceInfo> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // 29 is the fixed part plus the two length bytes, so every fixed read below stays in range.
    if (p.size() < kInfoFixed + 2)
        return fail("device information too short");
    if (p[0] < kFirstProtocolVersion)
        return fail("bootloader speaks another protocol version");
    DeviceInfo d;
    // Any newer version is taken as 2.
    d.protocolVersion = std::min<std::uint8_t>(p[0], kProtocolVersion);
    d.signature = static_cast<std::uint32_t>(p[1]) << 16 | getU16(p, 2);
    d.flashSize = getU32(p, 4);
    d.appFlashSize = getU32(p, 8);
    d.pageSize = getU16(p, 12);
    d.eepromSize = getU16(p, 14);
    d.sramSize = getU16(p, 16);
    d.sramStart = getU16(p, 18);
    d.bootloaderVersion = getU16(p, 20);
    d.bootSection = p[22] != 0;
    d.cryptoFlags = p[23];
    d.appValid = p[24] != 0;
    d.appVersion = getU16(p, 25);
    std::size_t at = kInfoFixed;
    const std::size_t nameLength = p[at++];
    // The + 1 keeps room for the info length byte, so a payload cut short after the name also
    // fails here, with this message.
    if (nameLength > kMaxNameLength || at + nameLength + 1 > p.size())
        return fail("device name too long");
    d.name.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + nameLength));
    at += nameLength;
    const std::size_t infoLength = p[at++];
    // The info text must fill the rest exactly, so trailing bytes fail too.
    if (infoLength > kMaxInfoLength || at + infoLength != p.size())
        return fail("device info text too long");
    d.info.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());

    // Sizes a part can have: pages a power of two, the application a whole
    // number of pages inside the flash, the flash within 16 MiB.
    if (d.pageSize < 16 || d.pageSize > 1024 || !std::has_single_bit(d.pageSize))
        return fail("implausible page size");
    // 16u << 20 is 16 MiB, which also keeps the signed 32-bit getters of IBootDevice non-negative.
    if (d.flashSize == 0 || d.flashSize > (16u << 20))
        return fail("implausible flash size");
    // Page numbers travel as 16 bits, so the page count may not pass 0xFFFF. For example, 30720
    // bytes with 128-byte pages is 240 pages.
    if (d.appFlashSize == 0 || d.appFlashSize > d.flashSize || d.appFlashSize % d.pageSize != 0
        || d.appFlashSize / d.pageSize > 0xFFFF)
        return fail("implausible application flash size");
    return d;
}

}  // namespace krt::firmware::proto
