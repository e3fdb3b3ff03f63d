/*
 * Models serial line timing and rate mismatch. wireTime turns a byte count into nanoseconds at 10
 * bits per byte. heardAt maps bytes sent at one rate to what a receiver at another rate hears.
 */
#include "sim/Line.h"

namespace krt::sim {

Time wireTime(std::size_t byteCount, int baud)
{
    if (baud <= 0)
        return Time{0};
    const auto bits = static_cast<long long>(byteCount) * kBitsPerByte;
    // 8 bytes at 9600 baud are 80 bits, which take 8333333 ns; the division truncates.
    return Time{bits * 1'000'000'000LL / baud};
}

std::vector<std::uint8_t> heardAt(std::span<const std::uint8_t> sent, int lineBaud, int listenerBaud)
{
    if (listenerBaud == lineBaud)
        return {sent.begin(), sent.end()};
    if (listenerBaud <= 0 || lineBaud <= 0 || sent.empty())
        return {};
    const std::size_t n = sent.size();
    // This rounds n times the rate ratio to the nearest whole number: 8 bytes at 9600 give 16 at
    // 19200 and 4 at 4800.
    const auto scaled = (static_cast<unsigned long long>(n) * listenerBaud + lineBaud / 2) / lineBaud;
    std::size_t count = scaled == 0 ? 1 : static_cast<std::size_t>(scaled);
    if (count == n)  // close rates: still never the same frame length
        count = n + 1;
    std::vector<std::uint8_t> heard(count);
    for (std::size_t i = 0; i < count; ++i) {
        // High bit set: never an ASCII letter, never 13.
        const std::uint8_t source = sent[i * n / count];
        // 0x80 plus six bits gives only 0x80..0xBF.
        heard[i] = static_cast<std::uint8_t>(0x80 | ((source + i) & 0x3F));
    }
    return heard;
}

}  // namespace krt::sim
