#pragma once
// Whole-number conversion with the tool's conversion error
// "'<text>' ist kein gültiger Integerwert".

#include <stdexcept>
#include <string>

namespace krt::config {

class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& text);
};

// Accepts optional blanks around an optional sign and decimal digits (or a
// "$"/"0x" hexadecimal number) that fit a 32-bit signed integer.
[[nodiscard]] int StrToInt(const std::string& text);

} // namespace krt::config
