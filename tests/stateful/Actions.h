#pragma once
// The steps a test sequence is made of: what the user does in the main window
// and in the calibration window, what the controller does on the line, and
// the supervision timers going off.

#include <ostream>
#include <string>
#include <vector>

namespace krt::stateful {

enum class Kind {
    // The user.
    Type,     // a: entry 0..4, b: value; c: 1 leaves the entry afterwards
    Leave,    // the focus leaves the entry being typed in
    Pick,     // a: list 0..4 (protocol, speed function, low, high, angle), b: item
    HostBaud, // a: 0 "4800", 1 "9600"
    Default,
    Read, // "Read KRT"
    Save,
    Load,        // a: which of the files saved so far
    Calibrate,   // "Calibration"
    Maximum,     // step-2 OK, a: the bearing typed
    Minimum,     // step-3 OK, a: the bearing typed
    CloseWizard, // "Exit" of the calibration window
    // The controller.
    Serve,    // answers the frames it heard, a: at most this many, one event each
    Split,    // its next answer in two pieces, the first a bytes long
    Junk,     // a stray bytes, then its next answer in the same event
    Together, // its next two answers in one event
    Drop,     // its next answer is lost
    // The timers.
    ReplyTick,
    IdentifyTick,
};

struct Action {
    Kind kind;
    int a = 0;
    int b = 0;
    int c = 0;
};

[[nodiscard]] std::string Describe(const Action& action);

inline std::ostream& operator<<(std::ostream& out, const Action& action) {
    return out << Describe(action);
}

} // namespace krt::stateful
