/*
 * Builds each 8-slot frame, zero past the terminator. Values are split by EncodeField into a high
 * and a low slot, and numbers are masked to one byte, so 0x112 is sent as 0x12.
 */
#include "protocol/Frames.h"

#include "config/WireEncoding.h"

namespace krt::protocol {

Frame IdentifyFrame() { return {LetterI, 2, Terminator, 0, 0, 0, 0, 0}; }

Frame DefaultsFrame() { return {LetterI, 1, Terminator, 0, 0, 0, 0, 0}; }

Frame ParameterFrame(int number, int mode, int value) {
    const auto field = config::EncodeField(value);
    return {LetterQ, number & 0xFF, mode, field.high, field.low, Terminator, 0, 0};
}

Frame CalibrationFrame(int item, int mode, int first, int second) {
    const auto a = config::EncodeField(first);
    const auto b = config::EncodeField(second);
    return {LetterY, item & 0xFF, mode, a.high, a.low, b.high, b.low, Terminator};
}

Frame CaptureFrame(int capture) { return {LetterV, capture & 0xFF, 0, 0, 0, 0, Terminator, 0}; }

} // namespace krt::protocol
