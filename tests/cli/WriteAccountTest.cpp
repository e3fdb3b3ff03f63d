// What an interrupted command says it has written, from the frames sent and
// the replies heard.
#include "cli/WriteAccount.h"

#include <gtest/gtest.h>

#include <vector>

namespace krt::cli::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "Q" n mode value, and its acknowledgement.
Bytes Q(int n, int mode, int value = 0) {
    // Builds the six-byte request: command byte, n, mode, then value split big-endian into a high
    // and a low byte, then the terminator. Q(4, 2, 300) carries 300 = 0x012C as the bytes 0x01 and
    // 0x2C.
    return {0x51, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value & 0xFF), 0x0D};
}
// The eight-byte answer echoes only n and mode, so the cases tie a reply to a write by those two
// alone. QReply(4, 0) answers the read Q(4, 0) but leaves Q(4, 2, 300) unconfirmed.
Bytes QReply(int n, int mode) { return {0x51, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(mode), 0, 0, 0, 0, 0x0D}; }
// "Y" item mode first second; a table entry's first word is its index.
Bytes Y(int item, int mode, int first) {
    // The same builder serves as request and reply. `first` fills a single byte behind a zero
    // byte, so only 0..255 give distinct frames. In the table case, the reply Y(14, 1, 1) does not
    // confirm the sent Y(14, 1, 3), so the index counts in the match.
    return {0x59, static_cast<std::uint8_t>(item), static_cast<std::uint8_t>(mode), 0, static_cast<std::uint8_t>(first), 0, 0, 0x0D};
}

// One frame in the order it crossed the line: sent frames go to Sent, replies to Replied.
struct Step {
    bool sent; // false: a reply
    Bytes bytes;
};

// Every case replays its steps into a fresh account and checks the description against the two
// flags.
TEST(WriteAccount, TellsWhatWasAcknowledgedAndWhatIsUnconfirmedInFewWords) {
    const Bytes identify = {0x49, 0x02, 0x0D};
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* said;
        // Expected result of AwaitingAcknowledgement after the last step.
        bool awaiting;
    } cases[] = {
        {"reads and identifies change nothing",
         {{true, identify}, {false, {0x49, 2, 0, 0, 11, 0, 0, 0x0D}}, {true, Q(4, 0)}, {false, QReply(4, 0)}},
         "nothing was changed", false},
        {"a single write acknowledged", {{true, Q(4, 2, 300)}, {false, QReply(4, 2)}}, "written: delay", false},
        {"a single write in flight", {{true, Q(10, 2, 4)}}, "sent, not confirmed: tolerance", true},
        {"a chained write sent again after its answer was lost is one write",
         {{true, Q(4, 1, 300)}, {true, Q(4, 1, 300)}, {false, QReply(4, 1)}}, "written: delay", false},
        {"its late answer and the resend's acknowledge that one write",
         {{true, Q(4, 1, 300)}, {true, Q(4, 1, 300)}, {false, QReply(4, 1)}, {false, QReply(4, 1)}, {true, Q(5, 1, 2)}},
         "written: delay; sent, not confirmed: high-speed", true},
        {"a read reply acknowledges no write", {{true, Q(4, 2, 300)}, {false, QReply(4, 0)}},
         "sent, not confirmed: delay", true},
        // The same write sent right again is a resend of one write; the same write
        // sent again after another is a second one, and one acknowledgement
        // confirms one of them, the oldest.
        {"a resend is one write", {{true, Q(4, 2, 300)}, {true, Q(4, 2, 300)}, {false, QReply(4, 2)}},
         "written: delay", false},
        {"one acknowledgement of two identical writes confirms one",
         {{true, Q(4, 2, 300)}, {true, Q(10, 2, 4)}, {true, Q(4, 2, 300)}, {false, QReply(4, 2)}},
         "written: delay; sent, not confirmed: tolerance, delay", true},
        {"a rate change is taken once anything answers",
         {{true, Q(1, 3, 4800)}, {true, Q(0, 1, 2)}, {false, QReply(0, 1)}}, "written: host baud, protocol", false},
        {"unnamed parameters and calibration items run together",
         {{true, Q(11, 1)}, {false, QReply(11, 1)}, {true, Q(12, 1)}, {false, QReply(12, 1)}, {true, Q(13, 1)},
          {false, QReply(13, 1)}, {true, Y(1, 1, 5)}, {false, Y(1, 1, 5)}, {true, Y(2, 1, 5)}, {false, Y(2, 1, 5)},
          {true, Y(4, 1, 5)}},
         "written: parameters 11-13, calibration items 1-2; sent, not confirmed: calibration item 4", true},
        {"table entries by their index",
         {{true, Y(14, 1, 1)}, {false, Y(14, 1, 1)}, {true, Y(14, 1, 2)}, {false, Y(14, 1, 2)}, {true, Y(14, 1, 3)},
          {false, Y(14, 1, 1)}},
         "written: table 14 entries 1-2; sent, not confirmed: table 14 entry 3", true},
        {"the defaults command", {{true, {0x49, 0x01, 0x0D}}, {false, {0x49, 1, 0, 0, 0, 0, 0, 0x0D}}},
         "written: the factory settings", false},
    };
    // Each case gets its own WriteAccount, so pending writes from one case cannot confirm or
    // shadow another's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAccount account;
        // Steps go in strictly in their listed order: whether a frame is a resend, or which
        // identical write a reply confirms, depends on what came before it.
        for (const Step& s : c.steps)
            s.sent ? account.Sent(s.bytes) : account.Replied(s.bytes);
        // The description lists acknowledged writes first, then unconfirmed ones, each group in
        // one phrase, and runs of numbers together such as "parameters 11-13".
        EXPECT_EQ(account.Describe(), c.said);
        EXPECT_EQ(account.AwaitingAcknowledgement(), c.awaiting);
        // AnyWritten is derived from the description, not listed per case: it is false only for
        // the one case that reads "nothing was changed".
        EXPECT_EQ(account.AnyWritten(), std::string(c.said) != "nothing was changed");
    }
}

} // namespace
} // namespace krt::cli::test
