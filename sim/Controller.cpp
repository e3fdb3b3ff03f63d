/*
 * Simulates the controller: while inBootloader_, bytes and time go to the owned Bootloader and its
 * output is passed by collectBootloader through the shared transmitter. Otherwise bytes heard at
 * hostBaud are queued with their arrival time; parse cuts frames by their first letter, handle
 * dispatches to the answer methods, and send applies the configured faults before transmit.
 * Changes to state_ go through store, which marks stateChanged_; callers drain takeTransmissions
 * and takeStateChanged. A sign text in the raw stream restarts into the bootloader unless the
 * application is deaf.
 */
#include "sim/Controller.h"

#include "firmware/BootProtocol.h"

#include <algorithm>
#include <array>

namespace krt::sim {

namespace {

constexpr std::uint8_t kLetterI = 'I';
constexpr std::uint8_t kLetterQ = 'Q';
constexpr std::uint8_t kLetterY = 'Y';
constexpr std::uint8_t kLetterV = 'V';

// Frames are told apart by their letter alone; 0 marks an unknown letter.
std::size_t frameLength(std::uint8_t letter)
{
    // Each length includes the terminator, which parse checks in the last byte.
    switch (letter) {
    case kLetterI: return 3;
    case kLetterQ: return 6;
    case kLetterV: return 7;
    case kLetterY: return 8;
    default: return 0;
    }
}

std::uint16_t field(std::span<const std::uint8_t> f, std::size_t slot)
{
    // Big-endian: bytes 0x25 and 0x80 give 0x2580, that is 9600.
    return static_cast<std::uint16_t>(f[slot] << 8 | f[slot + 1]);
}

}  // namespace

Controller::Controller(const ControllerOptions& options)
    : Controller(options, factoryState(options.seed))
{
}

Controller::Controller(const ControllerOptions& options, const ControllerState& state)
    : Controller(options, state, std::nullopt)
{
}

namespace {

FlashState factoryFlash(const ControllerOptions& options)
{
    // An erased part has no verified application; otherwise a built image of the configured
    // firmware is marked verified.
    const auto size = options.boot.device.appFlashSize;
    if (options.erased)
        return {std::vector<std::uint8_t>(size, 0xFF), false};
    return {makeApplication(static_cast<std::uint16_t>(options.firmware), size), true};
}

}  // namespace

Controller::Controller(const ControllerOptions& options, const ControllerState& state, std::optional<FlashState> flash)
    : options_(options), state_(state), boot_(options.boot, options.wire, flash ? *flash : factoryFlash(options)),
      random_(options.faults.seed)
{
    // With no verified application, the part sits in its bootloader, listening from time 0.
    if (!boot_.flash().valid) {
        inBootloader_ = true;
        boot_.start(Time{0});
    }
    // The defaults command always brings the controller back to 9600.
    auto seed = options.seed;
    // factory_ is what the I 1 request restores.
    seed.hostBaud = 9600;
    factory_ = factoryState(seed);
}

void Controller::receive(std::span<const std::uint8_t> bytes, Time now, int toolBaud)
{
    if (bytes.empty() || dead())
        return;
    // Frames and deadlines due by now are handled before the new bytes join the queue.
    advance(now);
    if (inBootloader_) {
        boot_.receive(bytes, now, toolBaud);
        collectBootloader();
        return;
    }
    // Bytes arriving during a restart are lost.
    if (now < applicationListensFrom_)
        return;  // still starting
    if (toolBaud != hostBaud()) {
        // Heard at the wrong rate: noise, and the frame it falls into is lost.
        garbageBytes_ += static_cast<int>(bytes.size());
        input_.clear();
        skipping_ = false;
        return;
    }
    // The sign bytes are never parsed as frames; a deaf application still passes them to parse as
    // ordinary input.
    if (heardSign(bytes) && !options_.boot.deafApplication) {
        restartIntoBootloader(now);
        return;
    }
    for (auto b : bytes)
        input_.push_back({b, now});
    parse(now);
}

void Controller::advance(Time now)
{
    if (inBootloader_) {
        boot_.advance(now);
        collectBootloader();
        return;
    }
    parse(now);
}

// lastHeard_ keeps the last sign.size() bytes across calls, so a sign text split over several
// receive calls is still found.
bool Controller::heardSign(std::span<const std::uint8_t> bytes)
{
    const auto sign = firmware::proto::kSignText;
    for (auto b : bytes) {
        lastHeard_.push_back(b);
        if (lastHeard_.size() > sign.size())
            lastHeard_.erase(lastHeard_.begin());
        if (std::equal(lastHeard_.begin(), lastHeard_.end(), sign.begin(), sign.end()))
            return true;
    }
    return false;
}

// The application hears the sign text and restarts into its bootloader,
// which listens once the restart is over.
void Controller::restartIntoBootloader(Time now)
{
    const auto sign = firmware::proto::kSignText;
    // With wire, the sign text ends after crossing the line from the later of now and the end of
    // the last input frame; the bootloader listens from kRestartTime after that.
    const Time signEnd = options_.wire ? std::max(now, lineFreeIn_) + wireTime(sign.size(), hostBaud()) : now;
    inBootloader_ = true;
    lastHeard_.clear();
    input_.clear();
    skipping_ = false;
    boot_.start(signEnd + firmware::proto::kRestartTime);
}

void Controller::powerCycle(Time now)
{
    lastHeard_.clear();
    input_.clear();
    skipping_ = false;
    boot_.start(now);
    // A protocol 1 part with a verified application runs it at once; applicationListensFrom_
    // matters only in that case.
    inBootloader_ = !boot_.startsApplicationAtOnce();
    applicationListensFrom_ = now + firmware::proto::kRestartTime;
}

void Controller::collectBootloader()
{
    // Going through transmit makes the bootloader's answers share lineFreeOut_ with the
    // application's.
    for (auto& o : boot_.takeOutgoing())
        transmit(std::move(o.bytes), o.at, o.baud);
    if (const auto started = boot_.takeApplicationStart()) {
        inBootloader_ = false;
        // The application listens once its restart is over, counted from the later of the start
        // and the end of the last transmission.
        applicationListensFrom_ = std::max(lineFreeOut_, *started) + firmware::proto::kRestartTime;
        input_.clear();
        skipping_ = false;
    }
}

std::optional<Time> Controller::nextDeadline() const
{
    if (inBootloader_)
        return boot_.nextDeadline();
    // In the application, only wire mode has a deadline: a complete-length frame waiting for its
    // last byte to cross the line.
    if (!options_.wire || skipping_ || input_.empty())
        return std::nullopt;
    const auto length = frameLength(input_.front().byte);
    if (length == 0 || input_.size() < length)
        return std::nullopt;
    return std::max(input_.front().at, lineFreeIn_) + wireTime(length, hostBaud());
}

std::vector<Transmission> Controller::takeTransmissions()
{
    return std::exchange(out_, {});
}

bool Controller::takeStateChanged()
{
    return std::exchange(stateChanged_, false);
}

void Controller::parse(Time now)
{
    for (;;) {
        // Skipping consumes up to and including a terminator; if none has come, all input goes and
        // skipping stays on for the next bytes.
        if (skipping_) {
            auto end = std::find_if(input_.begin(), input_.end(),
                                    [](const Heard& h) { return h.byte == kTerminator; });
            if (end == input_.end()) {
                input_.clear();
                return;
            }
            input_.erase(input_.begin(), end + 1);
            skipping_ = false;
        }
        if (input_.empty())
            return;
        if (input_.front().byte == kTerminator) {  // an empty frame
            input_.pop_front();
            continue;
        }
        const auto length = frameLength(input_.front().byte);
        if (length == 0) {
            dropBroken();
            continue;
        }
        if (input_.size() < length)
            return;
        // With wire, a frame is done length byte times after the later of its first byte's arrival
        // and the previous frame's end; without it, when its last byte arrived.
        const Time done = options_.wire
            ? std::max(input_.front().at, lineFreeIn_) + wireTime(length, hostBaud())
            : input_[length - 1].at;
        if (done > now)
            return;
        if (input_[length - 1].byte != kTerminator) {
            dropBroken();
            continue;
        }
        // Eight bytes hold the longest frame.
        std::array<std::uint8_t, 8> frame{};
        for (std::size_t i = 0; i < length; ++i)
            frame[i] = input_[i].byte;
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
        // The next frame cannot finish before this one has.
        lineFreeIn_ = done;
        handle(std::span(frame).first(length), done);
    }
}

// A broken frame is skipped up to the first terminator after its first byte,
// so a frame that lost bytes on the way does not take the next one with it.
void Controller::dropBroken()
{
    ++framesBroken_;
    input_.pop_front();
    skipping_ = true;
}

void Controller::handle(std::span<const std::uint8_t> f, Time now)
{
    ++framesHandled_;
    // An answer that changes the host baud is still sent at the rate the request came at.
    const int baudBefore = hostBaud();
    std::optional<Reply> reply;
    switch (f[0]) {
    case kLetterI: reply = answerI(f); break;
    case kLetterQ: reply = answerQ(f); break;
    case kLetterY: reply = answerY(f); break;
    case kLetterV: reply = answerV(f); break;
    default: break;
    }
    if (reply)
        send(*reply, now, baudBefore);
    if (hostBaud() != baudBefore) {
        // The acknowledgement went out at the old rate; from here on the
        // controller listens at the new one.
        input_.clear();
        skipping_ = false;
    }
}

std::optional<Controller::Reply> Controller::answerI(std::span<const std::uint8_t> f)
{
    // 2 reports the flash version; 1 restores the factory state, which brings the rate back to
    // 9600; other numbers get no answer.
    switch (f[1]) {
    case 2:
        return Reply{kLetterI, 2, 0, boot_.flash().version(), 0};
    case 1:
        if (state_ != factory_) {
            state_ = factory_;
            stateChanged_ = true;
        }
        return Reply{kLetterI, 1, 0, 0, 0};
    default:
        return std::nullopt;
    }
}

std::optional<Controller::Reply> Controller::answerQ(std::span<const std::uint8_t> f)
{
    const std::uint8_t n = f[1];
    const std::uint8_t mode = f[2];
    const std::uint16_t value = field(f, 3);
    if (n >= ControllerState::kParameterCount)
        return std::nullopt;
    const bool hostBaudParameter = n == ControllerState::kHostBaudParameter;
    // Mode 0 reads; 1 to 3 write, 3 only for the host baud. The forgetParameter fault acknowledges
    // a write without storing it.
    switch (mode) {
    case 0:
        return Reply{kLetterQ, n, 0, state_.parameters[n], 0};
    case 1:
    case 2:
    case 3:
        if (mode == 3 && !hostBaudParameter)
            return std::nullopt;
        // The host baud is the rate the controller runs at: a rate it cannot
        // run at is refused, not stored.
        if (hostBaudParameter && !isHostBaud(value))
            return std::nullopt;
        if (n != options_.faults.forgetParameter)
            store(state_.parameters[n], value);
        return Reply{kLetterQ, n, mode, value, 0};
    default:
        return std::nullopt;
    }
}

std::optional<Controller::Reply> Controller::answerY(std::span<const std::uint8_t> f)
{
    const std::uint8_t n = f[1];
    const std::uint8_t mode = f[2];
    const std::uint16_t first = field(f, 3);
    const std::uint16_t second = field(f, 5);
    if (mode > 2)
        return std::nullopt;
    // Items take the value in the first field; tables are addressed from kFirstTable, with the
    // first field a point from 1 to kPointsPerTable and the second the value. Mode 0 reads, 1 and
    // 2 write.
    if (n < ControllerState::kItemCount) {
        if (mode != 0)
            store(state_.items[n], first);
        return Reply{kLetterY, n, mode, state_.items[n], 0};
    }
    const int table = n - ControllerState::kFirstTable;
    if (table >= ControllerState::kTableCount)
        return std::nullopt;
    if (first < 1 || first > ControllerState::kPointsPerTable)
        return std::nullopt;
    auto& entry = state_.tables[table][first - 1];
    if (mode != 0)
        store(entry, second);
    return Reply{kLetterY, n, mode, first, entry};
}

std::optional<Controller::Reply> Controller::answerV(std::span<const std::uint8_t> f)
{
    // Captures of axis 1: 0 the counter-clockwise end, 1 the clockwise end.
    std::uint16_t* item = nullptr;
    int reading = 0;
    switch (f[1]) {
    case 0:
        item = &state_.items[ControllerState::kAdcMinItem];
        reading = options_.seed.adcCcw;
        break;
    case 1:
        item = &state_.items[ControllerState::kAdcMaxItem];
        reading = options_.seed.adcCw;
        break;
    default:
        return std::nullopt;
    }
    // The capture stores the reading configured in the seed and echoes it.
    store(*item, static_cast<std::uint16_t>(reading));
    return Reply{kLetterV, f[1], 0, *item, 0};
}

bool Controller::strikes(int percent)
{
    // A percent of 0 or less never strikes; 100 always does.
    return percent > 0 && std::uniform_int_distribution<int>(0, 99)(random_) < percent;
}

void Controller::send(const Reply& r, Time now, int baud)
{
    const auto& faults = options_.faults;
    if (faults.silent)
        return;
    // Only answers that are not silenced are counted: with dropEvery 3, the third, sixth and so on
    // are dropped.
    ++replies_;
    if (faults.dropEvery > 0 && replies_ % faults.dropEvery == 0)
        return;
    if (strikes(faults.dropPercent))
        return;
    // Stray bytes go in front of the eight-byte reply.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(faults.stray, 0)), kStrayByte);
    const std::uint8_t reply[8] = {r.letter, r.number, r.mode,
                                   static_cast<std::uint8_t>(r.first >> 8), static_cast<std::uint8_t>(r.first),
                                   static_cast<std::uint8_t>(r.second >> 8), static_cast<std::uint8_t>(r.second),
                                   kTerminator};
    bytes.insert(bytes.end(), std::begin(reply), std::end(reply));
    if (strikes(faults.noisePercent)) {
        // The offset runs from 0 to 8 within the reply, so noise may land before the letter or
        // after the terminator.
        const auto at = bytes.size() - 8 + std::uniform_int_distribution<std::size_t>(0, 8)(random_);
        std::vector<std::uint8_t> noise(std::uniform_int_distribution<std::size_t>(1, 4)(random_));
        // Half of the noise looks like the protocol's own bytes (letters, small
        // numbers, the terminator): that is the noise that can pass for a reply.
        static constexpr std::uint8_t protocolBytes[] = {kLetterI, kLetterQ, kLetterY, kLetterV, 0, 1, 2, 5, 14, 17, kTerminator};
        for (auto& b : noise)
            b = std::uniform_int_distribution<int>(0, 1)(random_)
                    ? protocolBytes[std::uniform_int_distribution<std::size_t>(0, std::size(protocolBytes) - 1)(random_)]
                    : static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
    }
    if (strikes(faults.wrongRatePercent))
        baud = std::uniform_int_distribution<int>(0, 1)(random_) ? baud * 2 : baud / 2;
    std::size_t cut = 0;
    // A fixed split leaves kFirstSplitPiece bytes of the reply, plus any strays, in the first
    // piece; a random split replaces it.
    if (faults.split)
        cut = bytes.size() - (8 - kFirstSplitPiece);
    if (strikes(faults.splitPercent))
        cut = std::uniform_int_distribution<std::size_t>(1, bytes.size() - 1)(random_);
    const Time at = now + faults.delay;
    if (cut == 0) {
        transmit(std::move(bytes), at, baud);
        return;
    }
    std::vector<std::uint8_t> second(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
    bytes.resize(cut);
    const Time firstEnd = transmit(std::move(bytes), at, baud);
    // The second piece leaves kSplitGap after the first has ended.
    transmit(std::move(second), firstEnd + kSplitGap, baud);
}

Time Controller::transmit(std::vector<std::uint8_t> bytes, Time at, int baud)
{
    // One transmitter: a piece waits until the previous one has left.
    at = std::max(at, lineFreeOut_);
    // The returned end time lets a second piece follow the first.
    lineFreeOut_ = options_.wire ? at + wireTime(bytes.size(), baud) : at;
    out_.push_back({at, baud, std::move(bytes)});
    return lineFreeOut_;
}

void Controller::store(std::uint16_t& slot, std::uint16_t value)
{
    // stateChanged_ is set only when a value really changes.
    if (slot != value) {
        slot = value;
        stateChanged_ = true;
    }
}

}  // namespace krt::sim
