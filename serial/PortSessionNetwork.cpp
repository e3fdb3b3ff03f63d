#include "serial/PortSession.h"

#include "serial/Tty.h"

#include <cerrno>
#include <thread>

namespace krt::serial::detail {
namespace {

// The server's own time to pass data on to its line after it has it.
constexpr auto ServerTurn = std::chrono::milliseconds(50);
constexpr auto PurgeWait = std::chrono::milliseconds(1000);

} // namespace

// A rate change over the network: the server applies it in order with the data
// before it, and says when it has. A raw stream has no way to ask for one.
void SetNetworkBaud(Session& s, int oldBaud, int baud) {
    const std::string label = PortLabel(s.comNumber, *s.network);
    if (!s.telnet)
        throw SerialError(-EOPNOTSUPP, label + " is a raw stream and cannot change the line rate to " +
                                           std::to_string(baud) + " baud; use an rfc2217:// address");
    // The queue empties once the server has the bytes; it writes them to its
    // line after that. A rate change sent right after a frame can overtake it
    // there, and the frame's tail leaves at the new rate: the frame gets its
    // line time and the server's turn first.
    (void)DrainOutput(s, DrainPolls);
    const std::chrono::steady_clock::time_point sent{std::chrono::steady_clock::duration{s.lastSent.load()}};
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(SettleMilliseconds(oldBaud)) + ServerTurn);
    std::uint64_t before;
    {
        std::lock_guard lock(s.telnetMutex);
        before = s.telnet->Confirmations();
    }
    try {
        if (!s.Send(TelnetClient::SetBaud(baud)))
            return;
    } catch (const SerialError& e) {
        s.RecordDeviceGone(-e.code()); // reported once, by the device-error event
        return;
    }
    std::unique_lock lock(s.telnetMutex);
    const bool confirmed = s.telnetCv.wait_for(lock, LineSetupTimeout, [&] {
        return s.telnet->Confirmations() > before || s.stop || s.Error().has_value();
    });
    if (!confirmed)
        throw SerialError(-ETIMEDOUT, label + ": the server did not confirm the rate of " + std::to_string(baud) +
                                          " baud");
}

// The server drops what it holds from the line and says so; everything that
// reached this side before its answer is older than the purge and goes too.
// A server that does not answer (it need not) leaves the bytes that were on
// their way at the time: they are dropped after the wait all the same.
void PurgeNetwork(Session& s) {
    std::uint64_t before;
    {
        std::lock_guard lock(s.telnetMutex);
        before = s.telnet->PurgesConfirmed();
    }
    try {
        if (!s.Send(TelnetClient::PurgeReceived()))
            return;
    } catch (const SerialError& e) {
        s.RecordDeviceGone(-e.code()); // reported once, by the device-error event
        return;
    }
    std::unique_lock lock(s.telnetMutex);
    (void)s.telnetCv.wait_for(lock, PurgeWait, [&] {
        return s.telnet->PurgesConfirmed() > before || s.stop || s.Error().has_value();
    });
    std::lock_guard in(s.inMutex);
    s.in.clear();
    s.receivedAtNotice = s.received;
    s.inCv.notify_all(); // the reader may wait for room
}

} // namespace krt::serial::detail
