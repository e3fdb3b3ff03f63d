#pragma once
// The link over the real SerialPort, driven the way the window drives it: the
// port's poster queues data-available tasks to one thread, which runs them and
// ticks the two timers by a steady clock. Used by the end-to-end tests and the
// full-read benchmark.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Link.h"
#include "protocol/SerialPortAdapter.h"
#include "serial/SerialPort.h"
#include "tests/protocol/Fakes.h"

namespace krt::protocol::test {

class LoopTimer;

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    void Post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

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

    std::function<void()> onTick;

private:
    friend class EventLoop;
    std::chrono::milliseconds interval_;
    bool running_ = false;
    EventLoop::Clock::time_point due_{};
};

inline bool EventLoop::runOneTask() {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty())
            return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    try {
        task();
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    return true;
}

inline EventLoop::Clock::time_point EventLoop::tickDueTimers() {
    auto next = Clock::time_point::max();
    for (LoopTimer* timer : timers_) {
        if (timer->running_ && Clock::now() >= timer->due_) {
            timer->due_ = Clock::now() + timer->interval_;
            try {
                if (timer->onTick)
                    timer->onTick();
            } catch (const std::exception& e) {
                errors.push_back(e.what());
            }
        }
        if (timer->running_)
            next = std::min(next, timer->due_);
    }
    return next;
}

inline bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (runOneTask()) {
        }
        const auto nextTick = tickDueTimers();
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, std::min(deadline, nextTick), [this] { return !tasks_.empty(); });
    }
}

// One link on the real port `com`, with recording log, dialogs and view.
struct LinkOverSerial {
    explicit LinkOverSerial(int com) {
        texts.SetText(34, " cannot be opened");
        texts.SetText(40, "No reply on COM");
        port.SetPoster(loop.Poster());
        port.SetComNumber(com);
        port.OnTriggerAvail = [this](serial::SerialPort&, std::uint16_t count) { link.OnTriggerAvail(count); };
        replyTimer.onTick = [this] { link.ReplyTimerTick(); };
        identifyTimer.onTick = [this] { link.IdentifyTimerTick(); };
    }
    ~LinkOverSerial() {
        port.OnTriggerAvail = nullptr;
        try {
            port.SetOpen(false);
        } catch (...) {
        }
    }
    LinkOverSerial(const LinkOverSerial&) = delete;
    LinkOverSerial& operator=(const LinkOverSerial&) = delete;

    // True once the reply to the last entry of table 17 has been logged.
    [[nodiscard]] bool ReadFinished(int pointCount) const {
        const int last = std::clamp(pointCount, 1, config::MaxPoints);
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string line = "RXD 59 11 00 00 ";
        line += digits[last >> 4];
        line += digits[last & 0xF];
        return std::any_of(log.lines.rbegin(), log.lines.rend(),
                           [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    }

    EventLoop loop; // first: the port's dispatcher posts into it until the port is gone
    serial::SerialPort port;
    SerialPortAdapter adapter{port};
    LoopTimer replyTimer{loop, Link::ReplyTimeoutMs};
    LoopTimer identifyTimer{loop, Link::IdentifyTimeoutMs};
    RecordingLog log;
    RecordingDialogs dialogs;
    FakePause pause;
    RecordingView view;
    config::TextTable texts;
    Link link{{adapter, replyTimer, identifyTimer, log, dialogs, pause, view, texts}};
};

} // namespace krt::protocol::test
