/*
 * Runs posted tasks and timer ticks on the thread calling RunUntil, recording exceptions from
 * either in errors. Post may come from any thread: tasks queue under the mutex and the condition
 * variable wakes the runner. Each round drains the queue, ticks due timers, checks done, then
 * sleeps until the next tick, the deadline or a new task.
 */
#include "protocol/EventLoop.h"

#include <algorithm>
#include <exception>

namespace krt::protocol {

void EventLoop::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
}

bool EventLoop::runOneTask() {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty())
            return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    // The task runs outside the lock, so it may Post more tasks; those run in the same drain.
    try {
        task();
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    return true;
}

EventLoop::Clock::time_point EventLoop::tickDueTimers() {
    auto next = Clock::time_point::max();
    for (LoopTimer* timer : timers_) {
        if (timer->running_ && Clock::now() >= timer->due_) {
            // The next due time counts from now, so a late loop ticks once instead of catching up.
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

bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::duration timeout) {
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

} // namespace krt::protocol
