#pragma once
// The library's side of the link protocol over an IBootConnection. Every
// wait is a Read or Write of at most kMaxWaitMs, and every such call is
// followed by the pump hook, so the host stays responsive.

#include "firmware/AVRootloader.h"
#include "firmware/BootProtocol.h"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krt::firmware {

// The host's seven transfer settings, in their order:
// 0 sign texts sent when connecting, 1 wait in ms for an answer to one sign
// text (beyond its line time), 2 wait in ms for any other answer (beyond line
// and page-write time), 3 retries of one page or request, 4 start the
// application after programming (non-zero), 5 pages in flight (0: 3),
// 6 not used. Values out of range are brought into range.
struct LinkSettings {
    int connectAttempts = 50;
    int connectWaitMs = 20;
    int responseTimeoutMs = 25;
    int retries = 20;
    bool startAfterProgram = true;
    int window = 3;
    // The line is a serial server on the network: every answer comes a round
    // trip late. The round trip measured so far (zero: not yet known) is added,
    // with a margin, to every wait for an answer, and each answer that shows a
    // longer one makes the waits longer. A local line waits as it always has.
    bool networkPath = false;
    std::chrono::milliseconds roundTrip{0};

    [[nodiscard]] static LinkSettings fromTransferSettings(const std::int32_t values[boot::kTransferSettingCount]);
};

// Mismatch: the verify found another CRC-32 in the application area.
// Refused: the bootloader speaks no protocol version this library knows.
enum class Outcome { Ok, Failed, Stopped, LinkLost, Mismatch, Refused };

// One page request: its data written, or (protocol version 2) erased.
struct PageJob {
    std::uint16_t page = 0;
    bool erase = false;
};

// The line the user sees when no bootloader answers the sign texts; they are
// sent for kPowerCycleWait more, so that a power cycle reaches the bootloader
// in its listening time.
inline constexpr std::string_view kPowerCycleLine =
    "no bootloader answered; switch the controller off and on while this runs";
inline constexpr std::chrono::seconds kPowerCycleWait{30};

struct LinkHooks {
    std::function<void()> pump;
    std::function<bool()> stopRequested;
    std::function<void(const std::string& line, bool error)> say;
};

class Link {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxWaitMs = 20;

    Link(boot::IBootConnection& connection, LinkSettings settings, LinkHooks hooks);

    // Sends the sign text until the bootloader answers with its device
    // information: `attempts` times, then, with the power-cycle line, for
    // kPowerCycleWait more. A bootloader whose information is unusable is
    // told to start its application again.
    [[nodiscard]] Outcome connect(std::string_view sign, int attempts, proto::DeviceInfo& info);
    // Protocol version 2: asks for the checksums of pages 0 to pages - 1 in one
    // request. sums[p] is set for each page whose checksum was heard; a page
    // without one is simply sent.
    [[nodiscard]] Outcome pageSums(std::size_t pages, std::vector<std::optional<std::uint16_t>>& sums);
    // Runs the page requests (data from `data`); progress(done, total) after
    // each acknowledged one.
    [[nodiscard]] Outcome writePages(std::span<const PageJob> jobs, std::span<const std::uint8_t> data,
                                     std::size_t pageSize,
                                     const std::function<void(std::size_t, std::size_t)>& progress);
    // Ok when the application area's CRC-32 is expectedCrc (the bootloader
    // then counts the application as verified); Mismatch when it is not
    // (said as a failure only with sayMismatch).
    [[nodiscard]] Outcome verify(std::uint32_t expectedCrc, bool sayMismatch = true);
    // Ok when the bootloader started the application.
    [[nodiscard]] Outcome go();

    // True between a successful connect and a successful go.
    [[nodiscard]] bool bootloaderActive() const { return active_; }
    // What the connection said when it failed.
    [[nodiscard]] std::string connectionError() const;
    // Page requests (write or erase) sent on this link so far: once one is
    // out, the bootloader may have cleared the application's verified mark.
    [[nodiscard]] std::size_t pageRequestsSent() const { return pageRequests_; }
    // The round trip of the path as measured so far (zero on a local line).
    [[nodiscard]] std::chrono::milliseconds roundTrip() const { return settings_.roundTrip; }
    // What every wait for an answer allows for the path beyond the line and
    // page-write time: the round trip, half of it again and 20 ms on a network
    // path; nothing on a local line.
    [[nodiscard]] Clock::duration pathAllowance() const;

private:

    Outcome send(std::span<const std::uint8_t> bytes);
    // The next response; heardFrom is where it began in the bytes heard so far.
    Outcome awaitResponse(Clock::time_point deadline, std::optional<proto::Response>& response,
                          std::size_t* heardFrom = nullptr);
    Outcome readSome(Clock::time_point until);
    Outcome resync();
    Outcome request(const proto::Bytes& frame, std::chrono::milliseconds extra, std::size_t ackPayload,
                    proto::Response& response);
    [[nodiscard]] Clock::duration wire(std::size_t bytes) const;
    // An answer `frameBytes` long has just arrived to a request whose bytes
    // had left the line at `sent`: on a network path, the time between is at
    // least the round trip.
    void learnRoundTrip(Clock::time_point sent, std::size_t frameBytes);

    boot::IBootConnection& connection_;
    LinkSettings settings_;
    LinkHooks hooks_;
    proto::ResponseParser parser_;
    Clock::time_point lineFree_{};  // when the bytes written so far have left on the line
    // Bytes heard since the link began. A response that began before a request
    // went out is no answer to it, however well it fits.
    std::size_t heard_ = 0;
    std::size_t pageRequests_ = 0;
    bool active_ = false;
};

}  // namespace krt::firmware
