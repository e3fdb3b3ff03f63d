/*
 * Forwards each Port call unchanged to the wrapped serial::SerialPort, so link code reaches the
 * real component through the same interface its tests fake.
 */
#include "protocol/SerialPortAdapter.h"

#include "serial/SerialPort.h"

namespace krt::protocol {

bool SerialPortAdapter::Open() const { return port_.Open(); }
void SerialPortAdapter::SetOpen(bool open) { port_.SetOpen(open); }
// The component's own Restart replaces Port's default of closing, setting the baud and reopening.
void SerialPortAdapter::Restart(int baud) { port_.Restart(baud); }

int SerialPortAdapter::RoundTripMs() const { return port_.RoundTripMs(); }
int SerialPortAdapter::ComNumber() const { return port_.ComNumber(); }
int SerialPortAdapter::Baud() const { return port_.Baud(); }
void SerialPortAdapter::SetBaud(int baud) { port_.SetBaud(baud); }
void SerialPortAdapter::WriteByte(std::uint8_t byte) { port_.WriteByte(byte); }
std::uint8_t SerialPortAdapter::ReadByte() { return port_.ReadByte(); }

} // namespace krt::protocol
