/*
 * Tests the simulated controller's state and the command-line parser without starting a process.
 * factoryState builds a state from a seed. formatState and parseState turn a state into text and
 * back, and parseState refuses malformed text. parseCommandLine returns either Options or an error
 * string in a variant. words splits a line into an argument list the way a shell would for simple
 * input.
 */
#include "sim/ControllerState.h"
#include "sim/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace krt::sim {
namespace {

TEST(ControllerState, FactoryTableHoldsTheSeed)
{
    // Designated initializers set part of the seed, and the other seed fields keep their defaults.
    const auto s = factoryState({.hostBaud = 4800, .pointCount = 5, .adcCcw = 10, .adcCw = 20});
    EXPECT_EQ(s.hostBaud(), 4800);
    // 0xFFF6 = 65526 = 65536 − 10, the 16-bit two's-complement form of -10.
    EXPECT_EQ(s.parameters[7], 0xFFF6);  // offset -10
    EXPECT_EQ(s.items[ControllerState::kAdcMinItem], 10);
    EXPECT_EQ(s.items[ControllerState::kAdcMaxItem], 20);
    EXPECT_EQ(s.items[ControllerState::kPointCountItem], 5);
    // Row 1, position 4 must hold factoryPoint(15, 5). The next line checks that a point's value
    // also depends on its first argument.
    EXPECT_EQ(s.tables[1][4], factoryPoint(15, 5));
    EXPECT_NE(factoryPoint(15, 5), factoryPoint(14, 5));
}

TEST(ControllerState, TextRoundTrips)
{
    auto s = factoryState({});
    // 65535 is the largest 16-bit word. Parameter 21 and item 13 are the last ones the stateful
    // rules read, so these values test the edges of the round trip.
    s.parameters[21] = 65535;
    s.items[13] = 7;
    s.tables[2][0] = 1;
    const auto parsed = parseState(formatState(s));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, s);
}

TEST(ControllerState, AcceptsCrLfLines)
{
    std::string text = formatState(factoryState({}));
    std::string crlf;
    // Replaces every LF with CR LF, so each record line ends in CRLF.
    for (char ch : text)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_TRUE(parseState(crlf));
}

TEST(ControllerState, RefusesBrokenText)
{
    const std::string good = formatState(factoryState({}));
    // Changes only the first occurrence of `from` in the good text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each entry breaks one rule, and every one must be refused. A "parameters" record holds the
    // number and then one value. 1234 fits in 16 bits but is refused because it is not a host
    // baud, so the check depends on the parameter.
    const std::vector<std::string> bad = {
        "",
        good.substr(0, good.rfind("table17")),             // a record missing
        good + "extra 1\n",                                 // a record too many
        replaced("krt-sim-state 1", "krt-sim-state 2"),     // unknown version
        replaced("parameters 1 9600", "parameters 1 9600 0"),  // a value too many
        replaced("parameters 1 9600", "parameters 1 65536"),   // not a 16-bit word
        replaced("parameters 1 9600", "parameters 1 1234"),    // not a host baud
        replaced("items 0 1", "items 0 x"),
        replaced("items 0 1", "items 0 -1"),
        replaced("table15", "table18"),
    };
    for (const auto& text : bad)
        EXPECT_FALSE(parseState(text)) << text;
}

// Appending a space flushes the last word. Runs of spaces give no empty words, so "a  b" yields
// two words.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string w;
    for (char ch : line + " ") {
        if (ch != ' ') {
            w += ch;
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    return out;
}

// Every option is given once, with distinct values, so a value stored in the wrong field would
// show up.
TEST(CommandLine, TakesEveryOption)
{
    const auto parsed = parseCommandLine(words(
        "--ports-dir p --com 32 --baud 4800 --firmware 12 --points 36 --adc-ccw 1 --adc-cw 2 --wire "
        "--state s --silent --split --stray 3 --drop-every 4 --delay 5 --noise 6 --split-random 7 --drop-random 8 "
        "--wrong-rate 9 --seed 10 --forget-writes 21"));
    // If parsing fails, the streamed error string explains why.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    const auto& o = std::get<Options>(parsed);
    EXPECT_EQ(o.portsDir, "p");
    EXPECT_EQ(o.com, 32);
    EXPECT_EQ(o.stateFile, std::filesystem::path("s"));
    const auto& c = o.controller;
    EXPECT_EQ(c.seed.hostBaud, 4800);
    EXPECT_EQ(c.firmware, 12);
    EXPECT_EQ(c.seed.pointCount, 36);
    EXPECT_EQ(c.seed.adcCcw, 1);
    EXPECT_EQ(c.seed.adcCw, 2);
    EXPECT_TRUE(c.wire);
    EXPECT_TRUE(c.faults.silent);
    EXPECT_TRUE(c.faults.split);
    EXPECT_EQ(c.faults.stray, 3);
    EXPECT_EQ(c.faults.dropEvery, 4);
    EXPECT_EQ(c.faults.delay, std::chrono::milliseconds(5));
    EXPECT_EQ(c.faults.noisePercent, 6);
    EXPECT_EQ(c.faults.splitPercent, 7);
    EXPECT_EQ(c.faults.dropPercent, 8);
    EXPECT_EQ(c.faults.wrongRatePercent, 9);
    EXPECT_EQ(c.faults.seed, 10u);
    EXPECT_EQ(c.faults.forgetParameter, 21);
}

TEST(CommandLine, TakesTheBootloaderOptions)
{
    const auto parsed = parseCommandLine(words("--ports-dir p --com 1 --boot-protocol 1 --deaf-app --die-at-unmark"));
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    const auto& boot = std::get<Options>(parsed).controller.boot;
    EXPECT_EQ(boot.protocol, 1);
    EXPECT_TRUE(boot.deafApplication);
    EXPECT_TRUE(boot.faults.dieAtUnmark);
    // Today's bootloader is the exception: the default plays the newer one.
    const auto plain = std::get<Options>(parseCommandLine(words("--ports-dir p --com 1"))).controller.boot;
    EXPECT_EQ(plain.protocol, 2);
    EXPECT_FALSE(plain.deafApplication || plain.faults.dieAtUnmark);
    for (const char* line : {"--ports-dir p --com 1 --boot-protocol 0", "--ports-dir p --com 1 --boot-protocol 3",
                             "--ports-dir p --com 1 --boot-protocol"})
        EXPECT_TRUE(std::holds_alternative<std::string>(parseCommandLine(words(line)))) << line;
}

// The defaults: host baud 9600, firmware 11, no points, no faults, forget-writes -1, and no state
// file.
TEST(CommandLine, DefaultsTo9600AndNoFaults)
{
    const auto parsed = parseCommandLine(words("--ports-dir p --com 1"));
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& c = std::get<Options>(parsed).controller;
    EXPECT_EQ(c.seed.hostBaud, 9600);
    EXPECT_EQ(c.firmware, 11);
    EXPECT_EQ(c.seed.pointCount, 0);
    EXPECT_FALSE(c.wire || c.faults.silent || c.faults.split);
    EXPECT_EQ(c.faults.stray + c.faults.dropEvery, 0);
    EXPECT_EQ(c.faults.forgetParameter, -1);
    EXPECT_FALSE(std::get<Options>(parsed).stateFile);
}

TEST(CommandLine, RefusesBadLines)
{
    // Each line breaks exactly one rule. COM must be 1..32, baud only 4800 or 9600, points at most
    // 36, and noise at most 100. drop-every must not be 0. forget-writes must be 0..21. Numbers
    // with trailing characters, unknown options, missing values and stray words are all refused.
    for (const char* line : {"--com 1", "--ports-dir p", "--ports-dir p --com 0", "--ports-dir p --com 33",
                             "--ports-dir p --com x", "--ports-dir p --com 1 --baud 19200",
                             "--ports-dir p --com 1 --baud 2400", "--ports-dir p --com 1 --points 37",
                             "--ports-dir p --com 1 --delay -1", "--ports-dir p --com 1 --stray 1x",
                             "--ports-dir p --com 1 --drop-every 0", "--ports-dir p --com 1 --bogus",
                             "--ports-dir p --com 1 --noise 101", "--ports-dir p --com 1 --seed -1",
                             "--ports-dir p --com 1 --firmware", "--ports-dir p --com 1 extra",
                             "--ports-dir p --com 1 --forget-writes 22", "--ports-dir p --com 1 --forget-writes -1"}) {
        const auto parsed = parseCommandLine(words(line));
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << line;
    }
}

}  // namespace
}  // namespace krt::sim
