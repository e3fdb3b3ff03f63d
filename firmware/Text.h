#pragma once
// UTF-16 texts of the binary interface and the UTF-8 the library works in.

#include <cstdint>
#include <string>
#include <string_view>

namespace krt::firmware {

// Bounded: a text longer than maxLength code units is cut there; nullptr is empty.
[[nodiscard]] std::string toUtf8(const char16_t* text, std::size_t maxLength = 4096);
// Invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::u16string toUtf16(std::string_view text);
// Eight upper-case hexadecimal digits, as CRC-32 values are shown.
[[nodiscard]] std::string hex32(std::uint32_t value);
// Six upper-case hexadecimal digits, as device signatures are shown.
[[nodiscard]] std::string hex24(std::uint32_t value);
// "firmware 2.1" for the version word 21: how the tool shows a version
// everywhere (its first digit, a point, its second digit).
[[nodiscard]] std::string firmwareText(int version);

// Lines of the library that a user needs to see whatever the verbosity: what
// became of the controller when an image was refused, and that an image was
// checked by its sizes only.
inline constexpr std::string_view kNothingWrittenLine = "Nothing was written; the old application runs again";
inline constexpr std::string_view kSizesOnlyNote = "this image carries no device signature; only its sizes are checked";

}  // namespace krt::firmware
