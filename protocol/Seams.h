#pragma once
// The small interfaces through which the link logic acts. The window program
// hands it Qt-backed ones; tests hand it recording fakes and a fake clock.

#include <cstdint>
#include <string>

namespace krt::protocol {

// The serial port as the link sees it. SetOpen(true) and WriteByte raise
// krt::serial::SerialError on failure.
class Port {
public:
    virtual ~Port() = default;
    [[nodiscard]] virtual bool Open() const = 0;
    virtual void SetOpen(bool open) = 0;
    [[nodiscard]] virtual int ComNumber() const = 0;
    [[nodiscard]] virtual int Baud() const = 0;
    virtual void SetBaud(int baud) = 0;
    // Drops whatever waits to be read and goes on at `baud`: the line is
    // closed and opened again, unless the port can do it without (a network
    // port keeps its connection).
    virtual void Restart(int baud)
    {
        SetOpen(false);
        SetBaud(baud);
        SetOpen(true);
    }
    virtual void WriteByte(std::uint8_t byte) = 0;
    virtual std::uint8_t ReadByte() = 0;
    // The round trip of the path to the controller's line beyond the wire
    // itself (a network server), in milliseconds; 0 where there is none.
    [[nodiscard]] virtual int RoundTripMs() const { return 0; }
};

// A periodic timer. Starting a running timer does not restart its countdown;
// stopping and starting it again does.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    [[nodiscard]] virtual bool Running() const = 0;
    // A new period, taken at the next Start of a stopped timer; a timer that
    // keeps no period of its own (a test's hand-driven one) ignores it.
    virtual void SetIntervalMs(int /*milliseconds*/) {}
};

class Log {
public:
    virtual ~Log() = default;
    virtual void LogLine(const std::string& message) = 0;
};

// Modal message boxes with one OK button.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowInfo(const std::string& text) = 0;
    // A warning with Yes and No, No the default; true for Yes.
    virtual bool Confirm(const std::string& text) = 0;
};

// A blocking wait on the user-interface thread (replies wait in the port meanwhile).
// A class cannot have a member of its own name, so the class is Pauser and
// Pause names it as well.
class Pauser {
public:
    virtual ~Pauser() = default;
    virtual void Pause(int milliseconds) = 0;
};
using Pause = Pauser;

// What the window shows of the link's state.
class View {
public:
    virtual ~View() = default;
    // Some field of the DeviceConfig changed: show it. Showing sends nothing.
    virtual void ConfigChanged() = 0;
    // The four groups "Configuration axis", "Configuration", "Calibration-data axis"
    // and "Configuration speed".
    virtual void SetGroupsVisible(bool visible) = 0;
    // "low-speed " and "high-speed" with their lists; "Speed angle" with its list.
    virtual void SetSpeedControlsVisible(bool lowAndHigh, bool angle) = 0;
    virtual void Repaint() = 0;
};

} // namespace krt::protocol
