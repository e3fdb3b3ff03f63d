/*
 * Draws a 40-column bar on one terminal line. It redraws with a carriage return only when the
 * percent or note changed, and pads with spaces to cover a longer earlier line. End moves to a new
 * line and resets the state, so the next Show draws afresh.
 */
#include "cli/Progress.h"

#include <algorithm>
#include <string>

namespace krt::cli {

namespace {
constexpr int Width = 40;
}

void ProgressBar::Show(int percent, const std::string& note) {
    percent = std::clamp(percent, 0, 100);
    if (!shown_ || (percent == percent_ && note == note_))
        return;
    percent_ = percent;
    note_ = note;
    // Rounds down: 37% fills 37 * 40 / 100 = 14 columns.
    const int filled = percent * Width / 100;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(Width - filled), ' ') + "] " + std::to_string(percent) +
                       "%" + (note.empty() ? "" : " - " + note);
    const std::size_t width = line.size();
    if (width < width_)
        line += std::string(width_ - width, ' ');
    width_ = width;
    err_ << '\r' << line << std::flush;
    drawn_ = true;
}

void ProgressBar::End() {
    if (drawn_)
        err_ << '\n' << std::flush;
    drawn_ = false;
    percent_ = -1;
    note_.clear();
    width_ = 0;
}

} // namespace krt::cli
