// Garbage on the line: read sequences against krt-sim with its random faults
// combined (noise bytes before, inside or after replies, replies split at a
// random byte, dropped replies, replies at the wrong rate). After every event
// the values the link shows are compared with what the controller holds; a
// value that is neither the one before the read nor the controller's is a
// misread.
//
// usage: bench_garbage [reads, default 1000] [seed, default 1]
//        [noise %, default 2] [split %, default 5] [drop %, default 1] [wrong-rate %, default 1]
// With KRT_OVER_SER2NET=1 in the environment the link reaches the emulator
// through Debian's ser2net (an rfc2217:// port) instead of its pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/WireEncoding.h"
#include "fixtures/Ser2net.h"
#include "fixtures/SimProcess.h"
#include "sim/ControllerState.h"
#include "tests/e2e/LinkLoop.h"

namespace {

using namespace std::chrono_literals;
using krt::config::DeviceConfig;
using krt::protocol::test::LinkOverSerial;
using krt::sim::ControllerState;
namespace fs = std::filesystem;

// The emulator and, with KRT_OVER_SER2NET, the ser2net server are both set up under this port
// number in the folder named by KRT_PORTS_DIR.
constexpr int Com = 11;
// The controller reports this many points (RandomState puts it in item 6), so Expected and Fields
// compare entries 1 to 4 of each of the four tables.
constexpr int Points = 4;
// A value the controller cannot send: MarkUnread puts it in every compared field before a read,
// and IsUnread lets check skip fields the read has not reached yet.
constexpr int Unread = -7777; // what a field holds before the read reaches it
const std::string UnreadText = std::to_string(Unread);

// Fills every parameter, item and table entry with a random 16-bit word, except host baud and item
// 6. With the same seed, every run gets the same controller.
ControllerState RandomState(std::mt19937& random) {
    std::uniform_int_distribution<int> word(0, 65535);
    ControllerState state;
    for (auto& p : state.parameters)
        p = static_cast<std::uint16_t>(word(random));
    state.parameters[ControllerState::kHostBaudParameter] = 9600;
    for (auto& item : state.items)
        item = static_cast<std::uint16_t>(word(random));
    state.items[6] = Points;
    for (auto& table : state.tables)
        for (auto& entry : table)
            entry = static_cast<std::uint16_t>(word(random));
    return state;
}

// The configuration a correct read of `state` shows.
DeviceConfig Expected(const ControllerState& state) {
    using namespace krt::config;
    // hi and lo split a parameter word into its two bytes, e.g. 0x1234 gives 0x12 and 0x34, as the
    // decoders take them.
    auto hi = [&](int n) { return state.parameters[n] >> 8; };
    auto lo = [&](int n) { return state.parameters[n] & 0xFF; };
    DeviceConfig c;
    c.Protocol = DecodeListIndex(hi(0), lo(0));
    // The optional is dereferenced without a check, so parameter 1 must hold a rate the table
    // knows.
    c.HostBaud = *HostBaudIndexForRate(state.parameters[1]);
    c.SpeedFunction = DecodeListIndex(hi(2), lo(2));
    c.LowSpeed = DecodeListIndex(hi(3), lo(3));
    c.Delay = state.parameters[4];
    c.HighSpeed = DecodeListIndex(hi(5), lo(5));
    c.SpeedAngle = DecodeListIndex(hi(6), lo(6));
    c.AntennaOffset = DecodeSigned(hi(7), lo(7));
    c.EndStopCW = DecodeSigned(hi(8), lo(8));
    c.EndStopCCW = DecodeSigned(hi(9), lo(9));
    c.Tolerance = state.parameters[10];
    for (int item = 1; item <= 6; ++item)
        *CalibrationItemText(c, item) = std::to_string(state.items[item]);
    // The config counts entries from 1 and the state from 0: index 1 reads state.tables[table][0].
    for (int table = 0; table < 4; ++table)
        for (int index = 1; index <= Points; ++index)
            *PointEntry(c, FirstTableItem + table, index) = state.tables[table][index - 1];
    return c;
}

// Resets every field that Fields compares, so after a read any field still holding the sentinel is
// one the read never wrote.
void MarkUnread(DeviceConfig& c) {
    for (int* field : {&c.Protocol, &c.HostBaud, &c.SpeedFunction, &c.LowSpeed, &c.Delay, &c.HighSpeed,
                       &c.SpeedAngle, &c.AntennaOffset, &c.EndStopCW, &c.EndStopCCW, &c.Tolerance})
        *field = Unread;
    for (int item = 1; item <= 6; ++item)
        *krt::config::CalibrationItemText(c, item) = UnreadText;
    for (auto& table : c.PointTable)
        table.fill(Unread);
}

// Every shown field: its name, what it shows, and what the controller holds.
struct Field {
    std::string name;
    std::string shown;
    std::string held;
};

// Flattens both configs in the same order into 11 numbers, 6 items and 4 × Points table entries,
// which is 33 fields with Points at 4.
std::vector<Field> Fields(const DeviceConfig& shown, const DeviceConfig& held) {
    std::vector<Field> fields;
    // Member pointers let one loop format the same int field of both configs.
    const std::pair<const char*, int DeviceConfig::*> numbers[] = {
        {"protocol", &DeviceConfig::Protocol},      {"host baud", &DeviceConfig::HostBaud},
        {"speed function", &DeviceConfig::SpeedFunction}, {"low speed", &DeviceConfig::LowSpeed},
        {"delay", &DeviceConfig::Delay},            {"high speed", &DeviceConfig::HighSpeed},
        {"speed angle", &DeviceConfig::SpeedAngle}, {"antenna offset", &DeviceConfig::AntennaOffset},
        {"end stop CW", &DeviceConfig::EndStopCW},  {"end stop CCW", &DeviceConfig::EndStopCCW},
        {"tolerance", &DeviceConfig::Tolerance},
    };
    for (const auto& [name, member] : numbers)
        fields.push_back({name, std::to_string(shown.*member), std::to_string(held.*member)});
    for (int item = 1; item <= 6; ++item)
        fields.push_back({"item " + std::to_string(item), *krt::config::CalibrationItemText(shown, item),
                          *krt::config::CalibrationItemText(held, item)});
    for (int table = 0; table < 4; ++table)
        for (int index = 1; index <= Points; ++index) {
            const int t = krt::config::FirstTableItem + table;
            fields.push_back({"table " + std::to_string(t) + " entry " + std::to_string(index),
                              std::to_string(*krt::config::PointEntry(shown, t, index)),
                              std::to_string(*krt::config::PointEntry(held, t, index))});
        }
    return fields;
}

// Numbers pass through std::to_string and items hold UnreadText, so both forms of an unread field
// match here.
bool IsUnread(const std::string& shown) { return shown == UnreadText || shown == std::to_string(Unread); }

} // namespace

int main(int argc, char** argv) {
    // atoi turns a missing argument into the fallback and a non-number into 0.
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int reads = std::max(1, arg(1, 1000));
    const int seed = arg(2, 1);
    const int noise = arg(3, 2), split = arg(4, 5), drop = arg(5, 1), wrongRate = arg(6, 1);

    const fs::path dir = fs::temp_directory_path() / ("krt-garbage-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("KRT_PORTS_DIR", dir.c_str(), 1);
    // The same seed is passed to the emulator's --seed below.
    std::mt19937 random(static_cast<unsigned>(seed));
    const ControllerState held = RandomState(random);
    const DeviceConfig expected = Expected(held);
    // The emulator loads this file through --state, so it holds exactly what `expected` describes.
    std::ofstream(dir / "state") << krt::sim::formatState(held);

    long misreads = 0, completed = 0, timedOut = 0, stalled = 0, incomplete = 0, dropped = 0, resynced = 0;
    // Holds at most five descriptions, to show what a misread looked like.
    std::set<std::string> misreadExamples;
    const auto start = std::chrono::steady_clock::now();
    {
        const bool overNetwork = std::getenv("KRT_OVER_SER2NET") != nullptr;
        if (overNetwork)
            fs::create_directories(dir / "sim");
        krt::test::SimProcess emulator(
            overNetwork ? dir / "sim" : dir, Com,
            {"--state", (dir / "state").string(), "--noise", std::to_string(noise), "--split-random",
             std::to_string(split), "--drop-random", std::to_string(drop), "--wrong-rate", std::to_string(wrongRate),
             "--seed", std::to_string(seed)});
        // nullptr on the pseudo-terminal. When set, it must stay alive for the whole block,
        // because the link reaches the emulator through it.
        const auto server = overNetwork ? krt::test::ServeAsPort(emulator.devicePath(), dir, Com) : nullptr;
        LinkOverSerial rig(Com);
        // Up to ten tries of 2 s each, because the faults can spoil the identify exchange.
        for (int attempt = 0; attempt < 10 && !rig.link.Identified; ++attempt) {
            rig.link.OpenAndIdentify();
            rig.loop.RunUntil([&] { return rig.link.Identified; }, 2s);
        }
        if (!rig.link.Identified) {
            std::printf("the controller was not found\n");
            return 1;
        }
        // Lets the read started by the identify end, so its log lines and values do not mix into
        // the first measured read.
        rig.loop.RunFor(3s); // the identify's own read ends or times out
        for (int r = 0; r < reads; ++r) {
            MarkUnread(rig.link.Config);
            rig.log.lines.clear();
            rig.dialogs.errors.clear();
            // Names of the fields wrong in this read; a set, so a field seen wrong at many checks
            // counts once.
            std::set<std::string> wrong;
            // Runs at every loop step as well as at the end, so a wrong value that a later reply
            // overwrites is still caught.
            auto check = [&] {
                for (const auto& f : Fields(rig.link.Config, expected))
                    if (!IsUnread(f.shown) && f.shown != f.held && wrong.insert(f.name).second &&
                        misreadExamples.size() < 5)
                        misreadExamples.insert(f.name + " showed " + f.shown + ", the controller holds " + f.held);
            };
            // Counts the read as timed out once the log holds a "Timeout 1" line.
            auto timedOutNow = [&] { return rig.log.Count("Timeout 1") > 0; };
            rig.link.RequestRead();
            // Every step is timed: a read that makes no progress for 3 s and
            // has said nothing has stalled in silence.
            std::size_t seen = 0;
            auto lastProgress = std::chrono::steady_clock::now();
            bool done = false;
            while (!done) {
                // Runs in 200 ms slices until the read finishes, times out, or goes 3 s with no
                // new log line.
                done = rig.loop.RunUntil([&] {
                    check();
                    // Progress means only a change in the number of log lines.
                    if (rig.log.lines.size() != seen) {
                        seen = rig.log.lines.size();
                        lastProgress = std::chrono::steady_clock::now();
                    }
                    return rig.ReadFinished(Points) || timedOutNow() ||
                           std::chrono::steady_clock::now() - lastProgress > 3s;
                }, 200ms);
            }
            // A last check catches values written by the step that ended the loop.
            check();
            misreads += static_cast<long>(wrong.size());
            for (const auto& line : rig.log.lines) {
                // Counted by the prefix of each log line.
                dropped += line.rfind("Dropped:", 0) == 0;
                resynced += line.rfind("Skipped ", 0) == 0;
            }
            // A finished read still counts as incomplete when any field differs from the
            // controller, including one left unread.
            if (rig.ReadFinished(Points)) {
                ++completed;
                for (const auto& f : Fields(rig.link.Config, expected))
                    if (f.shown != f.held) {
                        ++incomplete;
                        break;
                    }
            } else if (timedOutNow()) {
                ++timedOut;
                // KRT_BENCH_VERBOSE=all shows the reads that ended by a time-out too.
                if (std::getenv("KRT_BENCH_VERBOSE") && std::string(std::getenv("KRT_BENCH_VERBOSE")) == "all")
                    for (const auto& line : rig.log.lines)
                        std::printf("  %s\n", line.c_str());
            } else {
                // Neither finished nor timed out: the loop ended on 3 s without progress.
                ++stalled;
                if (std::getenv("KRT_BENCH_VERBOSE"))
                    for (const auto& line : rig.log.lines)
                        std::printf("  %s\n", line.c_str());
            }
        }
    }
    // Includes starting the emulator and identifying, not only the reads.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unsetenv("KRT_PORTS_DIR");
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    std::printf("faults per reply: noise %d %%, split %d %%, dropped %d %%, wrong rate %d %% (seed %d)\n", noise, split,
                drop, wrongRate, seed);
    std::printf("reads %d: completed %ld (of them with a value missing %ld), ended by a time-out %ld, "
                "stalled without a report %ld\n",
                reads, completed, incomplete, timedOut, stalled);
    std::printf("replies dropped as no answer %ld, answers found again behind junk %ld\n", dropped, resynced);
    std::printf("wrong values shown: %ld\n", misreads);
    for (const auto& example : misreadExamples)
        std::printf("  e.g. %s\n", example.c_str());
    std::printf("time %.1f s\n", seconds);
    // Time-outs and stalls do not change the exit status; only wrong values and finished reads
    // with a value missing do.
    return misreads == 0 && incomplete == 0 ? 0 : 1;
}
