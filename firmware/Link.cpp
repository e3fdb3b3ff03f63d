#include "firmware/Link.h"

#include "firmware/Text.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace krt::firmware {

namespace {

constexpr int kBitsPerByte = 10;  // 8N1
constexpr std::size_t kLongestInfoFrame = 2 + 27 + 1 + proto::kMaxNameLength + 1 + proto::kMaxInfoLength + 2;
constexpr std::size_t kAckFrame = 2 + 3 + 2;
// A line that takes nothing for this long is stuck.
constexpr std::chrono::seconds kWriteStall{2};
// Time a part may take to compute the CRC-32 of its application area.
constexpr std::chrono::milliseconds kVerifyTime{200};
// Beyond the measured round trip and half of it again: what a network path
// may add now and then (a resent segment, a busy server).
constexpr std::chrono::milliseconds kPathMargin{20};
// No path that carries an update takes longer; a slower answer is taken for a
// stall, not for the path.
constexpr std::chrono::milliseconds kLongestRoundTrip{5000};

int clamp(std::int32_t value, int low, int high, int fallback)
{
    if (value == 0)
        return fallback;
    return std::clamp<int>(value, low, high);
}

}  // namespace

LinkSettings LinkSettings::fromTransferSettings(const std::int32_t v[boot::kTransferSettingCount])
{
    LinkSettings s;
    s.connectAttempts = clamp(v[0], 1, 1000, s.connectAttempts);
    s.connectWaitMs = clamp(v[1], 5, 2000, s.connectWaitMs);
    s.responseTimeoutMs = clamp(v[2], 5, 5000, s.responseTimeoutMs);
    s.retries = std::clamp<int>(v[3], 0, 100);
    s.startAfterProgram = v[4] != 0;
    s.window = clamp(v[5], 1, 8, s.window);
    return s;
}

Link::Link(boot::IBootConnection& connection, LinkSettings settings, LinkHooks hooks)
    : connection_(connection), settings_(settings), hooks_(std::move(hooks))
{
}

std::string Link::connectionError() const
{
    return toUtf8(connection_.LastError());
}

Link::Clock::duration Link::wire(std::size_t bytes) const
{
    const long long baud = std::max(connection_.Baud(), 1);
    return std::chrono::microseconds(static_cast<long long>(bytes) * kBitsPerByte * 1'000'000LL / baud);
}

Link::Clock::duration Link::pathAllowance() const
{
    if (!settings_.networkPath)
        return Clock::duration::zero();
    return settings_.roundTrip + settings_.roundTrip / 2 + kPathMargin;
}

void Link::learnRoundTrip(Clock::time_point sent, std::size_t frameBytes)
{
    if (!settings_.networkPath)
        return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wire(frameBytes) - sent);
    settings_.roundTrip = std::max(settings_.roundTrip, std::min(took, kLongestRoundTrip));
}

Outcome Link::send(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    auto lastProgress = Clock::now();
    while (done < bytes.size()) {
        if (hooks_.stopRequested())
            return Outcome::Stopped;
        const auto n = connection_.Write(bytes.data() + done, static_cast<std::int32_t>(bytes.size() - done), kMaxWaitMs);
        hooks_.pump();
        if (n < 0)
            return Outcome::LinkLost;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > kWriteStall) {
            hooks_.say("The line takes no more bytes", true);
            return Outcome::Failed;
        }
    }
    lineFree_ = std::max(lineFree_, Clock::now()) + wire(bytes.size());
    return Outcome::Ok;
}

Outcome Link::readSome(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int wait = static_cast<int>(std::clamp<long long>(left, 0, kMaxWaitMs));
    std::uint8_t buffer[512];
    const auto n = connection_.Read(buffer, sizeof buffer, wait);
    hooks_.pump();
    if (n < 0)
        return Outcome::LinkLost;
    parser_.feed(std::span(buffer, static_cast<std::size_t>(n)));
    heard_ += static_cast<std::size_t>(n);
    return Outcome::Ok;
}

Outcome Link::awaitResponse(Clock::time_point deadline, std::optional<proto::Response>& response,
                            std::size_t* heardFrom)
{
    for (;;) {
        if (auto r = parser_.next()) {
            // What the parser still holds was heard after the response.
            if (heardFrom)
                *heardFrom = heard_ - parser_.buffered() - (2 + r->payload.size() + 2);
            response = std::move(r);
            return Outcome::Ok;
        }
        if (hooks_.stopRequested())
            return Outcome::Stopped;
        if (Clock::now() >= deadline) {
            response.reset();
            return Outcome::Ok;
        }
        if (auto o = readSome(deadline); o != Outcome::Ok)
            return o;
    }
}

// After a refused or unanswered request the bootloader ignores the line
// until it has been silent for kSilence: let everything written drain, stay
// silent twice that long, and drop what came meanwhile.
Outcome Link::resync()
{
    // On a network path the answers to what was sent are still on their way
    // back for a round trip: they are waited for and dropped too.
    const auto until = std::max(lineFree_, Clock::now()) + 2 * proto::kSilence + pathAllowance();
    while (Clock::now() < until) {
        if (hooks_.stopRequested())
            return Outcome::Stopped;
        if (auto o = readSome(until); o != Outcome::Ok)
            return o;
    }
    connection_.Purge();
    parser_.clear();
    return Outcome::Ok;
}

Outcome Link::connect(std::string_view sign, int attempts, proto::DeviceInfo& info)
{
    active_ = false;
    const std::vector<std::uint8_t> signBytes(sign.begin(), sign.end());
    const auto wait = std::chrono::milliseconds(settings_.connectWaitMs);
    std::optional<Clock::time_point> giveUp;  // set once the user is asked for a power cycle
    for (int attempt = 0;; ++attempt) {
        if (attempt == attempts) {
            hooks_.say(std::string(kPowerCycleLine), true);
            giveUp = Clock::now() + kPowerCycleWait;
        }
        if (giveUp && Clock::now() >= *giveUp)
            break;
        connection_.Purge();
        parser_.clear();
        if (auto o = send(signBytes); o != Outcome::Ok)
            return o;
        const auto signSent = lineFree_;
        auto deadline = signSent + wait + wire(2) + pathAllowance();
        bool answering = false;
        for (;;) {
            std::optional<proto::Response> r;
            if (auto o = awaitResponse(deadline, r); o != Outcome::Ok)
                return o;
            if (r && r->code == proto::kInfo) {
                std::string why;
                auto decoded = proto::decodeInfo(r->payload, &why);
                if (!decoded) {
                    hooks_.say("The bootloader's device information is unusable: " + why, true);
                    // It answered, so it waits in a session: nothing was written,
                    // and the application it holds is started again.
                    active_ = true;
                    if (go() == Outcome::Ok)
                        hooks_.say(std::string(kNothingWrittenLine), false);
                    active_ = false;
                    return r->payload.empty() || r->payload[0] >= proto::kFirstProtocolVersion ? Outcome::Failed
                                                                                                : Outcome::Refused;
                }
                // An answer to an earlier sign text makes this a low estimate; it
                // only ever raises the round trip.
                learnRoundTrip(signSent, 2 + r->payload.size() + 2);
                info = *decoded;
                active_ = true;
                return Outcome::Ok;
            }
            if (r)
                continue;  // not for us: the application's chatter
            if (!answering && parser_.buffered() > 0) {
                // Something is coming: give a whole information block time to arrive.
                answering = true;
                deadline = Clock::now() + wire(kLongestInfoFrame) + wait;
                continue;
            }
            break;
        }
    }
    hooks_.say("No answer from the bootloader after " + std::to_string(attempts) + " sign texts and "
                   + std::to_string(kPowerCycleWait.count()) + " s more at " + std::to_string(connection_.Baud())
                   + " baud",
               true);
    return Outcome::Failed;
}

Outcome Link::pageSums(std::size_t pages, std::vector<std::optional<std::uint16_t>>& sums)
{
    sums.assign(pages, std::nullopt);
    const std::size_t heardBefore = heard_;
    if (auto o = send(proto::encodePageSums(0, static_cast<std::uint16_t>(pages))); o != Outcome::Ok)
        return o;
    // The answers follow one another: each S response carries up to
    // kSumsPerResponse checksums, after the part has read its whole area.
    const std::size_t responses = (pages + proto::kSumsPerResponse - 1) / proto::kSumsPerResponse;
    const auto asked = lineFree_;
    const auto deadline = asked + wire(2 * pages + 6 * responses) + kVerifyTime
                          + std::chrono::milliseconds(settings_.responseTimeoutMs) + pathAllowance();
    std::size_t heard = 0;
    while (heard < pages) {
        std::optional<proto::Response> r;
        std::size_t from = 0;
        if (auto o = awaitResponse(deadline, r, &from); o != Outcome::Ok)
            return o;
        if (!r)
            break;
        if (from < heardBefore)
            continue;
        if (r->code == proto::kNak && r->payload.size() == 3) {
            hooks_.say("The bootloader gives no page checksums ("
                           + std::string(proto::reasonText(static_cast<proto::NakReason>(r->payload[2])))
                           + "); every page is sent",
                       false);
            return Outcome::Ok;
        }
        if (r->code != proto::kSums || r->payload.size() < 4 || r->payload.size() % 2 != 0)
            continue;
        const std::size_t first = proto::getU16(r->payload, 0);
        const std::size_t count = (r->payload.size() - 2) / 2;
        if (first + count > pages)
            continue;
        // The first answer left the part after it had read its area: the time
        // until it arrived holds at least the round trip.
        if (heard == 0 && first == 0)
            learnRoundTrip(asked, 2 + r->payload.size() + 2);
        for (std::size_t i = 0; i < count; ++i) {
            auto& sum = sums[first + i];
            if (!sum) {
                sum = proto::getU16(r->payload, 2 + 2 * i);
                ++heard;
            }
        }
    }
    if (heard == pages)
        lineFree_ = std::min(lineFree_, Clock::now());
    else
        hooks_.say("Checksums of " + std::to_string(pages - heard) + " pages not heard; they are sent", false);
    return Outcome::Ok;
}

Outcome Link::writePages(std::span<const PageJob> jobs, std::span<const std::uint8_t> data, std::size_t pageSize,
                         const std::function<void(std::size_t, std::size_t)>& progress)
{
    struct InFlight {
        std::size_t job;
        std::uint16_t page;
        Clock::time_point deadline;
        std::size_t bytes;
        std::size_t heardBefore;  // bytes heard when the request went out
        std::optional<proto::NakReason> refused;  // heard before the earlier pages' acknowledgements
    };
    const auto allowance = std::chrono::duration_cast<Clock::duration>(proto::kPageWriteTime)
                           + std::chrono::milliseconds(settings_.responseTimeoutMs) + wire(kAckFrame);
    std::deque<InFlight> flight;
    std::vector<int> retries(jobs.size(), 0);
    std::size_t next = 0;
    std::size_t confirmed = 0;
    bool refusedInFlight = false;
    while (confirmed < jobs.size()) {
        // Nothing more goes out after a refused page: it is sent again first.
        while (flight.size() < static_cast<std::size_t>(settings_.window) && next < jobs.size() && !refusedInFlight) {
            const PageJob job = jobs[next];
            const auto frame = job.erase ? proto::encodeErasePage(job.page)
                                         : proto::encodeWritePage(job.page, data.subspan(job.page * pageSize, pageSize));
            if (auto o = send(frame); o != Outcome::Ok)
                return o;
            ++pageRequests_;
            flight.push_back({next, job.page, lineFree_ + allowance + pathAllowance(), frame.size(), heard_,
                              std::nullopt});
            ++next;
        }
        const auto front = flight.front();
        std::string trouble;
        if (front.refused) {
            trouble = std::string(proto::reasonText(*front.refused));
        } else {
            std::optional<proto::Response> r;
            std::size_t from = 0;
            if (auto o = awaitResponse(front.deadline, r, &from); o != Outcome::Ok)
                return o;
            if (r) {
                if ((r->code != proto::kAck && r->code != proto::kNak) || r->payload.size() < 2)
                    continue;
                const auto page = proto::getU16(r->payload, 0);
                // The answer to a request in flight, heard after it went out; a late
                // answer to a request sent before a resync is no one's.
                const auto it = std::find_if(flight.begin(), flight.end(), [&](const InFlight& f) {
                    return f.page == page && from >= f.heardBefore;
                });
                if (it == flight.end())
                    continue;
                if (r->code == proto::kAck) {
                    if (it != flight.begin())
                        continue;  // pages are acknowledged in order: the front's answer was lost
                    flight.pop_front();
                    // The page has crossed the line: only the later ones can still be on
                    // it. Keeps the estimate honest where the line is faster than its rate.
                    std::size_t after = 0;
                    for (const auto& f : flight)
                        after += f.bytes;
                    lineFree_ = std::min(lineFree_, Clock::now() + wire(after));
                    progress(++confirmed, jobs.size());
                    continue;
                }
                const auto reason = static_cast<proto::NakReason>(r->payload.size() >= 3 ? r->payload[2] : 0);
                if (reason == proto::NakReason::OutOfRange) {
                    hooks_.say("The bootloader refuses page " + std::to_string(page) + ": "
                                   + std::string(proto::reasonText(reason)), true);
                    return Outcome::Failed;
                }
                if (it != flight.begin()) {
                    // A full buffer refuses a page at once, before the pages still in
                    // the buffers are acknowledged: those come first.
                    it->refused = reason;
                    refusedInFlight = true;
                    continue;
                }
                trouble = std::string(proto::reasonText(reason));
            } else {
                trouble = "no acknowledgement";
            }
        }
        if (++retries[front.job] > settings_.retries) {
            hooks_.say("Page " + std::to_string(front.page) + ": " + trouble + " after "
                           + std::to_string(settings_.retries + 1) + " attempts; transfer given up", true);
            return Outcome::Failed;
        }
        hooks_.say("Page " + std::to_string(front.page) + ": " + trouble + "; sending it again", false);
        if (auto o = resync(); o != Outcome::Ok)
            return o;
        next = front.job;
        flight.clear();
        refusedInFlight = false;
    }
    return Outcome::Ok;
}

Outcome Link::request(const proto::Bytes& frame, std::chrono::milliseconds extra, std::size_t ackPayload,
                      proto::Response& response)
{
    for (int attempt = 0; attempt <= settings_.retries; ++attempt) {
        const std::size_t heardBefore = heard_;
        if (auto o = send(frame); o != Outcome::Ok)
            return o;
        const auto sent = lineFree_;
        const auto deadline = sent + wire(16) + extra + std::chrono::milliseconds(settings_.responseTimeoutMs)
                              + pathAllowance();
        for (;;) {
            std::optional<proto::Response> r;
            std::size_t from = 0;
            if (auto o = awaitResponse(deadline, r, &from); o != Outcome::Ok)
                return o;
            if (!r)
                break;
            // Answers are told apart by their payload size; a late page answer is
            // not ours, and neither is anything that began before the request went out.
            const bool ours = from >= heardBefore
                              && ((r->code == proto::kAck && r->payload.size() == ackPayload)
                                  || (r->code == proto::kNak && r->payload.size() == ackPayload + 1));
            if (ours) {
                // An answer without work on the part (G) is the path's round trip.
                if (extra == std::chrono::milliseconds(0))
                    learnRoundTrip(sent, 2 + r->payload.size() + 2);
                lineFree_ = std::min(lineFree_, Clock::now());
                response = std::move(*r);
                return Outcome::Ok;
            }
        }
        if (auto o = resync(); o != Outcome::Ok)
            return o;
    }
    hooks_.say("No answer from the bootloader", true);
    return Outcome::Failed;
}

Outcome Link::verify(std::uint32_t expectedCrc, bool sayMismatch)
{
    proto::Response r;
    if (auto o = request(proto::encodeVerify(expectedCrc), kVerifyTime, 4, r); o != Outcome::Ok)
        return o;
    if (r.code == proto::kAck)
        return Outcome::Ok;
    const std::string deviceCrc = r.payload.size() >= 4 ? hex32(proto::getU32(r.payload, 0)) : std::string("unknown");
    if (sayMismatch)
        hooks_.say("Verify failed: the application area has CRC-32 " + deviceCrc + ", the image " + hex32(expectedCrc),
                   true);
    return Outcome::Mismatch;
}

Outcome Link::go()
{
    proto::Response r;
    if (auto o = request(proto::encodeGo(), std::chrono::milliseconds(0), 0, r); o != Outcome::Ok)
        return o;
    if (r.code == proto::kAck) {
        active_ = false;
        return Outcome::Ok;
    }
    hooks_.say("The bootloader has no verified application to start; the controller stays in its bootloader and "
               "needs a firmware update",
               true);
    return Outcome::Failed;
}

}  // namespace krt::firmware
