#pragma once
// The bootloader connection's line when the port is a serial server on the
// network (rfc2217:// or tcp://): blocking reads and writes with time-outs over
// the socket, the telnet layer in between for RFC 2217.

#include "serial/NetworkPort.h"
#include "serial/Telnet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace krt::firmware {

class NetworkLine {
public:
    // Connects and sets the line up at `baud`; throws serial::SerialError.
    // `pump` (may be empty) is called at least every 100 ms while this line
    // waits for the server beyond the set-up itself, so the host stays responsive.
    NetworkLine(const serial::NetworkAddress& address, int comNumber, int baud, std::function<void()> pump = {});
    ~NetworkLine();
    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    // Asks the server for the rate and waits for its confirmation; the
    // error's text, or empty on success.
    std::string setBaud(int baud);
    // As the connection's own: bytes moved (0 after the time-out), or -1 with
    // `error` set when the connection is gone.
    std::int32_t write(const std::uint8_t* data, std::int32_t count, int timeoutMs, std::string& error);
    std::int32_t read(std::uint8_t* buffer, std::int32_t capacity, int timeoutMs, std::string& error);
    // Drops what has arrived and not been read.
    void purge();
    // The longest time the server took to confirm a rate, from the request
    // going out: one round trip of the path to the server. Zero for a raw
    // stream, which confirms nothing.
    [[nodiscard]] std::chrono::milliseconds roundTrip() const { return roundTrip_; }

private:
    // Connects and sets the line up once; throws serial::SerialError.
    void open(int comNumber, int baud);
    // Takes what the socket holds within `timeoutMs` into pending_; false when the connection is gone.
    bool take(int timeoutMs, std::string& error);

    serial::NetworkAddress address_;
    int fd_ = -1;
    std::unique_ptr<serial::TelnetClient> telnet_; // none for a raw stream
    serial::Bytes pending_;
    std::chrono::milliseconds roundTrip_{0};
    std::function<void()> pump_;
};

}  // namespace krt::firmware
