#pragma once
// The command frames the tool sends. A frame is 8 slots; a send transmits the
// first `length` of them, the last transmitted slot always holding 13.

#include <array>

namespace krt::protocol {

using Frame = std::array<int, 8>;

inline constexpr int LetterI = 0x49; // identify, restore defaults
inline constexpr int LetterQ = 0x51; // parameters
inline constexpr int LetterY = 0x59; // calibration items and point tables
inline constexpr int LetterV = 0x56; // end-position captures
inline constexpr int Terminator = 13;

inline constexpr int IdentifyLength = 3;
inline constexpr int ParameterLength = 6;
inline constexpr int CaptureLength = 7;
inline constexpr int CalibrationLength = 8;

// Slot 2 of "Q" and "Y" frames.
inline constexpr int ModeRead = 0;
inline constexpr int ModeChainedWrite = 1;
inline constexpr int ModeSingleWrite = 2;
inline constexpr int ModeBaudChange = 3;

[[nodiscard]] Frame IdentifyFrame();                                  // 49 02 0D
[[nodiscard]] Frame DefaultsFrame();                                  // 49 01 0D
[[nodiscard]] Frame ParameterFrame(int number, int mode, int value);  // 51 n mode hi lo 0D
// 59 n mode hi lo hi lo 0D: items 0..13 carry (value, 0), tables 14..17 (index, entry).
[[nodiscard]] Frame CalibrationFrame(int item, int mode, int first, int second);
[[nodiscard]] Frame CaptureFrame(int capture);                        // 56 n 00 00 00 00 0D

} // namespace krt::protocol
