#pragma once
// The Linux side of the serial port: exclusive open of a tty, raw 8N1 line
// settings, driver queue queries, and the mapping of errno to the port's errors.

#include "serial/SerialPort.h"

#include <string>

namespace krt::serial {

// After the open, what still arrives from an earlier session is dropped until
// the line has been quiet this long (some character times at 4800 baud plus a
// USB adapter's latency), for at most the limit.
inline constexpr int LeftoverQuietMs = 30;
inline constexpr int LeftoverLimitMs = 300;

// Opens the device exclusively and applies the whole line configuration (raw 8N1
// at baud, DTR and RTS raised). Throws SerialError with the mapped code.
[[nodiscard]] int OpenTty(const std::string& path, int comNumber, int baud);
// Applies a new bit rate to an open tty. Throws SerialError.
void ApplyBaud(int fd, int baud);
// Discards what the driver holds in both directions, gives up exclusivity, closes.
void CloseTty(int fd);
// Bytes still in the driver's transmit queue (0 where the driver cannot tell).
[[nodiscard]] int OutputQueued(int fd);

[[nodiscard]] bool BaudSupported(int baud);
// The error an open that failed with err raises.
[[nodiscard]] SerialError OpenError(int err, int comNumber, const std::string& path);

// The pause after the transmit queue ran empty and before a new bit rate is
// applied: 18 character times at the old rate, in milliseconds rounded up; a wait
// below 1 ms is doubled, i.e. 2 ms.
[[nodiscard]] constexpr int SettleMilliseconds(int oldBaud, int bitsPerCharacter = 10) {
    const long long characterTime = 10'000'000LL / oldBaud * bitsPerCharacter; // 0.1 us
    const long long total = characterTime * 18;
    const long long ms = (total + 9'999) / 10'000;
    return static_cast<int>(total < 10'000 ? 2 * ms : ms);
}

} // namespace krt::serial
