#pragma once

#include "sim/Controller.h"
#include "sim/Options.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace krt::sim {

// The pseudo-terminal around a Controller: links the slave side as COM<n>,
// feeds the controller what the tool writes and writes back what it sends,
// at the times it asks for.
class PtyServer {
public:
    explicit PtyServer(Options options);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Loads the state file, opens the pseudo-terminal and links it. SIGINT and
    // SIGTERM must be blocked already: they are taken from a signalfd.
    // Returns an error text, or nothing on success.
    std::optional<std::string> open();

    const std::string& devicePath() const { return devicePath_; }
    const std::filesystem::path& linkPath() const { return linkPath_; }

    // Serves until SIGINT or SIGTERM; returns the exit code.
    int serve();

private:
    struct Scheduled {
        Time at;
        std::uint8_t byte;
    };

    void readInput();
    void runDue(Time now);
    void startTransmission(const Transmission& t);
    std::optional<Time> nextDeadline() const;
    void saveState();
    void removeLink();

    Options options_;
    std::optional<Controller> controller_;
    int master_ = -1;
    int slave_ = -1;        // held open so the master never sees a hang-up
    int signals_ = -1;
    bool linked_ = false;
    bool flashFromFile_ = false;
    std::string devicePath_;
    std::filesystem::path linkPath_;
    std::deque<Transmission> waiting_;   // not yet started
    std::deque<Scheduled> sending_;      // started, byte by byte
};

// Current time on CLOCK_MONOTONIC, the clock the controller's times refer to.
Time monotonicNow();

}  // namespace krt::sim
