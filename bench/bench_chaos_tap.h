#pragma once
// A listening pseudo-terminal between the tool and krt-sim. The tool opens
// ports/COM<n>, which is this tap; the tap copies every byte to the
// emulator's own pseudo-terminal and back, and keeps the bytes the tool sent
// with the rate they went out at. The tool's line settings are copied to the
// emulator's side before each byte is passed on (and every millisecond
// besides), so krt-sim hears and answers at the rates it would see directly.
// The emulator behind the tap can be replaced while the tool keeps its port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chaos {

using Clock = std::chrono::steady_clock;

// Bytes the tool wrote, as one read of the tap found them.
struct Sent {
    std::vector<std::uint8_t> bytes;
    int rate = 0;
    Clock::time_point at;
};

class LineTap {
public:
    // Opens the tap and links it as `link` (replacing an older link there).
    explicit LineTap(const std::filesystem::path& link);
    ~LineTap();
    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    // Connects the far side to the emulator's device (its "ready" path);
    // an empty path leaves the far side unconnected: the tool's bytes are
    // still kept, and nobody answers.
    void connect(const std::string& device);

    // The tool's bytes since the last call, oldest first.
    std::vector<Sent> take();

private:
    void run();
    void mirrorRate();

    int toolMaster_ = -1;
    int toolSlave_ = -1; // held open so the tool's closes never hang up the tap
    int wake_ = -1;
    std::filesystem::path link_;
    std::mutex mutex_;
    int far_ = -1;        // the emulator's device, guarded by mutex_
    int mirrored_ = -1;   // the rate last given to far_
    std::vector<Sent> sent_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace chaos
