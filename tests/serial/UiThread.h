#pragma once
// Stands in for the window program's user-interface thread: runs posted tasks one
// at a time, in order, on a thread of its own.

#include "serial/SerialPort.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace krt::test {

class UiThread {
public:
    UiThread() : thread_([this] { run(); }) {}
    ~UiThread() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            ++posted_;
        }
        cv_.notify_all();
    }

    // The poster a SerialPort is given.
    serial::SerialPort::Poster poster() {
        return [this](std::function<void()> task) { post(std::move(task)); };
    }

    // Runs f on this thread and waits for it; rethrows what f throws.
    template <typename F> auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }
    [[nodiscard]] int postedCount() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    int posted_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

// A latch a test opens to let a blocked handler or task go on.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace krt::test
