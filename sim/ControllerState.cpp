/*
 * Builds the emulator's factory configuration and converts a ControllerState to and from its
 * state-file text. formatState writes a header line, then a "parameters" line, an "items" line and
 * one "tableN" line per table, each key followed by its 16-bit words in decimal. parseState splits
 * the text into non-blank lines of blank-separated words. It accepts the text only if it has that
 * header, those keys in that order, the right number of values on each line, and a host baud that
 * isHostBaud accepts.
 */
#include "sim/ControllerState.h"

#include <charconv>
#include <span>
#include <vector>

namespace krt::sim {

namespace {

constexpr std::string_view kHeader = "krt-sim-state 1";

// Keeps only the low 16 bits, so negative values wrap: -10 becomes 65526.
std::uint16_t word(int value)
{
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

void appendLine(std::string& out, std::string_view key, std::span<const std::uint16_t> values)
{
    out += key;
    for (auto v : values) {
        out += ' ';
        out += std::to_string(v);
    }
    out += '\n';
}

// Space, tab and carriage return all separate words, and runs of them are skipped, so "a  b\r"
// gives two words and a blank line gives none; this lets text with CR LF line ends parse.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r'))
            ++pos;
        std::size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        if (end > pos)
            words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// Fails unless there is exactly one word per slot and each is a whole decimal number from 0 to
// 65535. Parsing into unsigned rejects a sign, and the end-pointer check rejects trailing text
// such as "12x". On failure, out may already hold the values parsed before the bad word.
bool parseValues(std::span<const std::string_view> words, std::span<std::uint16_t> out)
{
    if (words.size() != out.size())
        return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        unsigned value = 0;
        const auto* first = words[i].data();
        const auto* last = first + words[i].size();
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec != std::errc{} || ptr != last || value > 0xFFFF)
            return false;
        out[i] = static_cast<std::uint16_t>(value);
    }
    return true;
}

// t counts from 0, so t = 0 gives "table14".
std::string tableKey(int t)
{
    return "table" + std::to_string(ControllerState::kFirstTable + t);
}

}  // namespace

// For example, table 14, index 1 gives 14001; the largest, table 17, index 36 gives 17036, which
// still fits in 16 bits.
std::uint16_t factoryPoint(int table, int index)
{
    return word(table * 1000 + index);
}

bool isHostBaud(int baud)
{
    return baud == 4800 || baud == 9600 || baud == 19200 || baud == 38400;
}

ControllerState factoryState(const FactorySeed& seed)
{
    ControllerState s;
    // protocol GS232B, host baud, speed function Yaesu/Kenpro, low speed "2",
    // delay 300 ms, high speed "4", speed angle 20 degrees, offset -10,
    // end stops 5 and 7, tolerance 2; 11..21 carry nothing and start at 0.
    const int parameters[] = {1, seed.hostBaud, 1, 1, 300, 3, 2, -10, 5, 7, 2};
    for (std::size_t i = 0; i < std::size(parameters); ++i)
        s.parameters[i] = word(parameters[i]);
    // Axis 1: azimuth, mux 1, ADC range, bearings 0 and 450, point count.
    // Axis 2: an elevation axis with its own plausible values.
    const int items[] = {0, 1, seed.adcCcw, seed.adcCw, 0, 450, seed.pointCount,
                         1, 1, 100, 900, 0, 180, 0};
    for (std::size_t i = 0; i < std::size(items); ++i)
        s.items[i] = word(items[i]);
    // tables[t][i] gets entry i + 1 of table 14 + t, so tables[0][0] is 14001.
    for (int t = 0; t < ControllerState::kTableCount; ++t)
        for (int i = 0; i < ControllerState::kPointsPerTable; ++i)
            s.tables[t][i] = factoryPoint(ControllerState::kFirstTable + t, i + 1);
    return s;
}

std::string formatState(const ControllerState& state)
{
    std::string out{kHeader};
    out += '\n';
    appendLine(out, "parameters", state.parameters);
    appendLine(out, "items", state.items);
    for (int t = 0; t < ControllerState::kTableCount; ++t)
        appendLine(out, tableKey(t), state.tables[t]);
    return out;
}

std::optional<ControllerState> parseState(std::string_view text)
{
    std::vector<std::vector<std::string_view>> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto words = splitWords(text.substr(pos, end - pos));
        // Lines that are empty or all blanks are dropped here, so they may appear anywhere without
        // counting as records.
        if (!words.empty())
            lines.push_back(std::move(words));
        pos = end + 1;
    }
    // Exactly seven records are required: the header, parameters, items and the four tables.
    if (lines.size() != 3 + ControllerState::kTableCount)
        return std::nullopt;
    // The header is compared word by word, so extra blanks inside or around it are accepted.
    if (lines[0] != splitWords(kHeader))
        return std::nullopt;

    ControllerState s;
    auto record = [&](std::size_t line, std::string_view key, std::span<std::uint16_t> out) {
        const auto& words = lines[line];
        // words[0] always exists because empty lines were discarded above.
        return words[0] == key && parseValues(std::span(words).subspan(1), out);
    };
    if (!record(1, "parameters", s.parameters) || !record(2, "items", s.items))
        return std::nullopt;
    for (int t = 0; t < ControllerState::kTableCount; ++t)
        if (!record(3 + t, tableKey(t), s.tables[t]))
            return std::nullopt;
    // A host baud outside the four rates rejects the whole file, even when every line is well
    // formed.
    if (!isHostBaud(s.hostBaud()))
        return std::nullopt;
    return s;
}

}  // namespace krt::sim
