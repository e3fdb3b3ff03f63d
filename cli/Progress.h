#pragma once
// A progress bar on standard error, drawn only when that is a terminal (a log
// file or a pipe gets no bar), always ending its line before anything else is
// printed.

#include <cstddef>
#include <ostream>
#include <string>

namespace krt::cli {

class ProgressBar {
public:
    // `shown` false: nothing is ever drawn (not a terminal, or --quiet).
    ProgressBar(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
    ~ProgressBar() { End(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Draws `percent` (0..100) and a note behind it ("12 s left") when either
    // differs from what is drawn.
    void Show(int percent, const std::string& note = {});
    // Ends the bar's line, if one is drawn; the next Show starts a new bar.
    void End();

private:
    std::ostream& err_;
    bool shown_;
    bool drawn_ = false;
    int percent_ = -1;
    std::string note_;
    std::size_t width_ = 0; // of the line drawn last, so a shorter one covers it
};

} // namespace krt::cli
