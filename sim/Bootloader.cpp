#include "sim/Bootloader.h"

#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"

#include <algorithm>
#include <utility>

namespace krt::sim {

namespace proto = firmware::proto;

namespace {

Time asTime(std::chrono::microseconds d)
{
    return std::chrono::duration_cast<Time>(d);
}

}  // namespace

Bootloader::Bootloader(const BootOptions& options, bool wire, FlashState flash)
    : options_(options), wire_(wire), flash_(std::move(flash))
{
    flash_.app.resize(options_.device.appFlashSize, 0xFF);
}

void Bootloader::start(Time listenFrom)
{
    listenFrom_ = listenFrom;
    heard_.clear();
    frame_.clear();
    lastByteEnd_.reset();
    resync_ = false;
    session_ = false;
}

void Bootloader::receive(std::span<const std::uint8_t> bytes, Time now, int baud)
{
    if (dead_)
        return;
    const Time byteTime = wire_ ? wireTime(1, baud) : Time{0};
    for (auto b : bytes) {
        const Time start = wire_ ? std::max(now, lineEnd_) : now;
        lineEnd_ = start + byteTime;
        heard_.push_back({b, start, lineEnd_, baud});
    }
    advance(now);
}

void Bootloader::advance(Time now)
{
    while (!dead_ && !heard_.empty() && heard_.front().end <= now) {
        const Heard h = heard_.front();
        heard_.pop_front();
        handle(h);
    }
}

std::optional<Time> Bootloader::nextDeadline() const
{
    if (dead_ || heard_.empty())
        return std::nullopt;
    return heard_.front().end;
}

std::vector<Bootloader::Outgoing> Bootloader::takeOutgoing()
{
    return std::exchange(out_, {});
}

bool Bootloader::takeApplicationStart()
{
    return std::exchange(applicationStart_, false);
}

bool Bootloader::takeValidityChanged()
{
    return std::exchange(validityChanged_, false);
}

void Bootloader::ignoreUntilSilence()
{
    frame_.clear();
    resync_ = true;
}

void Bootloader::handle(const Heard& h)
{
    if (h.start < listenFrom_)
        return;  // still starting up
    if (lastByteEnd_ && h.start - *lastByteEnd_ >= proto::kSilence) {
        frame_.clear();
        resync_ = false;
    }
    lastByteEnd_ = h.end;
    if (resync_)
        return;
    if (!frame_.empty() && h.baud != frameBaud_) {
        ignoreUntilSilence();
        return;
    }
    if (frame_.empty())
        frameBaud_ = h.baud;
    std::uint8_t b = h.byte;
    if (frame_.size() == 3 + kFaultByte && frame_[0] == proto::kWritePage) {
        const int page = proto::getU16(frame_, 1);
        if (page == options_.faults.dropBytePage && !dropDone_) {
            dropDone_ = true;
            return;
        }
        if (page == options_.faults.corruptBytePage && !corruptDone_) {
            corruptDone_ = true;
            b ^= 0x5A;
        }
    }
    frame_.push_back(b);
    examine(h.end);
}

void Bootloader::examine(Time at)
{
    const auto sign = proto::kSignText;
    if (frame_[0] == static_cast<std::uint8_t>(sign[0])) {
        if (frame_.back() != static_cast<std::uint8_t>(sign[frame_.size() - 1])) {
            ignoreUntilSilence();
            return;
        }
        if (frame_.size() < sign.size())
            return;
        frame_.clear();
        session_ = true;
        sessionBaud_ = frameBaud_;
        const auto& d = options_.device;
        proto::DeviceInfo info{d.signature, d.flashSize, d.appFlashSize, d.pageSize, d.eepromSize, d.sramSize,
                               d.sramStart, d.bootloaderVersion, d.bootSection, 0, flash_.valid, flash_.version(),
                               d.name, d.info};
        respond(at, proto::encodeInfo(info));
        return;
    }
    const std::size_t length = proto::requestLength(frame_[0], options_.device.pageSize);
    if (length == 0 || !session_ || frameBaud_ != sessionBaud_) {
        ignoreUntilSilence();
        return;
    }
    if (frame_.size() < length)
        return;
    const auto frame = std::exchange(frame_, {});
    execute(frame, at);
}

void Bootloader::execute(const std::vector<std::uint8_t>& frame, Time at)
{
    if (frame[0] == proto::kWritePage) {
        writePage(frame, at);
        return;
    }
    if (!proto::requestIntact(frame)) {
        ++refusals_;
        ignoreUntilSilence();  // unanswered: the tool asks again
        return;
    }
    if (frame[0] == proto::kVerify) {
        const std::uint32_t crc = firmware::crc32(flash_.app);
        proto::Bytes payload;
        proto::putU32(payload, crc);
        if (crc != proto::getU32(frame, 1)) {
            payload.push_back(static_cast<std::uint8_t>(proto::NakReason::Mismatch));
            respond(at, proto::encodeResponse(proto::kNak, payload));
            return;
        }
        if (!flash_.valid) {
            flash_.valid = true;
            validityChanged_ = true;
        }
        respond(at, proto::encodeResponse(proto::kAck, payload));
        return;
    }
    // Go: only a verified application is started.
    if (!flash_.valid) {
        const std::uint8_t reason = static_cast<std::uint8_t>(proto::NakReason::NotVerified);
        respond(at, proto::encodeResponse(proto::kNak, std::span(&reason, 1)));
        return;
    }
    respond(at, proto::encodeResponse(proto::kAck, {}));
    session_ = false;
    applicationStart_ = true;
}

void Bootloader::writePage(const std::vector<std::uint8_t>& frame, Time at)
{
    const std::uint16_t page = proto::getU16(frame, 1);
    if (!proto::requestIntact(frame)) {
        ++refusals_;
        respond(at, proto::encodePageNak(page, proto::NakReason::BadChecksum));
        ignoreUntilSilence();
        return;
    }
    const std::size_t pageSize = options_.device.pageSize;
    if (static_cast<std::size_t>(page) >= flash_.app.size() / pageSize) {
        respond(at, proto::encodePageNak(page, proto::NakReason::OutOfRange));
        return;
    }
    // Two page buffers: one being written, one waiting for the flash.
    if (flashBusyUntil_ > at && bufferBusyUntil_ > at) {
        respond(at, proto::encodePageNak(page, proto::NakReason::Overrun));
        return;
    }
    const Time writeStart = std::max(at, flashBusyUntil_);
    if (writeStart > at)
        bufferBusyUntil_ = writeStart;
    flashBusyUntil_ = writeStart + (wire_ ? asTime(proto::kPageWriteTime) : Time{0});
    if (flash_.valid) {
        flash_.valid = false;
        validityChanged_ = true;
    }
    std::copy(frame.begin() + 3, frame.begin() + 3 + static_cast<std::ptrdiff_t>(pageSize),
              flash_.app.begin() + static_cast<std::ptrdiff_t>(page * pageSize));
    written_ = true;
    ++pagesWritten_;
    if (options_.faults.dieAfterPages > 0 && pagesWritten_ >= options_.faults.dieAfterPages) {
        dead_ = true;  // the power fails before the acknowledgement leaves
        return;
    }
    respond(flashBusyUntil_, proto::encodePageAck(page));
}

void Bootloader::respond(Time at, std::vector<std::uint8_t> bytes)
{
    at = std::max(at, lastResponse_);
    lastResponse_ = at;
    out_.push_back({at, sessionBaud_ ? sessionBaud_ : frameBaud_, std::move(bytes)});
}

}  // namespace krt::sim
