#pragma once
// 16-bit fields on the serial link: big-endian two's complement in two byte
// slots. Replies are decoded as unsigned, signed or as a list index (slot 4 only).

namespace krt::config {

struct FieldBytes {
    int high;
    int low;
};

// Any value to the two bytes of its 16-bit two's complement (-10 is FF F6).
[[nodiscard]] constexpr FieldBytes EncodeField(int value) {
    return {(value >> 8) & 0xFF, value & 0xFF};
}

// 0..65535.
[[nodiscard]] constexpr int DecodeUnsigned(int high, int low) {
    return (high & 0xFF) * 256 + (low & 0xFF);
}

// -32768..32767 (FF 4C is -180).
[[nodiscard]] constexpr int DecodeSigned(int high, int low) {
    const int value = DecodeUnsigned(high, low);
    return value >= 32768 ? value - 65536 : value;
}

// A list choice travels as its 0-based index; only the low byte counts.
[[nodiscard]] constexpr int DecodeListIndex(int /*high*/, int low) {
    return low & 0xFF;
}

} // namespace krt::config
