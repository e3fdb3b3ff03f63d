#include "cli/Progress.h"

#include <algorithm>
#include <string>

namespace krt::cli {

namespace {
constexpr int Width = 40;
}

void ProgressBar::Show(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (!shown_ || percent == percent_)
        return;
    percent_ = percent;
    const int filled = percent * Width / 100;
    err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(Width - filled), ' ') << "] " << percent << "%" << std::flush;
    drawn_ = true;
}

void ProgressBar::End() {
    if (drawn_)
        err_ << '\n' << std::flush;
    drawn_ = false;
    percent_ = -1;
}

} // namespace krt::cli
