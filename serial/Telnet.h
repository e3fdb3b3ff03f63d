#pragma once
// The client's side of a telnet stream that carries a serial line: data bytes
// with 0xFF doubled, option negotiation, and the COM-PORT option (RFC 2217) by
// which the client sets the far end's line: bit rate, 8N1, no flow control.
// Pure byte work, no I/O: the port feeds in what the server sent and sends
// what the client hands back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace krt::serial {

using Bytes = std::vector<std::uint8_t>;

class TelnetClient {
public:
    TelnetClient();

    // What the client sends as soon as the connection stands: the options it
    // wants (binary both ways, suppress go-ahead, COM-PORT) and the line settings.
    [[nodiscard]] Bytes Greeting(int baud);
    // Asks the server for a new bit rate; the server confirms it (ConfirmedBaud).
    [[nodiscard]] static Bytes SetBaud(int baud);
    // Asks the server to drop what it has received from the line and not yet sent on.
    [[nodiscard]] static Bytes PurgeReceived();
    // Data to send, with each 0xFF doubled.
    static void Escape(const std::uint8_t* bytes, std::size_t count, Bytes& out);

    // Takes bytes from the server: line data is appended to `data`, answers the
    // server expects (option replies) to `reply`.
    void Receive(const std::uint8_t* bytes, std::size_t count, Bytes& data, Bytes& reply);

    // The server agreed to the COM-PORT option (it sent DO), or refused it.
    [[nodiscard]] bool ComPortAgreed() const { return comPortAgreed_; }
    [[nodiscard]] bool ComPortRefused() const { return comPortRefused_; }
    // The last bit rate the server reported as set; counts every confirmation.
    [[nodiscard]] std::optional<int> ConfirmedBaud() const { return confirmedBaud_; }
    [[nodiscard]] std::uint64_t Confirmations() const { return confirmations_; }
    // Counts the server's answers to PurgeReceived.
    [[nodiscard]] std::uint64_t PurgesConfirmed() const { return purgesConfirmed_; }

private:
    enum class State { Data, Iac, Option, SubOption, SubData, SubIac };
    void Negotiate(std::uint8_t verb, std::uint8_t option, Bytes& reply);
    void SubnegotiationDone();

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t subOption_ = 0;
    Bytes sub_;
    bool subOverflow_ = false;
    bool afterCr_ = false;
    bool localOn_[256] = {};  // options the client has said it will use
    bool remoteOn_[256] = {}; // options the client has asked the server to use
    bool refusedLocal_[256] = {};
    bool refusedRemote_[256] = {};
    bool comPortAgreed_ = false;
    bool comPortRefused_ = false;
    std::optional<int> confirmedBaud_;
    std::uint64_t confirmations_ = 0;
    std::uint64_t purgesConfirmed_ = 0;
};

} // namespace krt::serial
