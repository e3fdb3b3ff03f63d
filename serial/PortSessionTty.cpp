#include "serial/PortSession.h"

#include "serial/Tty.h"

#include <cerrno>
#include <thread>

namespace krt::serial::detail {

void SetTtyBaud(Session& s, int oldBaud, int baud) {
    // A frame written just before the change must leave wholly at the old rate.
    (void)DrainOutput(s, DrainPolls);
    // The queue counts a character as gone while its last bits are still on the wire.
    std::this_thread::sleep_for(std::chrono::milliseconds(SettleMilliseconds(oldBaud)));
    try {
        ApplyBaud(s.fd, baud);
    } catch (const SerialError& e) {
        if (e.code() != -EIO && e.code() != -ENXIO && e.code() != -ENODEV) {
            throw;
        }
        // Unplugged before the reader noticed: the device-error event tells it, once.
        s.RecordDeviceGone(-e.code());
    }
}

} // namespace krt::serial::detail
