#pragma once

#include "sim/Bootloader.h"
#include "sim/ControllerState.h"
#include "sim/Flash.h"
#include "sim/Line.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace krt::sim {

// Faults the controller can be told to show.
struct Faults {
    bool silent = false;                   // never answer
    bool split = false;                    // each reply in two pieces, 5 and 3 bytes
    int stray = 0;                         // stray bytes just before each reply
    int dropEvery = 0;                     // every dropEvery-th reply is not sent (0: none)
    std::chrono::milliseconds delay{0};    // each reply starts this much later
    int forgetParameter = -1;              // writes of this "Q" number are acknowledged, not kept (-1: none)
    // Faults that strike at random, each with its chance in percent per reply,
    // from a generator seeded with `seed`, so a run can be repeated.
    unsigned seed = 1;
    int noisePercent = 0;                  // 1..4 random bytes before, inside or after the reply
    int splitPercent = 0;                  // two pieces cut at a random byte, kSplitGap apart
    int dropPercent = 0;                   // the reply is not sent
    int wrongRatePercent = 0;              // the reply goes out at twice or half the host baud
};

struct ControllerOptions {
    int firmware = 11;                     // version of the application flashed at the factory
    bool erased = false;                   // no application: the part starts in its bootloader
    FactorySeed seed;                      // host baud, point count and ADC readings
    bool wire = false;                     // frames take their time on the line
    Faults faults;
    BootOptions boot;
};

// Bytes the controller puts on the line, starting at `at`, at `baud`.
struct Transmission {
    Time at{0};
    int baud = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const Transmission&, const Transmission&) = default;
};

// The controller's frame handling. It does no I/O: it is fed the bytes the
// tool sent, with the time they arrived and the rate the tool's port was set
// to, and it hands out what it transmits in return.
class Controller {
public:
    static constexpr std::uint8_t kTerminator = 13;
    static constexpr std::uint8_t kStrayByte = 0xAA;
    static_assert(kStrayByte != kTerminator, "stray bytes must not end a frame");
    static constexpr std::size_t kFirstSplitPiece = 5;
    static constexpr std::chrono::milliseconds kSplitGap{20};

    explicit Controller(const ControllerOptions& options);
    Controller(const ControllerOptions& options, const ControllerState& state);
    // With flash content from a state file; without it, the factory application.
    Controller(const ControllerOptions& options, const ControllerState& state, std::optional<FlashState> flash);

    // Bytes from the line. Bytes sent while the tool's rate differs from the
    // host baud are garbage to the controller: they are dropped, and so is
    // any frame they interrupt. Frames that are complete by `now` are handled.
    void receive(std::span<const std::uint8_t> bytes, Time now, int toolBaud);

    // Handles every frame that is complete on the wire by `now`.
    void advance(Time now);

    // The power is switched off and on at `now`: the part starts in its
    // bootloader, which (protocol 2) listens for the sign text before it
    // starts a verified application. Flash and kept state stay.
    void powerCycle(Time now);

    // When the next received frame becomes complete (only with wire timing).
    std::optional<Time> nextDeadline() const;

    std::vector<Transmission> takeTransmissions();
    // True once after each command that changed the kept state.
    bool takeStateChanged();

    const ControllerState& state() const { return state_; }
    // The application runs only while its flash content is verified; the
    // sign text restarts it into its bootloader.
    bool inBootloader() const { return inBootloader_; }
    const Bootloader& bootloader() const { return boot_; }
    // True once after each change of the application's verified mark: the
    // flash must be saved now, so a power loss never revives a broken application.
    bool takeFlashChanged() { return boot_.takeValidityChanged(); }
    // Power has failed (a fault option): nothing more happens.
    bool dead() const { return boot_.dead(); }
    int hostBaud() const { return state_.hostBaud(); }
    int framesHandled() const { return framesHandled_; }
    int framesBroken() const { return framesBroken_; }
    int garbageBytes() const { return garbageBytes_; }

private:
    struct Heard {
        std::uint8_t byte;
        Time at;
    };
    struct Reply {
        std::uint8_t letter, number, mode;
        std::uint16_t first, second;
    };

    void parse(Time now);
    void dropBroken();
    void handle(std::span<const std::uint8_t> frame, Time now);
    std::optional<Reply> answerI(std::span<const std::uint8_t> f);
    std::optional<Reply> answerQ(std::span<const std::uint8_t> f);
    std::optional<Reply> answerY(std::span<const std::uint8_t> f);
    std::optional<Reply> answerV(std::span<const std::uint8_t> f);
    bool strikes(int percent);
    void send(const Reply& reply, Time now, int baud);
    Time transmit(std::vector<std::uint8_t> bytes, Time at, int baud);
    void store(std::uint16_t& slot, std::uint16_t value);
    bool heardSign(std::span<const std::uint8_t> bytes);
    void restartIntoBootloader(Time now);
    void collectBootloader();

    ControllerOptions options_;
    ControllerState factory_;
    ControllerState state_;
    std::deque<Heard> input_;
    bool skipping_ = false;     // dropping bytes up to the next terminator
    Time lineFreeIn_{0};        // when the tool's previous frame ended on the wire
    Time lineFreeOut_{0};       // when our previous transmission ends on the wire
    std::vector<Transmission> out_;
    bool stateChanged_ = false;
    int replies_ = 0;
    int framesHandled_ = 0;
    int framesBroken_ = 0;
    int garbageBytes_ = 0;
    Bootloader boot_;
    std::mt19937 random_;
    bool inBootloader_ = false;
    Time applicationListensFrom_{0};
    std::vector<std::uint8_t> lastHeard_;   // the application's ear for the sign text
};

}  // namespace krt::sim
