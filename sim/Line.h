#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace krt::sim {

// Time on the monotonic clock, counted from an arbitrary origin.
using Time = std::chrono::nanoseconds;

// 8N1: one start bit, eight data bits, one stop bit.
inline constexpr int kBitsPerByte = 10;

// Time that byteCount bytes take on a line running at baud.
Time wireTime(std::size_t byteCount, int baud);

// What a receiver set to listenerBaud makes of bytes sent at lineBaud. At the
// same rate it hears them as sent; otherwise it hears a different number of
// wrong bytes (about twice as many when it listens twice as fast, half as many
// at half the rate), never a letter or a carriage return, so nothing of the
// original frame survives. A listener at rate 0 (hung up) hears nothing.
std::vector<std::uint8_t> heardAt(std::span<const std::uint8_t> sent, int lineBaud, int listenerBaud);

}  // namespace krt::sim
