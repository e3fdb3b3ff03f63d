#pragma once
// IBootConnection over a serial device: the object OpenCOM answers.

#include "firmware/NetworkLine.h"
#include "firmware/RefCounted.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace krt::firmware {

class SerialConnection final : public RefCounted<boot::IBootConnection> {
public:
    // Resolves "\\.\COM<n>" through the ports folder and opens the device
    // exclusively (flock and TIOCEXCL), raw 8N1 at 9600. An entry that names a
    // serial server (rfc2217://, tcp://) is connected to instead.
    // `pump` (may be empty) keeps the host responsive while a serial server is waited for.
    explicit SerialConnection(std::u16string portName, std::function<void()> pump = {});

    const char16_t* PortName() override { return portName_.c_str(); }
    std::int32_t IsOpen() override { return fd_ >= 0 || net_ ? 1 : 0; }
    void Close() override;
    boot::Result SetLine(std::int32_t baud, std::int32_t parity, std::int32_t dataBits, std::int32_t stopBits,
                         std::int32_t handshake) override;
    std::int32_t Baud() override { return baud_; }
    std::int32_t OneWire() override { return 0; }
    std::int32_t Write(const std::uint8_t* data, std::int32_t count, std::int32_t timeoutMs) override;
    std::int32_t Read(std::uint8_t* buffer, std::int32_t capacity, std::int32_t timeoutMs) override;
    void Purge() override;
    const char16_t* LastError() override { return lastError_.c_str(); }

    [[nodiscard]] const std::string& devicePath() const { return devicePath_; }
    // A serial server on the network, whose answers come a round trip late.
    [[nodiscard]] bool overNetwork() const { return net_ != nullptr; }
    // That round trip as measured at the line's set-up; zero where the server
    // confirms nothing (a raw stream) or the port is local.
    [[nodiscard]] std::chrono::milliseconds roundTrip() const
    {
        return net_ ? net_->roundTrip() : std::chrono::milliseconds(0);
    }
    // Set by OpenCOM once it has given the host the reason the port did not open.
    bool reasonTold = false;

private:
    ~SerialConnection() override;
    std::int32_t fail(const std::string& why);
    // A call on a connection that is not open: the reason it closed stays the one given.
    std::int32_t notOpen();
    // A hung-up or vanished device: close, so every later call fails at once.
    std::int32_t lost(const std::string& why);

    std::u16string portName_;
    std::string devicePath_;
    std::u16string lastError_;
    int fd_ = -1;
    std::unique_ptr<NetworkLine> net_; // instead of fd_ for a serial server
    int baud_ = 9600;
};

}  // namespace krt::firmware
