#pragma once
// A progress bar on standard error, drawn only when that is a terminal (a log
// file or a pipe gets no bar), always ending its line before anything else is
// printed.

#include <ostream>

namespace krt::cli {

class ProgressBar {
public:
    // `shown` false: nothing is ever drawn (not a terminal, or --quiet).
    ProgressBar(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
    ~ProgressBar() { End(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Draws `percent` (0..100) when it differs from what is drawn.
    void Show(int percent);
    // Ends the bar's line, if one is drawn; the next Show starts a new bar.
    void End();

private:
    std::ostream& err_;
    bool shown_;
    bool drawn_ = false;
    int percent_ = -1;
};

} // namespace krt::cli
