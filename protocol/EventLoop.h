#pragma once
// A user-interface thread without a toolkit: the port's poster queues
// data-available tasks to it, and it runs them and ticks its timers by a
// steady clock on the thread that calls RunUntil. The command line drives the
// link with it; the end-to-end tests and the full-read benchmark do too.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Seams.h"
#include "serial/SerialPort.h"

namespace krt::protocol {

class LoopTimer;

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // May be called from any thread.
    void Post(std::function<void()> task);

    serial::SerialPort::Poster Poster() {
        return [this](std::function<void()> task) { Post(std::move(task)); };
    }

    // Runs queued tasks and due timer ticks on the calling thread until done()
    // holds or the time is up. Returns done().
    bool RunUntil(const std::function<bool()>& done, Clock::duration timeout);
    void RunFor(Clock::duration duration) {
        RunUntil([] { return false; }, duration);
    }

    // Messages of exceptions that left a task or tick: the window's general error report.
    std::vector<std::string> errors;

private:
    friend class LoopTimer;
    bool runOneTask();
    Clock::time_point tickDueTimers();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<LoopTimer*> timers_;
};

// A periodic timer of the loop. It must live as long as the loop runs.
class LoopTimer final : public Timer {
public:
    LoopTimer(EventLoop& loop, int intervalMs) : interval_(intervalMs) { loop.timers_.push_back(this); }
    void Start() override {
        if (running_)
            return; // a running countdown is not restarted
        running_ = true;
        due_ = EventLoop::Clock::now() + interval_;
    }
    void Stop() override { running_ = false; }
    [[nodiscard]] bool Running() const override { return running_; }
    void SetIntervalMs(int milliseconds) override { interval_ = std::chrono::milliseconds(milliseconds); }

    std::function<void()> onTick;

private:
    friend class EventLoop;
    std::chrono::milliseconds interval_;
    bool running_ = false;
    EventLoop::Clock::time_point due_{};
};

} // namespace krt::protocol
