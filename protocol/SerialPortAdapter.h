/*
 * Declares a final Port that overrides every Port member, Restart and RoundTripMs included, by
 * delegating to a serial::SerialPort.
 */
#pragma once
// The link's Port over the real serial port component.

#include "protocol/Seams.h"

namespace krt::serial {
class SerialPort;
}

namespace krt::protocol {

class SerialPortAdapter final : public Port {
public:
    explicit SerialPortAdapter(serial::SerialPort& port) : port_(port) {}

    [[nodiscard]] bool Open() const override;
    void SetOpen(bool open) override;
    [[nodiscard]] int ComNumber() const override;
    [[nodiscard]] int Baud() const override;
    void SetBaud(int baud) override;
    void Restart(int baud) override;
    void WriteByte(std::uint8_t byte) override;
    std::uint8_t ReadByte() override;
    [[nodiscard]] int RoundTripMs() const override;

private:
    // A reference, not ownership: the SerialPort given to the constructor must outlive the
    // adapter.
    serial::SerialPort& port_;
};

} // namespace krt::protocol
