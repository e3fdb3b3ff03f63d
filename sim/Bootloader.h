#pragma once
// The controller's bootloader side of the link protocol
// (docs/bootloader-protocol.md). Like Controller it does no I/O: it is fed
// the bytes the tool sent with their arrival time and rate, and hands out
// what it transmits.

#include "firmware/BootProtocol.h"
#include "sim/Flash.h"
#include "sim/Line.h"

#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace krt::sim {

struct BootFaults {
    int dropBytePage = -1;     // the first time this page comes, one of its data bytes is lost
    int corruptBytePage = -1;  // the first time this page comes, one of its data bytes is damaged
    int dieAfterPages = 0;     // power fails right after this many page writes (0: never)
    bool dieAtUnmark = false;  // power fails right after the verified mark is cleared, before the page is written
};

struct BootOptions {
    BootDevice device;
    BootFaults faults;
    // 1: today's field bootloader (W, V, G; a verified application starts at
    // once). 2: page checksums, page erase, and the listening time after a reset.
    int protocol = firmware::proto::kProtocolVersion;
    // The application never restarts into the bootloader on the sign text
    // (it hangs, or listens at another rate): only a power cycle reaches it.
    bool deafApplication = false;
};

class Bootloader {
public:
    // The data byte (counted from 0) that the drop and corrupt faults hit.
    static constexpr std::size_t kFaultByte = 10;

    Bootloader(const BootOptions& options, bool wire, FlashState flash);

    // The part (re)starts into its bootloader and listens from `listenFrom` on.
    // With protocol 2 and a verified application it listens for kListenWindow
    // and then starts the application, unless a sign text came.
    void start(Time listenFrom);
    // True when a reset starts a verified application without listening first.
    [[nodiscard]] bool startsApplicationAtOnce() const { return options_.protocol < 2 && flash_.valid; }
    // Bytes heard at `baud` (the tool's rate). The bootloader takes its rate
    // from the sign text; a frame heard partly at another rate is noise.
    void receive(std::span<const std::uint8_t> bytes, Time now, int baud);
    // Handles every byte that has crossed the line by `now`.
    void advance(Time now);
    [[nodiscard]] std::optional<Time> nextDeadline() const;

    struct Outgoing {
        Time at{0};
        int baud = 0;
        std::vector<std::uint8_t> bytes;
    };
    [[nodiscard]] std::vector<Outgoing> takeOutgoing();
    // Once, after a go was acknowledged or the listening time passed: the
    // time from which the application runs.
    [[nodiscard]] std::optional<Time> takeApplicationStart();
    // Once after each change of the application's verified mark.
    [[nodiscard]] bool takeValidityChanged();

    [[nodiscard]] const FlashState& flash() const { return flash_; }
    [[nodiscard]] bool flashWritten() const { return written_; }
    [[nodiscard]] bool dead() const { return dead_; }
    [[nodiscard]] int pagesWritten() const { return pagesWritten_; }
    [[nodiscard]] int refusals() const { return refusals_; }

private:
    struct Heard {
        std::uint8_t byte;
        Time start;
        Time end;
        int baud;
    };

    void handle(const Heard& h);
    void examine(Time at);
    void execute(const std::vector<std::uint8_t>& frame, Time at);
    void writePage(const std::vector<std::uint8_t>& frame, Time at);
    void sendSums(const std::vector<std::uint8_t>& frame, Time at);
    void listenTimeOver(Time at);
    [[nodiscard]] bool windowOver(Time now) const;
    void respond(Time at, std::vector<std::uint8_t> bytes);
    void ignoreUntilSilence();

    BootOptions options_;
    bool wire_;
    FlashState flash_;
    std::deque<Heard> heard_;
    Time lineEnd_{0};                 // when the last byte heard ends on the line
    std::optional<Time> lastByteEnd_;  // of the last byte handled
    Time listenFrom_{0};
    std::vector<std::uint8_t> frame_;
    int frameBaud_ = 0;
    bool resync_ = false;
    bool session_ = false;
    int sessionBaud_ = 0;
    Time flashBusyUntil_{0};   // page being written
    Time bufferBusyUntil_{0};  // page waiting for the flash
    Time lastResponse_{0};
    std::vector<Outgoing> out_;
    std::optional<Time> windowEnd_;  // listening time after a reset, while no sign text came
    std::optional<Time> applicationStart_;
    bool validityChanged_ = false;
    bool written_ = false;
    bool dead_ = false;
    bool dropDone_ = false;
    bool corruptDone_ = false;
    int pagesWritten_ = 0;
    int refusals_ = 0;
};

}  // namespace krt::sim
