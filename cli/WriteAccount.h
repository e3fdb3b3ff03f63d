#pragma once
// What a stopped command has written to the controller: every write frame
// sent, and whether the controller acknowledged it, told in a few words
// ("delay, tolerance; table 14 entries 1-5"), so that the user knows what
// state an interrupted write left behind.

#include <cstdint>
#include <string>
#include <vector>

namespace krt::cli {

class WriteAccount {
public:
    // A frame the link sent, as its bytes; reads and identifies are not counted.
    void Sent(const std::vector<std::uint8_t>& frame);
    // An 8-byte reply: it acknowledges the oldest unacknowledged write it repeats.
    void Replied(const std::vector<std::uint8_t>& reply);

    [[nodiscard]] bool AnyWritten() const { return !writes_.empty(); }
    // Whether the last write sent still waits for its acknowledgement.
    [[nodiscard]] bool AwaitingAcknowledgement() const { return !writes_.empty() && !writes_.back().acknowledged; }
    // "nothing was changed", or what was acknowledged and what is unconfirmed.
    [[nodiscard]] std::string Describe() const;

    // "delay", "host baud", "parameter 15", "calibration item 3", "table 14 entry 2", ...
    [[nodiscard]] static std::string Name(const std::vector<std::uint8_t>& frame);
    [[nodiscard]] static bool IsWrite(const std::vector<std::uint8_t>& frame);

private:
    struct Write {
        std::vector<std::uint8_t> frame;
        bool acknowledged = false;
    };
    std::vector<Write> writes_;
};

} // namespace krt::cli
