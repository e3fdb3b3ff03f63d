#pragma once
// What the tool may send. Every frame the tool writes must be asked for: by a
// user action (which says beforehand, byte for byte, what it may send), or as
// the next step of the read or write chain that is running, or as the read an
// identify or a restore of the defaults leads to. A chain that stops short of
// its end must have been reported (a box) or replaced by a new one.
// No Qt and no I/O here: frames in, verdicts out.

#include "config/DeviceConfig.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace chaos {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

std::string Hex(const Bytes& bytes);

// The tool's byte stream cut into frames by their first byte: "I" 3 bytes,
// "Q" 6, "V" 7, "Y" 8, each ending in 13. Bytes that start no such frame
// (a frame cut short, for one) come out together as junk.
class FrameSplitter {
public:
    struct Piece {
        Bytes bytes;
        bool junk = false;
    };
    void feed(const Bytes& bytes);
    // The next whole frame or run of junk, if any.
    std::optional<Piece> next();

private:
    Bytes pending_;
};

enum class Kind {
    Identify,      // 49 02 0D
    Defaults,      // 49 01 0D
    ParameterRead, // Q n 0
    ChainedParam,  // Q n 1 (n = 0 is the protocol list's own write)
    SingleParam,   // Q n 2
    BaudChange,    // Q 1 3
    ItemRead,      // Y 0..13 mode 0
    TableRead,     // Y 14..17 mode 0
    ChainedItem,   // Y 0..13 mode 1
    ChainedTable,  // Y 14..17 mode 1
    ItemWrite,     // Y n 2 (the calibration wizard)
    Capture,       // V n
    Unknown,
};

struct Frame {
    Bytes bytes;
    Kind kind = Kind::Unknown;
    int number = 0;
    int first = 0;  // slots 3-4, unsigned
    int second = 0; // slots 5-6, unsigned
};

Frame Classify(const Bytes& bytes);

struct Violation {
    std::string kind;
    std::string detail;
};

class Expectations {
public:
    // A user action may send exactly these bytes, once.
    void permit(const Bytes& frame);
    // A read may start ("Read KRT", the end of the calibration).
    void permitRead() { ++readStarts_; }
    // "Default", "Load" and the calibration keep what the controller holds
    // first: with no whole read at hand they start a read (permitBackupRead),
    // or wait for the read that runs (backupFromRunningRead). The action's own
    // frames may go out only once that read has ended, complete or reported.
    void permitBackupRead();
    void backupFromRunningRead();
    // A box was shown at `at`: a chain whose last step went out before it ended there.
    void reported(TimePoint at);
    // A file load: its baud change, its protocol, then the chained write of `loaded`
    // (parameter 6 as 0 or as the speed angle shown). The
    // values apply from the chain's first frame on: steps of a chain that
    // runs until then still carry the values before.
    void permitLoad(const krt::config::DeviceConfig& loaded, int rate);
    // The user set parameter `number` to `value` (list index or entry value):
    // a chained write that runs meanwhile may send it.
    void userSet(int number, int value);
    // Forgets every permit not used: the line has been quiet.
    void forgetPermits();

    // Judges the next frame the tool wrote.
    std::optional<Violation> judge(const Bytes& bytes, TimePoint at);

    // A chain that stopped short of its end without a report: checked when the
    // line is quiet (no reply timer running), `lastReport` being the time of
    // the latest box shown.
    std::optional<Violation> stalled(TimePoint now, std::optional<TimePoint> lastReport,
                                     std::chrono::milliseconds patience);
    [[nodiscard]] bool chainRunning() const { return read_.live || write_.live; }
    // Reads that reached their last step.
    [[nodiscard]] int readsCompleted() const { return readsCompleted_; }

private:
    struct Chain {
        bool live = false;
        bool orphaned = false; // its port was closed under it: it may go on, it need not
        Frame last;
        TimePoint at{};
        int tableLength = -1; // entries per table, learned where the first table ends
        bool final = false;
        bool backup = false; // a read an action waits for before it sends its own frames
        TimePoint backupSince{}; // ... from this moment on
        int resends = 0;     // its last step asked again, its answer lost
    };
    // `bytes` asks again for the last step of a chain whose answer is lost.
    [[nodiscard]] bool resend(const Bytes& bytes, TimePoint at);
    // A backup read still runs at `at`: the action must not go ahead yet.
    [[nodiscard]] bool backupRunning(TimePoint at) const;
    std::optional<Violation> follow(Chain& chain, const Frame& frame, bool write, TimePoint at);
    std::optional<Violation> checkWriteValue(const Frame& frame) const;
    void orphanChains();

    std::multiset<Bytes> permits_;
    int readStarts_ = 0;
    bool backupPending_ = false; // the next read started is a backup's
    std::vector<TimePoint> reports_; // the latest boxes shown
    bool identifying_ = false; // an identify went out and no read has started since
    int readsCompleted_ = 0;
    Chain read_;
    Chain write_;
    // Values a chained write may carry for parameters 2..10 and items 1..6.
    struct Values {
        std::map<int, std::set<int>> parameters;
        std::map<int, int> items;
    };
    Values values_;
    std::vector<Values> loads_; // the load asked for whose chain has not started

};

} // namespace chaos
