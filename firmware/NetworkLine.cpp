/*
 * A serial line reached over TCP, either as a raw stream or with RFC 2217 telnet control. The
 * constructor retries open while the server still reports the port in use, and for RFC 2217 open
 * runs the COM-port set-up and then one more rate request whose confirmation time becomes
 * roundTrip_. Every incoming byte passes through take, which polls once, reads a chunk, lets the
 * TelnetClient split data into pending_ and sends its replies. read serves data from pending_,
 * write escapes outgoing data for telnet, and purge drops what is buffered.
 */
#include "firmware/NetworkLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace krt::firmware {

namespace {

// The set-up time-out bounds the COM-port set-up and each rate confirmation; PumpEvery is the
// longest poll between pump calls while waiting for one.
constexpr auto ConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto SetUpTimeout = std::chrono::milliseconds(3000);
constexpr auto InUseWait = std::chrono::milliseconds(2000);
constexpr auto InUseRetry = std::chrono::milliseconds(50);
constexpr auto PumpEvery = std::chrono::milliseconds(50);

}  // namespace

NetworkLine::NetworkLine(const serial::NetworkAddress& address, int comNumber, int baud, std::function<void()> pump)
    : address_(address), pump_(std::move(pump))
{
    // The tool's own link let the server go just before the library connects:
    // over a slow path the server may still hold the port for it a little while.
    const auto giveUp = std::chrono::steady_clock::now() + InUseWait;
    for (;;) {
        try {
            open(comNumber, baud);
            return;
        } catch (const serial::SerialError& e) {
            // Only a port-in-use refusal is retried, and only until InUseWait has passed; every
            // other error goes to the caller at once.
            if (e.code() != serial::ErrPortInUse || std::chrono::steady_clock::now() >= giveUp)
                throw;
        }
        std::this_thread::sleep_for(InUseRetry);
        if (pump_)
            pump_();
    }
}

void NetworkLine::open(int comNumber, int baud)
{
    const serial::NetworkAddress& address = address_;
    // Data buffered by a failed earlier attempt does not reach the new connection.
    pending_.clear();
    fd_ = serial::ConnectNetwork(address, comNumber, ConnectTimeout);
    // A raw stream has no telnet_, so setBaud later refuses every rate change.
    if (!address.rfc2217)
        return;
    telnet_ = std::make_unique<serial::TelnetClient>();
    try {
        serial::StartComPort(fd_, address, comNumber, baud, *telnet_, pending_, SetUpTimeout);
        // The set-up's own exchange takes several round trips; asking for the
        // rate once more takes exactly one, and tells the bootloader link what
        // the path costs before its first request.
        if (std::string error = setBaud(baud); !error.empty())
            throw serial::SerialError(serial::ErrPortNotFound, address.text + ": " + error);
    } catch (...) {
        // Closed on any set-up failure, so a retry from the constructor opens a fresh socket; fd_
        // no longer names the closed one.
        serial::CloseNetwork(fd_);
        fd_ = -1;
        throw;
    }
}

NetworkLine::~NetworkLine()
{
    serial::CloseNetwork(fd_);
}

std::string NetworkLine::setBaud(int baud)
{
    if (!telnet_)
        return address_.text + " is a raw stream and cannot change the line rate to " + std::to_string(baud) +
               " baud; use an rfc2217:// address";
    // The rate is taken as confirmed once the client's confirmation count changes from this value.
    const std::uint64_t before = telnet_->Confirmations();
    std::string error;
    try {
        (void)serial::SendAll(fd_, serial::TelnetClient::SetBaud(baud), -1);
    } catch (const serial::SerialError& e) {
        return std::string("the connection was lost: ") + e.what();
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto deadline = asked + SetUpTimeout;
    while (telnet_->Confirmations() == before) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "the server did not confirm the rate of " + std::to_string(baud) + " baud";
        // Each poll lasts at most 50 ms, so the pump runs between polls even while the rest of the
        // 3000 ms passes.
        if (!take(static_cast<int>(std::min<long long>(left.count(), PumpEvery.count())), error))
            return error;
        if (pump_)
            pump_();
    }
    // Only a longer measurement replaces the stored one: rate confirmations of 40 ms and then 65
    // ms leave 65 ms.
    roundTrip_ = std::max(roundTrip_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - asked));
    return {};
}

std::int32_t NetworkLine::write(const std::uint8_t* data, std::int32_t count, int timeoutMs, std::string& error)
{
    pollfd p{fd_, POLLOUT, 0};
    // A line that is not writable within timeoutMs reports zero bytes written, not an error.
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0)
        return 0;
    serial::Bytes wire;
    if (telnet_)
        serial::TelnetClient::Escape(data, static_cast<std::size_t>(count), wire);
    else
        wire.assign(data, data + count);
    try {
        (void)serial::SendAll(fd_, wire, -1);
    } catch (const serial::SerialError& e) {
        error = std::string("the connection was lost: ") + e.what();
        return -1;
    }
    // The caller's byte count is returned even when escaping made the bytes sent longer.
    return count;
}

std::int32_t NetworkLine::read(std::uint8_t* buffer, std::int32_t capacity, int timeoutMs, std::string& error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Telnet traffic alone is no data: wait on until data or the time-out.
    while (pending_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With no time left take still polls once without waiting, so data that has already
        // arrived is picked up before the loop ends.
        if (!take(static_cast<int>(std::max<long long>(0, left.count())), error))
            return -1;
        if (left.count() <= 0)
            break;
    }
    // Returns zero after a time-out; bytes beyond capacity stay in pending_ for the next read.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(pending_.size(), static_cast<std::size_t>(capacity)));
    std::copy_n(pending_.begin(), n, buffer);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return n;
}

void NetworkLine::purge()
{
    std::string ignored;
    // What the server still holds from the line goes too, as a local purge drops the driver's.
    if (telnet_) {
        try {
            (void)serial::SendAll(fd_, serial::TelnetClient::PurgeReceived(), -1);
        } catch (const serial::SerialError&) {
            // A lost connection shows at the next read or write.
        }
    }
    // Cleared before and after one non-blocking take: that take answers any telnet traffic waiting
    // in the socket, and the data it yields is dropped as well.
    pending_.clear();
    (void)take(0, ignored);
    pending_.clear();
}

bool NetworkLine::take(int timeoutMs, std::string& error)
{
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    // A poll that times out or fails counts as no data, not as a lost connection.
    if (ready <= 0)
        return true;
    std::uint8_t chunk[512];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0) {
        error = n == 0 ? "the connection was closed by the server"
                       : std::string("the connection was lost: ") + std::strerror(errno);
        return false;
    }
    // Called after each chunk read from the socket.
    serial::AcknowledgeAtOnce(fd_);
    if (!telnet_) {
        pending_.insert(pending_.end(), chunk, chunk + n);
        return true;
    }
    serial::Bytes reply;
    // Data bytes are appended to pending_, and the telnet client's answers to negotiation go back
    // to the server at once.
    telnet_->Receive(chunk, static_cast<std::size_t>(n), pending_, reply);
    if (!reply.empty()) {
        try {
            (void)serial::SendAll(fd_, reply, -1);
        } catch (const serial::SerialError& e) {
            error = std::string("the connection was lost: ") + e.what();
            return false;
        }
    }
    return true;
}

}  // namespace krt::firmware
