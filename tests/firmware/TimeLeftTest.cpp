// The time left of a transfer, from the percentages the library reports.
#include "firmware/TimeLeft.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace krt::firmware {
namespace {

using namespace std::chrono_literals;
using Clock = TimeLeft::Clock;

struct Reports {
    const char* name;
    std::vector<std::pair<int, std::chrono::milliseconds>> steps;  // percent at time since start
    std::optional<std::chrono::seconds> left;
};

// The rate is measured from the first report. For example, 10 % in 3 s is 0.3 s per percent, so
// the 90 % left gives 27 s. When the percentage drops from 90 to 0, the measure starts again: 10 %
// in the next 10 s leaves 90 s. Ninety-nine percent in 1 s leaves about 10 ms, which is rounded up
// to 1 s.
TEST(TimeLeft, FollowsTheRateMeasuredSinceTheFirstReport)
{
    const Reports cases[] = {
        {"nothing reported", {}, std::nullopt},
        {"only the start", {{0, 0ms}}, std::nullopt},
        {"no progress yet", {{0, 0ms}, {0, 3000ms}}, std::nullopt},
        {"10 % in 3 s", {{0, 0ms}, {10, 3000ms}}, 27s},
        {"half in 10 s", {{0, 0ms}, {50, 10000ms}}, 10s},
        {"from a later start: 20 % to 60 % in 4 s", {{20, 0ms}, {60, 4000ms}}, 4s},
        {"rounded up", {{0, 0ms}, {99, 1000ms}}, 1s},
        {"done", {{0, 0ms}, {100, 5000ms}}, std::nullopt},
        {"a new transfer starts the measure again", {{0, 0ms}, {90, 1000ms}, {0, 2000ms}, {10, 12000ms}}, 90s},
    };
    // Only differences from t0 matter, so the clock's epoch serves as the start.
    const Clock::time_point t0{};
    for (const auto& c : cases) {
        // Each case gets a fresh TimeLeft, so no earlier report leaks into it.
        TimeLeft left;
        for (const auto& [percent, at] : c.steps)
            left.report(percent, t0 + at);
        EXPECT_EQ(left.remaining(), c.left) << c.name;
    }
}

// After reset() there is no estimate, and the next report (50 % at 20 s) becomes the new start.
// From there, 25 % in 5 s leaves 25 %, which gives 5 s.
TEST(TimeLeft, ResetForgetsTheLastTransfer)
{
    TimeLeft left;
    left.report(0, Clock::time_point{});
    left.report(50, Clock::time_point{} + 10s);
    left.reset();
    EXPECT_EQ(left.remaining(), std::nullopt);
    left.report(50, Clock::time_point{} + 20s);
    left.report(75, Clock::time_point{} + 25s);
    EXPECT_EQ(left.remaining(), 5s);
}

// Below 60 s only the seconds are shown. From 60 s on, the text gives minutes and two-digit
// seconds, so 125 s becomes "2 min 05 s".
TEST(TimeLeft, TextInSecondsAndMinutes)
{
    EXPECT_EQ(timeLeftText(0s), "0 s left");
    EXPECT_EQ(timeLeftText(59s), "59 s left");
    EXPECT_EQ(timeLeftText(60s), "1 min 00 s left");
    EXPECT_EQ(timeLeftText(125s), "2 min 05 s left");
}

}  // namespace
}  // namespace krt::firmware
