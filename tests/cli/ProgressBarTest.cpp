// The bar krt draws on a terminal: a note behind the percentage, and a shorter
// line that covers the longer one before it.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/Progress.h"

namespace krt::cli {
namespace {

TEST(ProgressBar, ANoteFollowsThePercentageAndAShorterLineCoversTheLongerOne) {
    std::ostringstream err;
    {
        ProgressBar bar(err, true);
        bar.Show(50, "2 min 05 s left");
        bar.Show(50, "2 min 04 s left");
        bar.Show(100);
    }
    const std::string half = "[" + std::string(20, '#') + std::string(20, ' ') + "] 50%";
    const std::string full = "[" + std::string(40, '#') + "] 100%";
    const std::string longer = half + " - 2 min 05 s left";
    EXPECT_EQ(err.str(), "\r" + longer + "\r" + half + " - 2 min 04 s left" + "\r" + full +
                             std::string(longer.size() - full.size(), ' ') + "\n");
}

TEST(ProgressBar, NothingIsDrawnWhereItIsNotShown) {
    std::ostringstream err;
    {
        ProgressBar bar(err, false);
        bar.Show(30, "5 s left");
    }
    EXPECT_EQ(err.str(), "");
}

} // namespace
} // namespace krt::cli
