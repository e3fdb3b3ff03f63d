/*
 * Builds the byte sequences a telnet client sends and parses what the server sends back for a
 * stream that carries a serial line. Receive runs a byte-by-byte state machine kept in members
 * across calls, so a command split over two reads is still parsed. Greeting marks the options as
 * requested before any answer arrives, so Negotiate sees the server's acknowledgements as no
 * change and sends no echo. COM-PORT subnegotiations are collected in sub_, up to 64 bytes, and
 * interpreted by SubnegotiationDone, which counts purge answers and records confirmed bit rates.
 */
#include "serial/Telnet.h"

namespace krt::serial {
namespace {

// Iac (255) begins every command, which is why a data byte 0xFF has to travel as 255 255.
constexpr std::uint8_t Se = 240;
constexpr std::uint8_t Sb = 250;
constexpr std::uint8_t Will = 251;
constexpr std::uint8_t Wont = 252;
constexpr std::uint8_t Do = 253;
constexpr std::uint8_t Dont = 254;
constexpr std::uint8_t Iac = 255;

constexpr std::uint8_t OptBinary = 0;
constexpr std::uint8_t OptSuppressGoAhead = 3;
constexpr std::uint8_t OptComPort = 44;

// COM-PORT commands from the client; the server answers each with its number + 100.
constexpr std::uint8_t SetBaudRate = 1;
constexpr std::uint8_t SetDataSize = 2;
constexpr std::uint8_t SetParity = 3;
constexpr std::uint8_t SetStopSize = 4;
constexpr std::uint8_t SetControl = 5;
constexpr std::uint8_t PurgeData = 12;
constexpr std::uint8_t PurgeServerReceive = 1;
// The server's answer code is the command plus 100: 101 answers SetBaudRate and 112 answers
// PurgeData.
constexpr std::uint8_t ServerOffset = 100;
constexpr std::uint8_t ParityNone = 1;
constexpr std::uint8_t OneStopBit = 1;
constexpr std::uint8_t NoFlowControl = 1;
constexpr std::uint8_t DtrOn = 8;
constexpr std::uint8_t RtsOn = 11;

// No answer the client reads is longer; a longer one is skipped whole.
constexpr std::size_t MaxSubnegotiation = 64;

// The client performs binary, suppress go-ahead and COM-PORT itself; the server is asked only for
// the first two, since COM-PORT is driven from the client.
bool WantedHere(std::uint8_t option) {
    return option == OptBinary || option == OptSuppressGoAhead || option == OptComPort;
}

bool WantedThere(std::uint8_t option) { return option == OptBinary || option == OptSuppressGoAhead; }

void Command(Bytes& out, std::uint8_t verb, std::uint8_t option) {
    out.insert(out.end(), {Iac, verb, option});
}

// Frames IAC SB 44 command value IAC SE, with the value escaped so a 255 inside it cannot end the
// frame; SetDataSize 8 gives 255 250 44 2 8 255 240.
void ComPort(Bytes& out, std::uint8_t command, std::initializer_list<std::uint8_t> value) {
    out.insert(out.end(), {Iac, Sb, OptComPort, command});
    TelnetClient::Escape(value.begin(), value.size(), out);
    out.insert(out.end(), {Iac, Se});
}

} // namespace

TelnetClient::TelnetClient() = default;

// The flags are set before the server answers, so its DO and WILL replies count as no change and
// get no reply.
Bytes TelnetClient::Greeting(int baud) {
    Bytes out;
    for (const std::uint8_t option : {OptBinary, OptSuppressGoAhead, OptComPort}) {
        localOn_[option] = true;
        Command(out, Will, option);
    }
    for (const std::uint8_t option : {OptBinary, OptSuppressGoAhead}) {
        remoteOn_[option] = true;
        Command(out, Do, option);
    }
    const Bytes rate = SetBaud(baud);
    out.insert(out.end(), rate.begin(), rate.end());
    ComPort(out, SetDataSize, {8});
    ComPort(out, SetParity, {ParityNone});
    ComPort(out, SetStopSize, {OneStopBit});
    ComPort(out, SetControl, {NoFlowControl});
    // The line as a local port has it: DTR and RTS raised.
    ComPort(out, SetControl, {DtrOn});
    ComPort(out, SetControl, {RtsOn});
    return out;
}

// The rate goes out big-endian in four bytes: 19200 is 0x00004B00, sent as 0 0 75 0, with any 255
// byte doubled by Escape.
Bytes TelnetClient::SetBaud(int baud) {
    Bytes out;
    const auto b = static_cast<std::uint32_t>(baud);
    ComPort(out, SetBaudRate,
            {static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
             static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)});
    return out;
}

Bytes TelnetClient::PurgeReceived() {
    Bytes out;
    ComPort(out, PurgeData, {PurgeServerReceive});
    return out;
}

// Each 0xFF becomes two bytes, so the output grows by one byte for every 0xFF in the input.
void TelnetClient::Escape(const std::uint8_t* bytes, std::size_t count, Bytes& out) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == Iac)
            out.push_back(Iac);
    }
}

void TelnetClient::Receive(const std::uint8_t* bytes, std::size_t count, Bytes& data, Bytes& reply) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
        case State::Data:
            if (b == Iac) {
                state_ = State::Iac;
            } else if (b == 0 && afterCr_ && !remoteOn_[OptBinary]) {
                afterCr_ = false; // a text-mode server sends CR as CR NUL
            } else {
                afterCr_ = b == '\r';
                data.push_back(b);
            }
            break;
        case State::Iac:
            if (b == Iac) {
                data.push_back(Iac);
                afterCr_ = false;
                state_ = State::Data;
            } else if (b >= Will && b <= Dont) {
                verb_ = b;
                state_ = State::Option;
            } else if (b == Sb) {
                state_ = State::SubOption;
            } else {
                state_ = State::Data; // NOP, go-ahead, break ...: nothing for a serial line
            }
            break;
        case State::Option:
            Negotiate(verb_, b, reply);
            state_ = State::Data;
            break;
        case State::SubOption:
            // The byte after SB names the option; the buffer and overflow flag are reset for this
            // subnegotiation.
            subOption_ = b;
            sub_.clear();
            subOverflow_ = false;
            state_ = State::SubData;
            break;
        case State::SubData:
            if (b == Iac) {
                state_ = State::SubIac;
            } else if (sub_.size() < MaxSubnegotiation) {
                sub_.push_back(b);
            } else {
                subOverflow_ = true;
            }
            break;
        case State::SubIac:
            if (b == Iac) {
                if (sub_.size() < MaxSubnegotiation)
                    sub_.push_back(Iac);
                else
                    subOverflow_ = true;
                state_ = State::SubData;
            } else if (b == Se) {
                SubnegotiationDone();
                state_ = State::Data;
            } else {
                // A server that breaks off its subnegotiation: drop it, take the command.
                state_ = State::Iac;
                // Stepping i back makes the loop's increment hand this same byte to the Iac state,
                // which then treats it as a command.
                --i;
            }
            break;
        }
    }
}

// Answers only a change of state, so that two sides never answer each other forever.
void TelnetClient::Negotiate(std::uint8_t verb, std::uint8_t option, Bytes& reply) {
    switch (verb) {
    case Do:
        // COM-PORT counts as agreed on every DO, even when the client already announced WILL and
        // sends no reply.
        if (option == OptComPort)
            comPortAgreed_ = true;
        if (WantedHere(option)) {
            if (!localOn_[option]) {
                localOn_[option] = true;
                Command(reply, Will, option);
            }
        } else if (!refusedLocal_[option]) {
            refusedLocal_[option] = true;
            Command(reply, Wont, option);
        }
        break;
    case Dont:
        // A DONT for COM-PORT marks it refused even if the client never had it on.
        if (option == OptComPort) {
            comPortRefused_ = true;
            comPortAgreed_ = false;
        }
        if (localOn_[option]) {
            localOn_[option] = false;
            Command(reply, Wont, option);
        }
        break;
    case Will:
        if (WantedThere(option)) {
            if (!remoteOn_[option]) {
                remoteOn_[option] = true;
                Command(reply, Do, option);
            }
        } else if (!refusedRemote_[option]) {
            refusedRemote_[option] = true;
            Command(reply, Dont, option);
        }
        break;
    case Wont:
        if (remoteOn_[option]) {
            remoteOn_[option] = false;
            Command(reply, Dont, option);
        }
        break;
    default:
        break;
    }
}

void TelnetClient::SubnegotiationDone() {
    // Only complete COM-PORT answers count; an overflowed or empty one, or one for another option,
    // is ignored.
    if (subOption_ != OptComPort || subOverflow_ || sub_.empty())
        return;
    if (sub_[0] == PurgeData + ServerOffset) {
        ++purgesConfirmed_;
        return;
    }
    // A baud answer must hold exactly the code and four bytes: 101 0 0 75 0 records 19200. A value
    // above 0x7FFFFFFF would not fit an int, so it is neither recorded nor counted.
    if (sub_[0] == SetBaudRate + ServerOffset && sub_.size() == 5) {
        const std::uint32_t baud = (std::uint32_t{sub_[1]} << 24) | (std::uint32_t{sub_[2]} << 16) |
                                   (std::uint32_t{sub_[3]} << 8) | std::uint32_t{sub_[4]};
        if (baud <= 0x7FFFFFFF) {
            confirmedBaud_ = static_cast<int>(baud);
            ++confirmations_;
        }
    }
}

} // namespace krt::serial
