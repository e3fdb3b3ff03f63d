/*
 * Converts text between the UTF-16 of the binary interface and UTF-8, and turns malformed input
 * into U+FFFD in both directions. It also formats fixed-width hexadecimal and version texts. The
 * two append helpers encode one code point each, and the public converters decode, validate and
 * then call them.
 */
#include "firmware/Text.h"

namespace krt::firmware {

namespace {

// U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // U+1F600 becomes 0xF600, whose top ten bits give 0xD83D and low ten bits 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

std::string toUtf8(const char16_t* text, std::size_t maxLength)
{
    std::string out;
    if (!text)
        return out;
    for (std::size_t i = 0; i < maxLength && text[i] != 0; ++i) {
        char32_t c = text[i];
        // A pair is joined only when both units lie within maxLength; a high surrogate at the
        // limit becomes U+FFFD.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < maxLength && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string toUtf16(std::string_view text)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the number of continuation bytes: 0xC3 >> 5 is 6, so one.
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        // A bad lead or a sequence cut off by the end costs one replacement and one byte, so the
        // next bytes are examined again on their own.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
            appendUtf16(out, 0xFFFD);
            ++i;
            continue;
        }
        // The lead's payload mask narrows with its length: 0x1F, 0x0F or 0x07.
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((cont & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cont & 0x3F);
        }
        const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Values past U+10FFFF
        // and encoded surrogates are rejected too.
        if (!ok || c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            appendUtf16(out, 0xFFFD);
            ++i;
            continue;
        }
        appendUtf16(out, c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

namespace {

std::string hexDigits(std::uint32_t value, int count)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // It works from the highest nibble down, and bits above `count` digits are dropped: hex32(255)
    // gives "000000FF".
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4)
        text += digits[(value >> shift) & 0xF];
    return text;
}

}  // namespace

std::string hex32(std::uint32_t value)
{
    return hexDigits(value, 8);
}

std::string hex24(std::uint32_t value)
{
    return hexDigits(value, 6);
}

std::string firmwareText(int version)
{
    // Only the first two decimal digits are used: 123 gives "firmware 1.2", 5 gives "firmware 5.",
    // and a negative value reads as 0.
    const std::string digits = std::to_string(version < 0 ? 0 : version);
    std::string text = "firmware ";
    text += digits[0];
    text += '.';
    if (digits.size() > 1)
        text += digits[1];
    return text;
}

}  // namespace krt::firmware
