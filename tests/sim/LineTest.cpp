/*
 * Checks the line model. wireTime charges ten bits per byte at a rate, and zero when the rate is
 * 0. heardAt gives what a listener at one rate hears from bytes sent at another: the same bytes at
 * equal rates, nothing at rate 0, and otherwise a different count of bytes. Each of those is at
 * least 0x80, none is the terminator, and none contains the reply.
 */
#include "sim/Line.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kReply = {'Q', 4, 0, 1, 0x2C, 0, 0, 13};

TEST(Line, WireTimeIsTenBitsPerByte)
{
    // 8 bytes × 10 bits / 9600 is 8.333 ms, held in nanoseconds.
    EXPECT_EQ(wireTime(8, 9600), Time{8'333'333});
    EXPECT_EQ(wireTime(6, 4800), Time{12'500'000});
    EXPECT_EQ(wireTime(8, 0), Time{0});
}

TEST(Line, SameRateHearsWhatWasSent)
{
    EXPECT_EQ(heardAt(kReply, 9600, 9600), kReply);
}

struct RateCase {
    int line;
    int listener;
    std::size_t count;
};

class WrongRate : public testing::TestWithParam<RateCase> {};

TEST_P(WrongRate, HearsOtherBytesOfAnotherCount)
{
    const auto heard = heardAt(kReply, GetParam().line, GetParam().listener);
    EXPECT_EQ(heard.size(), GetParam().count);
    for (auto b : heard) {
        EXPECT_NE(b, 13);
        EXPECT_GE(b, 0x80);  // no letter of a reply
    }
    EXPECT_EQ(std::search(heard.begin(), heard.end(), kReply.begin(), kReply.end()), heard.end());
}

INSTANTIATE_TEST_SUITE_P(Line, WrongRate,
                         testing::Values(RateCase{9600, 4800, 4}, RateCase{4800, 9600, 16},
                                         RateCase{9600, 19200, 16}, RateCase{9600, 9000, 9}));

TEST(Line, HungUpListenerHearsNothing)
{
    EXPECT_TRUE(heardAt(kReply, 9600, 0).empty());
}

}  // namespace
}  // namespace krt::sim
