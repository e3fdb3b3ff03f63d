/*
 * Simulates the bootloader's receiving and answering. receive stamps each byte with its start and
 * end on a simulated line and queues it; advance hands every byte whose end has passed to handle,
 * which builds frame_, and examine decides when a frame is whole and passes it to execute. A sign
 * text opens a session at its own rate; anything else before that, at another rate, or broken, is
 * dropped by ignoreUntilSilence until a pause of kSilence. Answers collect in out_ through respond
 * and are drained with the take methods. After start, a listening window may end by starting the
 * application.
 */
#include "sim/Bootloader.h"

#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"

#include <algorithm>
#include <utility>

namespace krt::sim {

namespace proto = firmware::proto;

namespace {

// duration_cast truncates any part of a microsecond that Time cannot hold.
Time asTime(std::chrono::microseconds d)
{
    return std::chrono::duration_cast<Time>(d);
}

}  // namespace

Bootloader::Bootloader(const BootOptions& options, bool wire, FlashState flash)
    : options_(options), wire_(wire), flash_(std::move(flash))
{
    // The image is padded with 0xFF, as erased flash, up to appFlashSize (a longer one is cut), so
    // every page below size / pageSize can be indexed.
    flash_.app.resize(options_.device.appFlashSize, 0xFF);
}

void Bootloader::start(Time listenFrom)
{
    // Only per-boot reception state is reset: flash contents, lineEnd_, lastResponse_, the
    // one-shot fault flags, the counters and dead_ carry over.
    listenFrom_ = listenFrom;
    heard_.clear();
    frame_.clear();
    lastByteEnd_.reset();
    resync_ = false;
    session_ = false;
    applicationStart_.reset();
    flashBusyUntil_ = bufferBusyUntil_ = Time{0};
    windowEnd_.reset();
    // Without this window, windowOver never fires and the bootloader waits for a go.
    if (options_.protocol >= 2 && flash_.valid)
        windowEnd_ = listenFrom + proto::kListenWindow;
}

void Bootloader::receive(std::span<const std::uint8_t> bytes, Time now, int baud)
{
    if (dead_)
        return;
    // With wire_, bytes queue behind lineEnd_ one byte time apart: two bytes at now on a free line
    // take now to now+t and now+t to now+2t. Without it, each starts and ends at now.
    const Time byteTime = wire_ ? wireTime(1, baud) : Time{0};
    for (auto b : bytes) {
        const Time start = wire_ ? std::max(now, lineEnd_) : now;
        lineEnd_ = start + byteTime;
        heard_.push_back({b, start, lineEnd_, baud});
    }
    // Without wire_, the bytes have already ended and are handled here.
    advance(now);
}

// The listening time is over once no request that began in it is still coming in.
bool Bootloader::windowOver(Time now) const
{
    if (!windowEnd_ || session_ || *windowEnd_ > now)
        return false;
    // advance handles this byte first, since it may complete a sign text that cancels the window.
    if (!heard_.empty() && heard_.front().start < *windowEnd_ && heard_.front().end <= now)
        return false;  // heard before the end: handled first
    // A partial frame that is neither being ignored nor followed by kSilence of quiet may still
    // turn out to be a sign text.
    return frame_.empty() || resync_ || !lastByteEnd_ || *lastByteEnd_ + proto::kSilence <= now;
}

void Bootloader::listenTimeOver(Time at)
{
    // Nobody called in time: the verified application starts.
    windowEnd_.reset();
    frame_.clear();
    heard_.clear();
    applicationStart_ = at;
}

void Bootloader::advance(Time now)
{
    while (!dead_) {
        if (windowOver(now)) {
            // A request that ran past the window end moves the start to its last byte.
            listenTimeOver(std::max(*windowEnd_, lastByteEnd_.value_or(Time{0})));
            return;
        }
        // Bytes are handled only once they have fully crossed the line.
        if (heard_.empty() || heard_.front().end > now)
            return;
        const Heard h = heard_.front();
        heard_.pop_front();
        handle(h);
    }
}

std::optional<Time> Bootloader::nextDeadline() const
{
    // The earliest time at which advance has something to do; empty when nothing is pending.
    if (dead_)
        return std::nullopt;
    std::optional<Time> next;
    if (!heard_.empty())
        next = heard_.front().end;
    if (windowEnd_ && !session_) {
        // A request under way when the time ends may still finish.
        Time end = *windowEnd_;
        if (!frame_.empty() && !resync_ && lastByteEnd_)
            end = std::max(end, *lastByteEnd_ + proto::kSilence);
        if (!next || end < *next)
            next = end;
    }
    return next;
}

std::vector<Bootloader::Outgoing> Bootloader::takeOutgoing()
{
    // exchange hands over and clears, so each answer is taken once.
    return std::exchange(out_, {});
}

std::optional<Time> Bootloader::takeApplicationStart()
{
    return std::exchange(applicationStart_, std::nullopt);
}

bool Bootloader::takeValidityChanged()
{
    return std::exchange(validityChanged_, false);
}

void Bootloader::ignoreUntilSilence()
{
    // resync_ stays set until handle sees a pause of at least kSilence.
    frame_.clear();
    resync_ = true;
}

void Bootloader::handle(const Heard& h)
{
    // Such bytes are dropped without touching lastByteEnd_, so they cannot start or end a pause.
    if (h.start < listenFrom_)
        return;  // still starting up
    if (lastByteEnd_ && h.start - *lastByteEnd_ >= proto::kSilence) {
        frame_.clear();
        resync_ = false;
    }
    // Updated even while resyncing, so continuous noise keeps the bootloader deaf until it stops.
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
    // With the letter and the two-byte page number in front, a frame of 3 + kFaultByte bytes means
    // the byte arriving is data byte kFaultByte. Each fault fires once for the lifetime of this
    // object.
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
    // A frame starting like the sign text is matched byte by byte; the first mismatch makes it
    // noise.
    if (frame_[0] == static_cast<std::uint8_t>(sign[0])) {
        if (frame_.back() != static_cast<std::uint8_t>(sign[frame_.size() - 1])) {
            ignoreUntilSilence();
            return;
        }
        if (frame_.size() < sign.size())
            return;
        frame_.clear();
        session_ = true;
        windowEnd_.reset();
        // The session's answers and all later requests use the rate the sign text came at.
        sessionBaud_ = frameBaud_;
        const auto& d = options_.device;
        proto::DeviceInfo info{d.signature, d.flashSize, d.appFlashSize, d.pageSize, d.eepromSize, d.sramSize,
                               d.sramStart, d.bootloaderVersion, d.bootSection, 0, flash_.valid, flash_.version(),
                               d.name, d.info, static_cast<std::uint8_t>(options_.protocol)};
        respond(at, proto::encodeInfo(info));
        return;
    }
    // Page sums and page erase exist only from protocol 2; under protocol 1 their letters count as
    // unknown.
    const bool newer = frame_[0] == proto::kPageSums || frame_[0] == proto::kErasePage;
    const std::size_t length = newer && options_.protocol < 2 ? 0 : proto::requestLength(frame_[0], options_.device.pageSize);
    if (length == 0 || !session_ || frameBaud_ != sessionBaud_) {
        ignoreUntilSilence();
        return;
    }
    if (frame_.size() < length)
        return;
    // frame_ is emptied before execute runs, so a response or fault in execute starts from no
    // partial frame.
    const auto frame = std::exchange(frame_, {});
    execute(frame, at);
}

void Bootloader::execute(const std::vector<std::uint8_t>& frame, Time at)
{
    // Page writes check their own integrity because a bad one is answered with a page NAK.
    if (frame[0] == proto::kWritePage || frame[0] == proto::kErasePage) {
        writePage(frame, at);
        return;
    }
    if (!proto::requestIntact(frame)) {
        ++refusals_;
        // Other damaged requests get no answer at all.
        ignoreUntilSilence();  // unanswered: the tool asks again
        return;
    }
    if (frame[0] == proto::kPageSums) {
        sendSums(frame, at);
        return;
    }
    if (frame[0] == proto::kVerify) {
        // The CRC covers the whole application area, padding included; the device's CRC goes back
        // in both the ACK and the NAK.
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
    // The session ends; Controller picks up applicationStart_ through takeApplicationStart.
    session_ = false;
    applicationStart_ = at;
}

void Bootloader::sendSums(const std::vector<std::uint8_t>& frame, Time at)
{
    const std::size_t first = proto::getU16(frame, 1);
    const std::size_t count = proto::getU16(frame, 3);
    const std::size_t pageSize = options_.device.pageSize;
    // The range is checked in pages: first + count may not pass the number of whole pages in the
    // application area.
    if (count == 0 || first + count > flash_.app.size() / pageSize) {
        proto::Bytes payload;
        proto::putU16(payload, static_cast<std::uint16_t>(first));
        payload.push_back(static_cast<std::uint8_t>(proto::NakReason::OutOfRange));
        respond(at, proto::encodeResponse(proto::kNak, payload));
        return;
    }
    // Each response carries at most kSumsPerResponse checksums and names the page it starts with.
    for (std::size_t from = first; from < first + count; from += proto::kSumsPerResponse) {
        std::vector<std::uint16_t> sums;
        for (std::size_t p = from; p < std::min(first + count, from + proto::kSumsPerResponse); ++p)
            sums.push_back(proto::pageChecksum(std::span(flash_.app).subspan(p * pageSize, pageSize)));
        respond(at, proto::encodeSums(static_cast<std::uint16_t>(from), sums));
    }
}

void Bootloader::writePage(const std::vector<std::uint8_t>& frame, Time at)
{
    const std::uint16_t page = proto::getU16(frame, 1);
    if (!proto::requestIntact(frame)) {
        ++refusals_;
        // The NAK names the page, then resync drops whatever follows of the broken frame.
        respond(at, proto::encodePageNak(page, proto::NakReason::BadChecksum));
        ignoreUntilSilence();
        return;
    }
    const std::size_t pageSize = options_.device.pageSize;
    const bool erase = frame[0] == proto::kErasePage;
    if (static_cast<std::size_t>(page) >= flash_.app.size() / pageSize) {
        respond(at, proto::encodePageNak(page, proto::NakReason::OutOfRange));
        return;
    }
    // Two page buffers: one being written, one waiting for the flash.
    if (flashBusyUntil_ > at && bufferBusyUntil_ > at) {
        respond(at, proto::encodePageNak(page, proto::NakReason::Overrun));
        return;
    }
    // If the flash is busy, this page waits in the buffer until then: with at 10 and flash busy
    // until 15, the write runs from 15 to 15 + kPageWriteTime and a page arriving at 12 is
    // refused.
    const Time writeStart = std::max(at, flashBusyUntil_);
    if (writeStart > at)
        bufferBusyUntil_ = writeStart;
    flashBusyUntil_ = writeStart + (wire_ ? asTime(proto::kPageWriteTime) : Time{0});
    // Two steps, in this order: first the verified mark goes, then the page
    // changes. A power loss between them leaves the old application whole
    // but unverified, so the part stays in its bootloader.
    if (flash_.valid) {
        flash_.valid = false;
        validityChanged_ = true;
        written_ = true;  // the flash no longer holds the factory's verified application
        if (options_.faults.dieAtUnmark) {
            dead_ = true;
            return;
        }
    }
    const auto target = flash_.app.begin() + static_cast<std::ptrdiff_t>(page * pageSize);
    if (erase)
        std::fill_n(target, pageSize, std::uint8_t{0xFF});
    else
        std::copy(frame.begin() + 3, frame.begin() + 3 + static_cast<std::ptrdiff_t>(pageSize), target);
    written_ = true;
    ++pagesWritten_;
    if (options_.faults.dieAfterPages > 0 && pagesWritten_ >= options_.faults.dieAfterPages) {
        dead_ = true;  // the power fails before the acknowledgement leaves
        return;
    }
    // The acknowledgement is timed for when the page write ends.
    respond(flashBusyUntil_, proto::encodePageAck(page));
}

void Bootloader::respond(Time at, std::vector<std::uint8_t> bytes)
{
    // Response times never go backwards, so answers leave in the order they were made; before a
    // session they use the rate of the frame.
    at = std::max(at, lastResponse_);
    lastResponse_ = at;
    out_.push_back({at, sessionBaud_ ? sessionBaud_ : frameBaud_, std::move(bytes)});
}

}  // namespace krt::sim
