#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krt::sim {

// Everything the controller keeps across commands: the configuration
// parameters ("Q" numbers), the calibration items ("Y" 0..13) and the four
// point tables ("Y" 14..17). Values are kept as they travel, as 16-bit words.
struct ControllerState {
    static constexpr int kParameterCount = 22;
    static constexpr int kItemCount = 14;
    static constexpr int kFirstTable = 14;
    static constexpr int kTableCount = 4;
    static constexpr int kPointsPerTable = 36;

    static constexpr int kHostBaudParameter = 1;
    static constexpr int kAdcMinItem = 2;
    static constexpr int kAdcMaxItem = 3;
    static constexpr int kPointCountItem = 6;

    std::array<std::uint16_t, kParameterCount> parameters{};
    std::array<std::uint16_t, kItemCount> items{};
    // tables[t][i] is entry i + 1 of table kFirstTable + t.
    std::array<std::array<std::uint16_t, kPointsPerTable>, kTableCount> tables{};

    int hostBaud() const { return parameters[kHostBaudParameter]; }

    friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

// Seed values of the emulator's factory table.
struct FactorySeed {
    int hostBaud = 9600;
    int pointCount = 0;
    int adcCcw = 112;
    int adcCw = 987;
};

ControllerState factoryState(const FactorySeed& seed);

// The recognisable entry that the factory table puts at (table, index):
// table * 1000 + index, for example 14001 for entry 1 of table 14.
std::uint16_t factoryPoint(int table, int index);

// Host baud rates the controller can switch to.
bool isHostBaud(int baud);

// State file text: one line per record, words separated by blanks.
std::string formatState(const ControllerState& state);
// Nothing unless the text is a complete, well-formed state.
std::optional<ControllerState> parseState(std::string_view text);

}  // namespace krt::sim
