#pragma once
// The time a running transfer still needs, from the rate measured so far.
// Fed the percentage the library reports with its Output lines; the window's
// progress and krt flash show the result. Header only: both programs use it
// without linking the library's code.

#include <chrono>
#include <optional>
#include <string>

namespace krt::firmware {

class TimeLeft {
public:
    using Clock = std::chrono::steady_clock;

    // Forget the last transfer.
    void reset() { start_.reset(); }

    // `percent` (0 to 100) done at `now`. The first report starts the
    // measure; a report below an earlier one is a new transfer.
    void report(int percent, Clock::time_point now)
    {
        if (!start_ || percent < lastPercent_) {
            start_ = now;
            startPercent_ = percent;
        }
        lastPercent_ = percent;
        last_ = now;
    }

    // Nothing until some progress was measured, and none once done.
    [[nodiscard]] std::optional<std::chrono::seconds> remaining() const
    {
        if (!start_ || lastPercent_ <= startPercent_ || lastPercent_ >= 100)
            return std::nullopt;
        const auto elapsed = std::chrono::duration<double>(last_ - *start_).count();
        const double perPercent = elapsed / (lastPercent_ - startPercent_);
        return std::chrono::seconds(static_cast<long long>(perPercent * (100 - lastPercent_) + 0.999));
    }

private:
    std::optional<Clock::time_point> start_;
    Clock::time_point last_{};
    int startPercent_ = 0;
    int lastPercent_ = 0;
};

// "12 s left", "2 min 05 s left".
[[nodiscard]] inline std::string timeLeftText(std::chrono::seconds left)
{
    const long long s = left.count() < 0 ? 0 : left.count();
    if (s < 60)
        return std::to_string(s) + " s left";
    const long long rest = s % 60;
    return std::to_string(s / 60) + " min " + (rest < 10 ? "0" : "") + std::to_string(rest) + " s left";
}

}  // namespace krt::firmware
