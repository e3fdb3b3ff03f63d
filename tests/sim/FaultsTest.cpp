// Fault injection and line timing of the controller, in-process.
#include "sim/Controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The identify request and the factory controller's 8-byte answer to it, version 11.
const Bytes kIdentify = {'I', 2, 13};
const Bytes kIdentifyReply = {'I', 2, 0, 0, 11, 0, 0, 13};
// One second, so replies delayed or split past it still have plain positive times.
constexpr Time kT0 = milliseconds(1000);

// Builds a given number of stray bytes followed by bytes from up to to of the identify reply. For
// example, piece(2, 0, 5) is two stray bytes and the reply's first five.
Bytes piece(std::size_t stray, std::size_t from, std::size_t to)
{
    Bytes b(stray, Controller::kStrayByte);
    b.insert(b.end(), kIdentifyReply.begin() + static_cast<std::ptrdiff_t>(from),
             kIdentifyReply.begin() + static_cast<std::ptrdiff_t>(to));
    return b;
}

// One fixed fault setting and the exact transmissions, with times, rates and bytes, that it must
// give.
struct FaultCase {
    std::string name;
    Faults faults;
    std::vector<Transmission> expected;  // the answer to one identify received at kT0
};

// A split sends 5 bytes, then 3 bytes kSplitGap later. Stray bytes go before the first piece only,
// and a delay moves the whole reply.
const std::vector<FaultCase> kFaults = {
    {"NoneAnswersAtOnce", {}, {{kT0, 9600, kIdentifyReply}}},
    {"SilentNeverAnswers", {.silent = true}, {}},
    {"SplitSendsFiveThenThreeBytes", {.split = true},
     {{kT0, 9600, piece(0, 0, 5)}, {kT0 + Controller::kSplitGap, 9600, piece(0, 5, 8)}}},
    {"StrayBytesComeFirst", {.stray = 3}, {{kT0, 9600, piece(3, 0, 8)}}},
    {"StrayBytesGoWithTheFirstPiece", {.split = true, .stray = 2},
     {{kT0, 9600, piece(2, 0, 5)}, {kT0 + Controller::kSplitGap, 9600, piece(0, 5, 8)}}},
    {"DelayPostponesTheReply", {.delay = milliseconds(150)}, {{kT0 + milliseconds(150), 9600, kIdentifyReply}}},
};

class FaultOptions : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultOptions, ShapeTheReply)
{
    ControllerOptions o;
    o.faults = GetParam().faults;
    Controller c(o);
    c.receive(kIdentify, kT0, 9600);
    EXPECT_EQ(c.takeTransmissions(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Controller, FaultOptions, testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

// With dropEvery = 3, the 3rd and 6th of seven identical requests go unanswered.
TEST(Controller, DropEveryThirdReply)
{
    ControllerOptions o;
    o.faults.dropEvery = 3;
    Controller c(o);
    std::vector<bool> answered;
    for (int i = 0; i < 7; ++i) {
        c.receive(kIdentify, kT0, 9600);
        answered.push_back(!c.takeTransmissions().empty());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false, true}));
}

// A write of the forgotten parameter is acknowledged as any other, in each
// write mode, and the old value stays; the other parameters are kept.
TEST(Controller, ForgetWritesAcknowledgesButKeepsTheOldValue)
{
    ControllerOptions o;
    o.faults.forgetParameter = 4;
    Controller c(o);
    const auto before = c.state().parameters;
    for (const std::uint8_t mode : {1, 2}) {
        // The value 0x01F4, which is 500, is written in both write modes. The reply echoes it with
        // b as zero, yet the stored parameters do not change.
        c.receive(Bytes{'Q', 4, mode, 0x01, 0xF4, 13}, kT0, 9600);
        const auto sent = c.takeTransmissions();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, (Bytes{'Q', 4, mode, 0x01, 0xF4, 0, 0, 13}));
        EXPECT_EQ(c.state().parameters, before);
    }
    // Parameter 5 is not the forgotten one, so its write is kept.
    c.receive(Bytes{'Q', 5, 2, 0x00, 0x02, 13}, kT0, 9600);
    EXPECT_EQ(c.state().parameters[5], 2);
}

// The random faults, each struck every time (100 %), over many replies: what
// the tool receives still holds the whole reply, and a seed repeats a run.
TEST(Controller, RandomFaultsKeepTheReplyAndRepeatWithTheirSeed)
{
    // Sends 50 identifies 100 ms apart and records each reply's transmissions. Equal faults and
    // seed must give equal records.
    auto run = [](Faults faults) {
        ControllerOptions o;
        o.faults = faults;
        Controller c(o);
        std::vector<std::vector<Transmission>> replies;
        for (int i = 0; i < 50; ++i) {
            c.receive(kIdentify, kT0 + milliseconds(100 * i), 9600);
            replies.push_back(c.takeTransmissions());
        }
        return replies;
    };
    auto joined = [](const std::vector<Transmission>& pieces) {
        Bytes all;
        for (const auto& t : pieces)
            all.insert(all.end(), t.bytes.begin(), t.bytes.end());
        return all;
    };
    for (const auto& reply : run({.seed = 7, .noisePercent = 100})) {
        ASSERT_EQ(reply.size(), 1u);
        const Bytes& b = reply[0].bytes;
        // Full noise keeps one transmission of 9 to 12 bytes, so 1 to 4 noise bytes surround or
        // sit inside the 8-byte reply.
        EXPECT_GE(b.size(), 9u);
        EXPECT_LE(b.size(), 12u);
        // The noise sits in one place: taking it out leaves the reply.
        bool found = false;
        // Keeps the first at bytes and the last 8 - at. For example, with 10 bytes and at = 3, it
        // joins bytes 0–2 with 5–9, cutting noise at 3–4.
        for (std::size_t at = 0; at <= 8 && !found; ++at) {
            Bytes rest(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
            rest.insert(rest.end(), b.end() - static_cast<std::ptrdiff_t>(8 - at), b.end());
            found = rest == kIdentifyReply;
        }
        EXPECT_TRUE(found);
    }
    // A full split gives two pieces that join back to the reply, at least kSplitGap apart.
    for (const auto& reply : run({.seed = 7, .splitPercent = 100})) {
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(joined(reply), kIdentifyReply);
        EXPECT_GE(reply[1].at - reply[0].at, Controller::kSplitGap);
    }
    // A wrong rate is either 4800 or 19200, and the reply is still one transmission.
    for (const auto& reply : run({.seed = 7, .wrongRatePercent = 100})) {
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_TRUE(reply[0].baud == 4800 || reply[0].baud == 19200) << reply[0].baud;
    }
    for (const auto& reply : run({.seed = 7, .dropPercent = 100}))
        EXPECT_TRUE(reply.empty());
    // The same mixed setting repeats exactly, while changing only the seed gives a different run.
    const Faults mixed{.seed = 3, .noisePercent = 30, .splitPercent = 30, .dropPercent = 30, .wrongRatePercent = 30};
    EXPECT_EQ(run(mixed), run(mixed));
    auto other = mixed;
    other.seed = 4;
    EXPECT_NE(run(mixed), run(other));
}

// With wire set, frames complete only after their wire time, and replies come through advance.
ControllerOptions wire(Faults faults = {})
{
    ControllerOptions o;
    o.wire = true;
    o.faults = faults;
    return o;
}

TEST(ControllerOnTheWire, FrameCompletesAfterItsWireTime)
{
    Controller c(wire());
    c.receive(kIdentify, kT0, 9600);
    // 3 bytes at 9600 take 3 × 10 bits / 9600 = 3.125 ms. The reply goes out exactly then, and
    // afterwards no deadline is left.
    const Time done = kT0 + wireTime(3, 9600);
    ASSERT_EQ(c.nextDeadline(), done);
    c.advance(done - Time{1});
    EXPECT_TRUE(c.takeTransmissions().empty());
    c.advance(done);
    const auto sent = c.takeTransmissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at, done);
    EXPECT_EQ(sent[0].bytes, kIdentifyReply);
    EXPECT_FALSE(c.nextDeadline());
}

TEST(ControllerOnTheWire, FramesSentTogetherFollowEachOther)
{
    Controller c(wire());
    Bytes two = kIdentify;
    two.insert(two.end(), kIdentify.begin(), kIdentify.end());
    // Both frames arrive in one receive at kT0 and are answered in order.
    c.receive(two, kT0, 9600);
    c.advance(kT0 + milliseconds(100));
    const auto sent = c.takeTransmissions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at, kT0 + wireTime(3, 9600));
    // The second frame ends 3 byte times after the first; its reply then
    // waits for the first reply to leave the line.
    EXPECT_EQ(sent[1].at, sent[0].at + wireTime(8, 9600));
}

TEST(ControllerOnTheWire, SplitGapFollowsTheFirstPiece)
{
    Controller c(wire({.split = true}));
    c.receive(kIdentify, kT0, 9600);
    c.advance(kT0 + milliseconds(100));
    const auto sent = c.takeTransmissions();
    ASSERT_EQ(sent.size(), 2u);
    // The gap counts from when the first 5 bytes have left the line, not from when they start.
    EXPECT_EQ(sent[1].at, sent[0].at + wireTime(5, 9600) + Controller::kSplitGap);
}

TEST(ControllerOnTheWire, FrameTimeIsThatOfTheHostBaud)
{
    ControllerOptions o = wire();
    o.seed.hostBaud = 4800;
    Controller c(o);
    // The frame is timed at the seeded host rate, which is also the rate it is sent at.
    c.receive(kIdentify, kT0, 4800);
    EXPECT_EQ(c.nextDeadline(), kT0 + Time{6'250'000});  // 30 bits at 4800
}

}  // namespace
}  // namespace krt::sim
