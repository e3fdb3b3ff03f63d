/*
 * Converts text to a 32-bit int strictly. Blanks are trimmed at both ends, then come an optional
 * sign, an optional "$" or "0x" hexadecimal prefix, and digits. Any other character, or no digits
 * at all, throws ConversionError with the whole text.
 */
#include "config/StrToInt.h"

#include <cstdint>

namespace krt::config {

ConversionError::ConversionError(const std::string& text)
    : std::runtime_error("'" + text + "' ist kein gültiger Integerwert") {}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

int StrToInt(const std::string& text) {
    std::size_t pos = 0;
    std::size_t end = text.size();
    while (pos < end && isBlank(text[pos]))
        ++pos;
    while (end > pos && isBlank(text[end - 1]))
        --end;

    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int base = 10;
    if (pos < end && text[pos] == '$') {
        base = 16;
        ++pos;
    } else if (end - pos > 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    // Empty or blank-only text, a lone sign or a lone "$" ends here.
    if (pos == end)
        throw ConversionError(text);

    // The magnitude may reach 2^31 only for a negative number.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (; pos < end; ++pos) {
        const int digit = base == 16 ? hexDigit(text[pos]) : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);
        if (digit < 0)
            throw ConversionError(text);
        magnitude = magnitude * base + digit;
        // Checked after each digit, so the 64-bit magnitude cannot overflow. "-2147483648" reaches
        // exactly 2^31 and passes, while "2147483648" throws.
        if (magnitude > limit)
            throw ConversionError(text);
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

} // namespace krt::config
