/*
 * Turns the text a user gives to `krt set` into the value to send for one parameter. A plain
 * parameter takes a decimal within its range. A list first takes an item's text, compared after
 * Folded, and then, for lists of words only, a 0-based index. Failures raise CliError(Usage) with
 * a message listing what is allowed.
 */
#include "cli/Parameters.h"

#include <algorithm>
#include <cctype>

#include "cli/Errors.h"
#include "config/ConfigFile.h"
#include "config/StrToInt.h"

namespace krt::cli {

namespace {

// Lowercases each byte and turns '-' into '/', so "A-B" and "a/b" fold to the same text.
std::string Folded(std::string_view text) {
    std::string folded;
    for (char c : text)
        folded += c == '-' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// Any text that ParseDecimal rejects gives nullopt instead of an exception.
std::optional<int> Decimal(const std::string& text) {
    try {
        return config::ParseDecimal(text);
    } catch (const config::ConversionError&) {
        return std::nullopt;
    }
}

// A list of numbers ("0", "10", "20", "30") is set by the number the window
// shows: a position would be mistaken for a value.
bool NumberList(const ParameterInfo& p) {
    return std::all_of(p.items.begin(), p.items.end(), [](const char* item) { return Decimal(item).has_value(); });
}

std::string AllowedItems(const ParameterInfo& p) {
    std::string text;
    for (std::size_t i = 0; i < p.items.size(); ++i)
        text += (i ? ", " : "") + std::string(p.items[i]) + (NumberList(p) ? "" : " (" + std::to_string(i) + ")");
    return text;
}

} // namespace

int ParseParameterValue(const ParameterInfo& p, const std::string& text) {
    if (!p.isList()) {
        const auto value = Decimal(text);
        if (!value || *value < p.minimum || *value > p.maximum)
            throw CliError(Exit::Usage, std::string(p.name) + " takes a whole number from " +
                                            std::to_string(p.minimum) + " to " + std::to_string(p.maximum) +
                                            ", not '" + text + "'");
        return *value;
    }
    // The item text comes first: for "low-speed", "1" is the item "1", not index 1.
    for (std::size_t i = 0; i < p.items.size(); ++i)
        if (Folded(text) == Folded(p.items[i]))
            return static_cast<int>(i);
    // Reached only when no item text matched; a list of numbers refuses positions entirely.
    if (const auto index = Decimal(text);
        !NumberList(p) && index && *index >= 0 && *index < static_cast<int>(p.items.size()))
        return *index;
    throw CliError(Exit::Usage, std::string(p.name) + " is one of " + AllowedItems(p) + ", not '" + text + "'");
}

} // namespace krt::cli
