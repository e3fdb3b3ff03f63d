#pragma once
// The one component through which the tool talks to a serial device.
//
// A port is opened by number; its bytes are received by background workers and
// handed to OnTriggerAvail on the user-interface thread (through the injected
// poster), with the dispatcher waiting for the handler to return.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace krt::serial {

// Error codes the component raises, besides negated errno values.
enum : int {
    ErrPortNotFound = -2001,
    ErrNoPortAvailable = -2007,
    ErrPortInUse = -2008,
    ErrNoPortChosen = -2011,
    ErrOutputFull = -3006,
    ErrNothingToRead = -3007,
    ErrPermission = -13,
};

class SerialError : public std::runtime_error {
public:
    SerialError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] int code() const noexcept { return code_; }

private:
    int code_;
};

enum class PortState { Closed, Open, Closing };

class SerialPort {
public:
    // Queues a task to run on the user-interface thread and returns at once (in the
    // window program: a queued call into Qt's event loop). The dispatcher itself
    // waits for the task to finish, at most 3000 ms. Without a poster, handlers run
    // on the dispatcher thread.
    using Poster = std::function<void(std::function<void()>)>;
    // Asked for a port number when opening with ComNumber 0; nullopt declines.
    using PortChooser = std::function<std::optional<int>()>;
    // Called again and again on the opening thread while a network port is
    // looked up, connected and set up on a thread of its own (seconds, when
    // the host does not answer); the window keeps painting in it. Opening the
    // port again from inside it fails, closing it gives the open up.
    using Waiter = std::function<void()>;

    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    [[nodiscard]] bool Open() const;
    void SetOpen(bool open); // throws SerialError
    [[nodiscard]] int ComNumber() const;
    void SetComNumber(int number); // throws SerialError when a reopen fails
    [[nodiscard]] int Baud() const;
    void SetBaud(int baud);
    // Drops whatever waits to be read and goes on at `baud`. A local port is
    // closed and opened again, as its driver drops what it holds only then. A
    // network port keeps its connection: the server sets the rate and drops
    // what it holds from the line (RFC 2217 purge), and what reached this side
    // before its answer goes too. Throws SerialError as SetOpen does.
    void Restart(int baud);
    [[nodiscard]] PortState State() const;

    void WriteByte(std::uint8_t byte); // throws SerialError
    std::uint8_t ReadByte();           // throws SerialError

    // Properties the tool leaves at their defaults.
    bool PromptForPort = true;
    bool AutoOpen = true;
    int InSize = 4096;
    int OutSize = 4096;

    std::function<void(SerialPort& sender, std::uint16_t count)> OnTriggerAvail;
    std::function<void(SerialPort& sender)> OnPortOpen;
    // Raised once, on the user-interface thread, when a worker meets a device error
    // (the adapter was unplugged). The port receives and sends nothing afterwards.
    std::function<void(SerialPort& sender, const SerialError& error)> OnDeviceError;

    void SetPoster(Poster poster);
    void SetPortChooser(PortChooser chooser);
    void SetWaiter(Waiter waiter);

    // The error a worker recorded, if any, since the port was opened.
    [[nodiscard]] std::optional<SerialError> DeviceError() const;

    // The round trip to a network server, measured when the open port was set
    // up (rfc2217:// only); 0 for a local line, a raw stream or a closed port.
    [[nodiscard]] int RoundTripMs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace krt::serial
