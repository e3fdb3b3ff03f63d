// The controller's frame handling, in-process: bytes in, bytes out.
#include "sim/Controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The controller's 8-byte answer frame: letter, number, mode, a and b each high byte first, then
// terminator 13. For example, reply('Q', 1, 0, 9600) gives 'Q', 1, 0, 0x25, 0x80, 0, 0, 13.
Bytes reply(std::uint8_t letter, std::uint8_t n, std::uint8_t mode, std::uint16_t a, std::uint16_t b = 0)
{
    return {letter, n, mode, std::uint8_t(a >> 8), std::uint8_t(a), std::uint8_t(b >> 8), std::uint8_t(b), 13};
}
// Identify and restore defaults are both 'I' frames of three bytes, told apart by their
// sub-command 2 or 1.
Bytes identify() { return {'I', 2, 13}; }
Bytes restoreDefaults() { return {'I', 1, 13}; }
// A parameter request is 6 bytes carrying one value, unlike the 8-byte reply it gets.
Bytes q(std::uint8_t n, std::uint8_t mode, std::uint16_t v = 0)
{
    return {'Q', n, mode, std::uint8_t(v >> 8), std::uint8_t(v), 13};
}
// An item request carries two values, for point tables an index and a value, so it has a reply's
// 8-byte shape.
Bytes y(std::uint8_t n, std::uint8_t mode, std::uint16_t a = 0, std::uint16_t b = 0)
{
    return {'Y', n, mode, std::uint8_t(a >> 8), std::uint8_t(a), std::uint8_t(b >> 8), std::uint8_t(b), 13};
}
// A capture request of 7 bytes whose fields are all zero.
Bytes v(std::uint8_t k) { return {'V', k, 0, 0, 0, 0, 13}; }

Bytes join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Concatenates all transmissions, ignoring their times and rates.
Bytes flatten(const std::vector<Transmission>& ts)
{
    Bytes all;
    for (const auto& t : ts)
        all.insert(all.end(), t.bytes.begin(), t.bytes.end());
    return all;
}

// Every command and broken-frame case runs against a controller seeded this way.
ControllerOptions pointsOptions()
{
    ControllerOptions o;
    o.seed.pointCount = 3;
    return o;
}

// Sends one chunk at the controller's rate and returns what it answered.
Bytes talk(Controller& c, const Bytes& sent, Time at = Time{0}, int baud = 9600)
{
    c.receive(sent, at, baud);
    return flatten(c.takeTransmissions());
}

// One request and the exact bytes it must produce. Empty bytes mean no answer.
struct Step {
    Bytes sent;
    Bytes expected;
};
// Steps run in order on one controller, so a write is seen by the reads after it.
struct CommandCase {
    std::string name;
    std::vector<Step> steps;
};

// As the cases show, mode 0 reads, and modes 1 and 2 write and echo the value. Mode 3 is answered
// only for the host rate, parameter 1. Point items 14 to 17 take their index in a; the factory
// tables read back as item × 1000 + index, so y(17, 0, 36) gives 17036. Index 0, index 37, a high
// byte in the index and item 18 all go unanswered.
const std::vector<CommandCase> kCommands = {
    {"IdentifyGivesFirmware", {{identify(), reply('I', 2, 0, 11)}}},
    {"ReadsFactoryParameters",
     {{q(0, 0), reply('Q', 0, 0, 1)},
      {q(1, 0), reply('Q', 1, 0, 9600)},
      {q(4, 0), reply('Q', 4, 0, 300)},
      {q(7, 0), reply('Q', 7, 0, 0xFFF6)},
      {q(10, 0), reply('Q', 10, 0, 2)},
      {q(21, 0), reply('Q', 21, 0, 0)}}},
    {"ChainedWriteEchoesAndReadsBack", {{q(3, 1, 2), reply('Q', 3, 1, 2)}, {q(3, 0), reply('Q', 3, 0, 2)}}},
    {"SingleWriteEchoesAndReadsBack", {{q(4, 2, 500), reply('Q', 4, 2, 500)}, {q(4, 0), reply('Q', 4, 0, 500)}}},
    {"UnusedParameterKeepsWhatIsWritten",
     {{q(15, 1, 0x1234), reply('Q', 15, 1, 0x1234)}, {q(15, 0), reply('Q', 15, 0, 0x1234)}}},
    {"NegativeOffsetRoundTrips", {{q(7, 2, 0xFF4C), reply('Q', 7, 2, 0xFF4C)}, {q(7, 0), reply('Q', 7, 0, 0xFF4C)}}},
    {"UnknownParameterIsNotAnswered", {{q(22, 0), {}}, {q(22, 1, 5), {}}}},
    {"BaudModeOnlyForHostBaud", {{q(4, 3, 4800), {}}, {q(4, 0), reply('Q', 4, 0, 300)}}},
    {"UnknownModeIsNotAnswered", {{q(4, 4, 1), {}}, {y(2, 3, 1), {}}}},
    {"ReadsCalibrationItems",
     {{y(0, 0), reply('Y', 0, 0, 0)},
      {y(1, 0), reply('Y', 1, 0, 1)},
      {y(2, 0), reply('Y', 2, 0, 112)},
      {y(3, 0), reply('Y', 3, 0, 987)},
      {y(4, 0), reply('Y', 4, 0, 0)},
      {y(5, 0), reply('Y', 5, 0, 450)},
      {y(6, 0), reply('Y', 6, 0, 3)}}},
    {"ItemWritesReadBack",
     {{y(4, 2, 120), reply('Y', 4, 2, 120)},
      {y(9, 1, 333), reply('Y', 9, 1, 333)},
      {y(4, 0), reply('Y', 4, 0, 120)},
      {y(9, 0), reply('Y', 9, 0, 333)}}},
    {"ReadsPointTables",
     {{y(14, 0, 1), reply('Y', 14, 0, 1, 14001)}, {y(17, 0, 36), reply('Y', 17, 0, 36, 17036)}}},
    {"PointWritesReadBack",
     {{y(15, 2, 2, 0xBEEF), reply('Y', 15, 2, 2, 0xBEEF)},
      {y(16, 1, 36, 7), reply('Y', 16, 1, 36, 7)},
      {y(15, 0, 2), reply('Y', 15, 0, 2, 0xBEEF)},
      {y(15, 0, 3), reply('Y', 15, 0, 3, 15003)},
      {y(16, 0, 36), reply('Y', 16, 0, 36, 7)}}},
    {"PointIndexOutsideTableIsIgnored",
     {{y(14, 0, 0), {}}, {y(14, 1, 37, 5), {}}, {y(14, 2, 0x0101, 5), {}}, {y(18, 0, 1), {}}}},
    {"CapturesTakeTheAdcReadings",
     {{y(2, 2, 5), reply('Y', 2, 2, 5)},
      {y(3, 2, 6), reply('Y', 3, 2, 6)},
      {v(0), reply('V', 0, 0, 112)},
      {v(1), reply('V', 1, 0, 987)},
      {y(2, 0), reply('Y', 2, 0, 112)},
      {y(3, 0), reply('Y', 3, 0, 987)},
      {v(2), {}}}},
    {"UnknownSubCommandIsNotAnswered", {{{'I', 3, 13}, {}}}},
    {"DefaultsRestoreFactoryTable",
     {{q(4, 2, 1000), reply('Q', 4, 2, 1000)},
      {y(14, 2, 1, 9), reply('Y', 14, 2, 1, 9)},
      {q(20, 2, 9), reply('Q', 20, 2, 9)},
      {restoreDefaults(), reply('I', 1, 0, 0)},
      {q(4, 0), reply('Q', 4, 0, 300)},
      {y(14, 0, 1), reply('Y', 14, 0, 1, 14001)},
      {q(20, 0), reply('Q', 20, 0, 0)}}},
};

// Each command case runs three ways below, and all three must give the same bytes.
class Commands : public testing::TestWithParam<CommandCase> {};

TEST_P(Commands, AnswerFrameByFrame)
{
    Controller c(pointsOptions());
    for (const auto& step : GetParam().steps)
        EXPECT_EQ(talk(c, step.sent), step.expected);
}

// The answers must not depend on how the bytes are cut into reads.
TEST_P(Commands, AnswerTheSameByteByByte)
{
    // Each byte arrives in its own receive call, so the frame parser must carry partial frames
    // between calls.
    Controller c(pointsOptions());
    for (const auto& step : GetParam().steps) {
        Bytes got;
        for (auto b : step.sent) {
            const auto part = talk(c, {b});
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, step.expected);
    }
}

// All requests of a case arrive in one receive, and their answers must come out concatenated in
// the same order.
TEST_P(Commands, AnswerTheSameWhenFramesArriveTogether)
{
    Controller c(pointsOptions());
    Bytes sent, expected;
    for (const auto& step : GetParam().steps) {
        sent.insert(sent.end(), step.sent.begin(), step.sent.end());
        expected.insert(expected.end(), step.expected.begin(), step.expected.end());
    }
    EXPECT_EQ(talk(c, sent), expected);
}

// Case names become test names, so they must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Controller, Commands, testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.name; });

// broken is the number of frames the controller must have counted as broken after the bytes are
// sent.
struct BrokenCase {
    std::string name;
    Bytes sent;
    Bytes expected;
    int broken;
};

// Lone terminators start no frame and count as no break. 'Q', 5, 0, 13 ends too early: it is
// counted once, and q(6, 0) after it is still answered.
const std::vector<BrokenCase> kBroken = {
    {"UnknownLetterSkippedToNextTerminator", join({{'Z', 1, 0, 13}, identify()}), reply('I', 2, 0, 11), 1},
    // The frame's own terminator is missing, so the skip takes the identify with it.
    {"WrongTerminatorSkippedToNextTerminator", join({{'Q', 4, 0, 0, 0, 12}, identify(), q(0, 0)}),
     reply('Q', 0, 0, 1), 1},
    {"ShortFrameDoesNotTakeTheNextOne", join({{'Q', 5, 0, 13}, q(6, 0)}), reply('Q', 6, 0, 2), 1},
    {"LoneTerminatorsAreSkipped", join({{13, 13}, identify()}), reply('I', 2, 0, 11), 0},
    {"SkipWaitsForTheTerminator", join({{'Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {13}, identify()}),
     reply('I', 2, 0, 11), 1},
};

class BrokenFrames : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFrames, AreSkippedWithoutAnswer)
{
    // Each case runs in one piece and byte by byte on a fresh controller, and both runs must match
    // the same answer and break count.
    for (bool byteByByte : {false, true}) {
        Controller c(pointsOptions());
        Bytes got;
        if (byteByByte) {
            for (auto b : GetParam().sent) {
                const auto part = talk(c, {b});
                got.insert(got.end(), part.begin(), part.end());
            }
        } else {
            got = talk(c, GetParam().sent);
        }
        EXPECT_EQ(got, GetParam().expected) << (byteByByte ? "byte by byte" : "in one piece");
        EXPECT_EQ(c.framesBroken(), GetParam().broken);
    }
}

INSTANTIATE_TEST_SUITE_P(Controller, BrokenFrames, testing::ValuesIn(kBroken),
                         [](const auto& info) { return info.param.name; });

TEST(Controller, FramesAtTheWrongRateAreNotAnswered)
{
    Controller c({});
    // Bytes at a rate other than the host rate are counted as garbage, here all three, and get no
    // answer. The same frame at 9600 is answered.
    EXPECT_TRUE(talk(c, identify(), Time{0}, 4800).empty());
    EXPECT_EQ(c.garbageBytes(), 3);
    EXPECT_EQ(talk(c, identify(), Time{0}, 9600), reply('I', 2, 0, 11));
}

TEST(Controller, GarbageDestroysTheFrameItFallsInto)
{
    Controller c({});
    // The first frame is left open at 9600. A 'Q' at 4800 falls into it, so even after 0, 0, 13
    // completes it, nothing is answered. The next frame is parsed cleanly.
    EXPECT_TRUE(talk(c, {'Q', 0, 0}).empty());
    EXPECT_TRUE(talk(c, {'Q'}, Time{0}, 4800).empty());
    EXPECT_TRUE(talk(c, {0, 0, 13}).empty());
    EXPECT_EQ(talk(c, identify()), reply('I', 2, 0, 11));
}

TEST(Controller, BaudChangeIsAcknowledgedAtTheOldRate)
{
    Controller c({});
    // The rate change is acknowledged at the old rate, 9600, and only then does the host rate
    // become 4800. The configuration counts as changed.
    c.receive(q(1, 3, 4800), Time{0}, 9600);
    const auto sent = c.takeTransmissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].baud, 9600);
    EXPECT_EQ(sent[0].bytes, reply('Q', 1, 3, 4800));
    EXPECT_EQ(c.hostBaud(), 4800);
    EXPECT_TRUE(c.takeStateChanged());

    // After the change, a frame at 9600 is garbage and one at 4800 is answered at 4800.
    EXPECT_TRUE(talk(c, identify(), Time{0}, 9600).empty());
    c.receive(identify(), Time{0}, 4800);
    const auto answer = c.takeTransmissions();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].baud, 4800);
    EXPECT_EQ(talk(c, q(1, 0), Time{0}, 4800), reply('Q', 1, 0, 4800));
}

TEST(Controller, RateItCannotRunAtIsRefused)
{
    Controller c({});
    // 57600 fits in 16 bits, so it reaches the controller unchanged and is refused like 0 and
    // 1234. Neither mode 3 nor mode 2 answers, and the rate and state stay untouched.
    for (std::uint16_t rate : {0, 1234, 57600 & 0xFFFF}) {
        EXPECT_TRUE(talk(c, q(1, 3, rate)).empty()) << rate;
        EXPECT_TRUE(talk(c, q(1, 2, rate)).empty()) << rate;
    }
    EXPECT_EQ(c.hostBaud(), 9600);
    EXPECT_FALSE(c.takeStateChanged());
}

TEST(Controller, DefaultsAcknowledgeAtTheOldRateThenRunAt9600)
{
    ControllerOptions o;
    o.seed.hostBaud = 4800;
    Controller c(o);
    // Defaults are acknowledged at the rate in force when they arrive, 4800. After that the
    // controller listens at 9600.
    c.receive(restoreDefaults(), Time{0}, 4800);
    const auto sent = c.takeTransmissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].baud, 4800);
    EXPECT_EQ(c.hostBaud(), 9600);
    EXPECT_EQ(talk(c, identify(), Time{0}, 9600), reply('I', 2, 0, 11));
}

TEST(Controller, ReportsStateChangesOnlyWhenSomethingChanged)
{
    Controller c({});
    // A read, and a write of the value already held, report no change. A real change reports true
    // once, and takeStateChanged clears the flag.
    talk(c, q(4, 0));
    EXPECT_FALSE(c.takeStateChanged());
    talk(c, q(4, 2, 300));  // the value it already has
    EXPECT_FALSE(c.takeStateChanged());
    talk(c, q(4, 2, 301));
    EXPECT_TRUE(c.takeStateChanged());
    EXPECT_FALSE(c.takeStateChanged());
    EXPECT_EQ(c.state().parameters[4], 301);
}

TEST(Controller, StartsFromAGivenState)
{
    auto state = factoryState({});
    state.parameters[10] = 9;
    state.tables[3][35] = 4242;
    // tables[3][35] is what y(17, 0, 36) reads back: table 3 for item 17, slot 35 for index 36.
    Controller c({}, state);
    EXPECT_EQ(talk(c, q(10, 0)), reply('Q', 10, 0, 9));
    EXPECT_EQ(talk(c, y(17, 0, 36)), reply('Y', 17, 0, 36, 4242));
}

}  // namespace
}  // namespace krt::sim
