#include "cli/Interrupt.h"

#include <csignal>
#include <iterator>

namespace krt::cli {

namespace {

constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t noted = 0;

extern "C" void NoteSignal(int signal) {
    // Nothing but the note: the loops look at it at their next boundary.
    if (noted == 0)
        noted = signal;
}

struct sigaction previous[std::size(Handled)];

const char* SignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

} // namespace

InterruptHandlers::InterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls: the serial workers and file writes carry on
    // until the command itself decides to stop.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(Handled); ++i)
        ::sigaction(Handled[i], &action, &previous[i]);
}

InterruptHandlers::~InterruptHandlers() {
    for (std::size_t i = 0; i < std::size(Handled); ++i)
        ::sigaction(Handled[i], &previous[i], nullptr);
}

int InterruptSignal() { return noted; }

void ClearInterrupt() { noted = 0; }

Exit InterruptExit(int signal) { return static_cast<Exit>(128 + signal); }

CliError Interruption(int signal, const std::string& state) {
    return CliError(InterruptExit(signal), std::string("interrupted (") + SignalName(signal) + "): " + state);
}

} // namespace krt::cli
