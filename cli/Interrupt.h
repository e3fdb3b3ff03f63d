#pragma once
// Ctrl+C (SIGINT), a closed terminal (SIGHUP) and a polite kill (SIGTERM) stop
// a command where it can stop cleanly: the handler only notes the signal, and
// the command looks at the note between frames, between exchanges and from the
// bootloader library's message pump, closes the port and says what state the
// controller is in.

#include <string>

#include "cli/Errors.h"

namespace krt::cli {

// Installs the handlers while it lives and puts the earlier ones back after.
class InterruptHandlers {
public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// The signal that asked the command to stop; 0 while none has.
[[nodiscard]] int InterruptSignal();
// Forgets the signal noted (the next command of a process starts afresh).
void ClearInterrupt();

// The shell's convention: 128 + the signal's number (130 for Ctrl+C).
[[nodiscard]] Exit InterruptExit(int signal);
// "interrupted (SIGINT): " + `state`, with the exit code that goes with it.
[[nodiscard]] CliError Interruption(int signal, const std::string& state);

} // namespace krt::cli
