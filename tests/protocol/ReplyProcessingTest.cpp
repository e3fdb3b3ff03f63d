/*
 * Feeds the link single replies, replies split across arrivals, and junk bytes, and checks what it
 * takes, what it drops and what it sends next. Each case runs on a fresh Rig, so no state carries
 * from one case to the next. junkCases and the behind-junk cases pair each bad input with the
 * awaited parameter 5 answer, which must still be taken afterwards. dispatchCases fix the one
 * frame each reply may trigger, and parameterCases map a parameter's two value bytes to the field
 * they fill through a member pointer.
 */
#include <tuple>

#include <gtest/gtest.h>

#include "Fakes.h"

namespace krt::protocol::test {
namespace {

// The firmware value 0x0B = 11 sits in slot 4.
const Bytes IdentifyReply{0x49, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x0D};
const Bytes ReadParameterZero{0x51, 0x00, 0x00, 0x00, 0x00, 0x0D};

TEST(ReplyProcessing, IdentifyReplyShowsFirmwareAndStartsTheRead) {
    Rig rig;
    rig.port.baud = 9600;
    rig.identifyTimer.Start();
    rig.Answer(IdentifyReply);
    EXPECT_EQ(rig.link.Config.FirmwareVersion, 11);
    EXPECT_EQ(rig.link.Config.FirmwareText, "1.1");
    EXPECT_EQ(rig.link.Config.BaudText, "9600");
    EXPECT_TRUE(rig.link.Identified);
    EXPECT_FALSE(rig.identifyTimer.Running());
    EXPECT_TRUE(rig.replyTimer.Running());
    // The identify answer starts a read at once, so its first request, for parameter 0, is the
    // only frame written.
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{ReadParameterZero}));
    EXPECT_EQ(rig.log.lines.at(0), "RXD 49 02 00 00 0B 00 00 0D ");
}

TEST(ReplyProcessing, CountsEightTenAndElevenGiveTheSameResult) {
    // 0, 2 and 3 stray bytes ahead of the 8-byte reply give 8, 10 and 11 buffered bytes; each must
    // yield the same single reply.
    for (const Bytes& stray : {Bytes{}, Bytes{0xAA, 0xBB}, Bytes{0xAA, 0xBB, 0xCC}}) {
        Rig rig;
        rig.Await(IdentifyReply);
        Bytes bytes = stray;
        bytes.insert(bytes.end(), IdentifyReply.begin(), IdentifyReply.end());
        rig.Arrive(bytes);
        EXPECT_EQ(rig.link.Config.FirmwareText, "1.1") << stray.size();
        EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{ReadParameterZero})) << stray.size();
        // Stray bytes ahead of the reply do not appear in its RXD line.
        EXPECT_EQ(rig.log.lines.at(0), "RXD 49 02 00 00 0B 00 00 0D ") << stray.size();
    }
}

TEST(ReplyProcessing, AReplySplitAtAnyByteIsHandledOnceWhenItIsComplete) {
    for (std::size_t split = 1; split < IdentifyReply.size(); ++split) {
        Rig rig;
        rig.Await(IdentifyReply);
        rig.replyTimer.Start();
        rig.Arrive(Bytes(IdentifyReply.begin(), IdentifyReply.begin() + split));
        // An incomplete reply stays in the receive buffer, and nothing is logged until the rest
        // arrives.
        EXPECT_EQ(rig.port.rx.size(), split) << split; // nothing read yet
        EXPECT_TRUE(rig.replyTimer.Running()) << split;
        EXPECT_TRUE(rig.log.lines.empty()) << split;
        rig.Arrive(Bytes(IdentifyReply.begin() + split, IdentifyReply.end()));
        EXPECT_EQ(rig.log.Count("RXD 49 02 00 00 0B 00 00 0D "), 1) << split;
        EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{ReadParameterZero})) << split;
    }
}

// The link waits for the answer to "Q" 5 mode 0 (and to nothing else) when these arrive.
const Bytes AwaitedReply{0x51, 5, 0, 0, 2, 0, 0, 0x0D};

// A named byte sequence that answers nothing the link awaits.
struct JunkCase {
    const char* name;
    Bytes bytes;
};

// The cases are malformed frames, well-formed answers for another parameter or mode, the right
// answer with bytes after it, and bytes that only partly look like a frame; each must be dropped
// whole.
const JunkCase junkCases[] = {
    {"a letter the tool never sends", {0x5A, 5, 0, 0, 2, 0, 0, 0x0D}},
    {"slot 7 is not 13", {0x51, 5, 0, 0, 2, 0, 0, 0x0C}},
    {"another parameter", {0x51, 6, 0, 0, 2, 0, 0, 0x0D}},
    {"another mode", {0x51, 5, 2, 0, 2, 0, 0, 0x0D}},
    {"a reply cut in the wrong place by stray bytes", {0x51, 5, 0xAA, 0xBB, 0, 2, 0, 0, 0x0D, 0x55}},
    {"the answer with a stray byte behind it", {0x51, 5, 0, 0, 2, 0, 0, 0x0D, 0xAA}},
    {"the answer with two stray bytes behind it", {0x51, 5, 0, 0, 2, 0, 0, 0x0D, 0xAA, 0xBB}},
    {"noise inside an answer whose value holds a 13",
     {0x51, 5, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0x0D, 0xCC, 0, 0, 0x0D}},
    {"stray bytes like a reply's start with the first piece of a reply", {0x51, 5, 0, 0x51, 5, 0, 0, 2}},
    {"a reply heard at the wrong rate", {0xF0, 0x80, 0xFE, 0x00, 0xF8, 0x80, 0x00, 0xE0, 0xF0, 0x80, 0xFE, 0x00}},
    {"two replies to frames never sent",
     {0x51, 3, 0, 0, 1, 0, 0, 0x0D, 0x51, 4, 0, 0, 1, 0, 0, 0x0D}},
};

TEST(ReplyProcessing, BytesThatAnswerNoFrameSentAreDroppedAndTheTimeoutReportsIt) {
    for (const auto& c : junkCases) {
        Rig rig;
        rig.Await(AwaitedReply);
        // A known value that a wrongly taken parameter 5 answer would overwrite.
        rig.link.Config.HighSpeed = 7;
        rig.replyTimer.Start();
        rig.Arrive(c.bytes);
        EXPECT_TRUE(rig.port.written.empty()) << c.name;
        // The junk is consumed whole, so nothing is left in the buffer to spoil the next reply.
        EXPECT_TRUE(rig.port.rx.empty()) << c.name;
        EXPECT_EQ(rig.link.Config.HighSpeed, 7) << c.name;
        EXPECT_EQ(rig.view.configChanged, 0) << c.name;
        // One Dropped line per burst, however many bytes it held.
        EXPECT_EQ(rig.log.Count("Dropped: no answer to a frame sent"), 1) << c.name;
        // The wait for the real answer goes on, so its time-out can still resend or report.
        EXPECT_TRUE(rig.replyTimer.Running()) << c.name;
        // The answer still counts when it comes after the junk.
        rig.Arrive(AwaitedReply);
        // Parameter 5 fills HighSpeed from its low value byte, 2, and the read then asks for
        // parameter 6.
        EXPECT_EQ(rig.link.Config.HighSpeed, 2) << c.name;
        EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 6, 0, 0, 0, 0x0D}})) << c.name;
    }
}

TEST(ReplyProcessing, TheAnswerIsFoundAgainBehindJunk) {
    const struct {
        const char* name;
        Bytes before;
        Bytes after;
    } cases[] = {
        {"one stray byte", {0xAA}, {}},
        {"four stray bytes", {0xAA, 0xBB, 0xCC, 0xDD}, {}},
        {"a reply heard at the wrong rate", {0xF0, 0x80, 0xFE, 0x00, 0xF8, 0x80, 0x00, 0xE0}, {}},
        {"the answer to an earlier frame", {0x51, 5, 0, 0, 9, 0, 0, 0x0D}, {}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.Await(AwaitedReply);
        rig.replyTimer.Start();
        Bytes bytes = c.before;
        bytes.insert(bytes.end(), AwaitedReply.begin(), AwaitedReply.end());
        bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        rig.Arrive(bytes);
        EXPECT_EQ(rig.link.Config.HighSpeed, 2) << c.name;
        EXPECT_EQ(rig.log.Count("RXD 51 05 00 00 02 00 00 0D "), 1) << c.name;
        // The skipped bytes are logged first, ahead of the answer's RXD line; rfind at position 0
        // tests the prefix.
        EXPECT_EQ(rig.log.lines.at(0).rfind("Skipped ", 0), 0u) << c.name;
        EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 6, 0, 0, 0, 0x0D}})) << c.name;
    }
}

TEST(ReplyProcessing, ATableAnswerLostOrGarbledEndsTheReadWithOneNoReplyReport) {
    for (const bool garbled : {false, true}) {
        SCOPED_TRACE(garbled ? "garbled" : "lost");
        Rig rig;
        // Item 13's answer moves the read on to the point tables.
        rig.Answer({0x59, 13, 0, 0, 0, 0, 0, 0x0D}); // table 14 is asked for
        rig.Answer({0x59, 14, 0, 0, 1, 0, 9, 0x0D}); // and table 15
        ASSERT_EQ(rig.port.LastFrame(), (Bytes{0x59, 15, 0, 0, 1, 0, 0, 0x0D}));
        if (garbled)
            rig.Arrive({0x59, 15, 0, 0x0D, 0, 1, 0, 0x44});
        rig.clock.Advance(999);
        EXPECT_EQ(rig.log.Count("Timeout 1"), 0);
        // Lost and garbled answers end the same way: resends, then one report.
        rig.clock.Advance(5000);
        EXPECT_EQ(rig.log.Count("Timeout 1"), 1);
        EXPECT_EQ(rig.dialogs.errors, (std::vector<std::string>{"No reply on COM3: !"}));
    }
}

TEST(ReplyProcessing, ATableEchoMustNameTheIndexAskedForInBothBytes) {
    Rig rig;
    // Entry 2 is set to 5 first, so a wrongly taken reply would show as a change.
    rig.Await({0x59, 15, 0, 0, 2, 0, 0, 0x0D}); // table 15, entry 2
    *config::PointEntry(rig.link.Config, 15, 2) = 5;
    // Index bytes 0x01 0x02 read as 258, not 2, so a matching low byte alone is not enough.
    rig.Arrive({0x59, 15, 0, 0x01, 0x02, 0, 9, 0x0D}); // entry 258: right low byte, wrong high byte
    EXPECT_EQ(rig.log.Count("Dropped: no answer to a frame sent"), 1);
    EXPECT_EQ(*config::PointEntry(rig.link.Config, 15, 2), 5);
    EXPECT_TRUE(rig.port.written.empty());
    rig.Arrive({0x59, 15, 0, 0x00, 0x02, 0, 9, 0x0D});
    // The matching echo stores slot 6's value, 9.
    EXPECT_EQ(*config::PointEntry(rig.link.Config, 15, 2), 9);
}

TEST(ReplyProcessing, AnAnswerThatComesAfterANewReadStartedIsDropped) {
    Rig rig;
    rig.Answer({0x51, 6, 0, 0, 1, 0, 0, 0x0D}); // the link now waits for parameter 7
    // Starting a new read ends the wait for parameter 7.
    rig.link.RequestRead();
    // Clears the new read's first request so the checks below see only what the stale answer
    // causes.
    rig.port.written.clear();
    rig.Arrive({0x51, 7, 0, 0, 3, 0, 0, 0x0D});
    EXPECT_EQ(rig.log.Count("Dropped: no answer to a frame sent"), 1);
    EXPECT_TRUE(rig.port.written.empty());
    // The new read's own answer is taken, and it asks for parameter 1.
    rig.Arrive({0x51, 0, 0, 0, 1, 0, 0, 0x0D});
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x51, 1, 0, 0, 0, 0x0D}}));
}

// Two answers in one burst, the first of which starts a new read: the second
// was on the line before the new read's first frame went out, so it answers
// nothing of it, even when it looks like that frame's answer.
TEST(ReplyProcessing, TheRestOfABurstWhoseFirstAnswerStartsANewReadIsDropped) {
    const struct {
        const char* name;
        Bytes starter;
    } starters[] = {
        {"the identify's answer", IdentifyReply},
        {"the defaults' answer", {0x49, 1, 0, 0, 0, 0, 0, 0x0D}},
    };
    const struct {
        const char* name;
        Bytes stale;
        const char* logged;
    } stales[] = {
        {"the answer to a read of parameter 5", {0x51, 5, 0, 0, 3, 0, 0, 0x0D}, "Skipped 51 05 00 00 03 00 00 0D "},
        {"an answer like the new read's first", {0x51, 0, 0, 0, 2, 0, 0, 0x0D}, "Skipped 51 00 00 00 02 00 00 0D "},
    };
    for (const auto& starter : starters) {
        for (const auto& stale : stales) {
            SCOPED_TRACE(std::string(starter.name) + ", then " + stale.name);
            Rig rig;
            rig.link.Config.Protocol = 1;
            rig.link.Config.HighSpeed = 1;
            rig.Await(starter.starter);
            rig.Await(stale.stale);
            // Both frames come in one Arrive, so the stale one is already buffered when the new
            // read starts.
            Bytes burst = starter.starter;
            burst.insert(burst.end(), stale.stale.begin(), stale.stale.end());
            rig.Arrive(burst);
            // The new read asked for its first step once, and took no value from the stale answer.
            EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{ReadParameterZero}));
            // Protocol and HighSpeed were set to 1, so a stale answer taken as a value (3 or 2)
            // would change them.
            EXPECT_EQ(rig.link.Config.Protocol, 1);
            EXPECT_EQ(rig.link.Config.HighSpeed, 1);
            EXPECT_TRUE(rig.link.ReadRunning());
            EXPECT_EQ(rig.log.Count(stale.logged), 1);
            // The read goes on with its own first answer.
            rig.Arrive({0x51, 0, 0, 0, 2, 0, 0, 0x0D});
            // Parameter 0's value 2 goes into Protocol.
            EXPECT_EQ(rig.link.Config.Protocol, 2);
            EXPECT_EQ(rig.port.LastFrame(), (Bytes{0x51, 1, 0, 0, 0, 0x0D}));
        }
    }
}

TEST(ReplyProcessing, ARunningReadIsOneNothingWasSentBesides) {
    Rig rig;
    EXPECT_FALSE(rig.link.ReadRunning());
    rig.link.RequestRead();
    EXPECT_TRUE(rig.link.ReadRunning());
    rig.Arrive({0x51, 0, 0, 0, 2, 0, 0, 0x0D});
    EXPECT_TRUE(rig.link.ReadRunning()) << "its second step";
    // A user write during a read makes ReadRunning false, though the read's step is still awaited.
    rig.link.ParameterChanged(4, 300); // a write the read may already have passed
    EXPECT_FALSE(rig.link.ReadRunning());
    rig.link.RequestRead();
    EXPECT_TRUE(rig.link.ReadRunning());
    rig.clock.Advance(Link::ReplyTimeoutMs);
    EXPECT_TRUE(rig.link.ReadRunning()) << "its step asked again";
    // DefaultRetries more time-outs use up the attempts and report once.
    rig.clock.Advance(Link::DefaultRetries * Link::ReplyTimeoutMs);
    EXPECT_EQ(rig.dialogs.errors.size(), 1u);
    EXPECT_FALSE(rig.link.ReadRunning()) << "ended by its time-out";
    rig.link.StartChainedWrite();
    EXPECT_FALSE(rig.link.ReadRunning()) << "a write chain is no read";
}

// The outcome of one reply: the frames it makes the link send and whether the reply timer runs
// afterwards.
struct DispatchCase {
    const char* name;
    Bytes reply;
    std::vector<Bytes> sent;
    bool replyTimerRunning;
};

// Each reply on its own, with the frame it makes the link send.
const DispatchCase dispatchCases[] = {
    {"defaults reply starts a read", {0x49, 1, 0, 0, 0, 0, 0, 0x0D}, {ReadParameterZero}, true},
    {"parameter read asks for the next", {0x51, 3, 0, 0, 1, 0, 0, 0x0D}, {{0x51, 4, 0, 0, 0, 0x0D}}, true},
    {"parameter 21 read goes on with item 0", {0x51, 21, 0, 0, 0, 0, 0, 0x0D}, {{0x59, 0, 0, 0, 0, 0, 0, 0x0D}}, true},
    {"item read asks for the next", {0x59, 2, 0, 0x01, 0x00, 0, 0, 0x0D}, {{0x59, 3, 0, 0, 0, 0, 0, 0x0D}}, true},
    {"item 13 read starts table 14, timed", {0x59, 13, 0, 0, 0, 0, 0, 0x0D}, {{0x59, 14, 0, 0, 1, 0, 0, 0x0D}}, true},
    {"item 12 read is timed", {0x59, 12, 0, 0, 0, 0, 0, 0x0D}, {{0x59, 13, 0, 0, 0, 0, 0, 0x0D}}, true},
    {"table 14 reply asks for table 15, timed", {0x59, 14, 0, 0, 1, 0, 9, 0x0D}, {{0x59, 15, 0, 0, 1, 0, 0, 0x0D}}, true},
    {"table 16 reply asks for table 17, timed", {0x59, 16, 0, 0, 1, 0, 9, 0x0D}, {{0x59, 17, 0, 0, 1, 0, 0, 0x0D}}, true},
    {"last table 17 reply ends the read", {0x59, 17, 0, 0, 1, 0, 9, 0x0D}, {}, false},
    {"parameter 21 ack starts the calibration write", {0x51, 21, 1, 0, 0, 0, 0, 0x0D}, {{0x59, 0, 1, 0, 0, 0, 0, 0x0D}}, true},
    {"parameter 5 ack sends the speed angle", {0x51, 5, 1, 0, 0, 0, 0, 0x0D}, {{0x51, 6, 1, 0, 3, 0x0D}}, true},
    {"protocol write ack ends", {0x51, 0, 1, 0, 0, 0, 0, 0x0D}, {}, false},
    {"single write ack is only logged", {0x51, 4, 2, 0x01, 0x2C, 0, 0, 0x0D}, {}, false},
    {"baud change ack is only logged", {0x51, 1, 3, 0x25, 0x80, 0, 0, 0x0D}, {}, false},
    {"capture ack is only logged", {0x56, 1, 0, 0, 0, 0, 0, 0x0D}, {}, false},
    {"calibration ack past table 17 ends", {0x59, 18, 1, 0, 0, 0, 0, 0x0D}, {}, false},
};

// Each case starts with both timers running. For each of these replies the identify timer stops,
// and the reply timer keeps running only when a next frame was sent.
TEST(ReplyProcessing, EachReplySendsAtMostTheFrameThatFollowsIt) {
    for (const auto& c : dispatchCases) {
        Rig rig;
        // The parameter 5 write acknowledgement sends parameter 6 with this value: bytes 0x51, 6,
        // 1, 0, 3.
        rig.link.Config.SpeedAngle = 3; // what a file load's write sends as parameter 6
        rig.replyTimer.Start();
        rig.identifyTimer.Start();
        rig.Answer(c.reply);
        EXPECT_EQ(rig.port.Frames(), c.sent) << c.name;
        EXPECT_EQ(rig.replyTimer.Running(), c.replyTimerRunning) << c.name;
        EXPECT_FALSE(rig.identifyTimer.Running()) << c.name;
        // A send clears the reply; without one it stays as read.
        const Bytes reply(rig.link.ReplyFrame.begin(), rig.link.ReplyFrame.end());
        // After a send ReplyFrame is eight zero bytes; without one it still holds the reply as
        // received.
        EXPECT_EQ(reply, c.sent.empty() ? c.reply : Bytes(8, 0)) << c.name;
    }
}

TEST(ReplyProcessing, AnOtherReplyDuringIdentifyingKeepsTheRateAndAsksAgain) {
    Rig rig;
    rig.link.OpenAndIdentify();
    rig.Answer({0x51, 4, 2, 0, 0, 0, 0, 0x0D}); // heard at 4800, the identify's answer lost
    // The identify frame is sent again, and the parameter reply starts nothing.
    EXPECT_EQ(rig.port.Frames(), (std::vector<Bytes>{{0x49, 0x02, 0x0D}, {0x49, 0x02, 0x0D}}));
    // The resend goes out at 4800, the rate the other reply was heard at.
    EXPECT_EQ(rig.port.written.back().baud, 4800);
    EXPECT_EQ(rig.log.Count("Timeout 2"), 0);
    EXPECT_TRUE(rig.identifyTimer.Running());
}

struct ParameterCase {
    const char* name;
    int number;
    int hi;
    int lo;
    // Member pointer to the DeviceConfig field the parameter fills, so one loop checks every
    // mapping.
    int config::DeviceConfig::*field;
    int expected;
};

// Worked values: 0x2580 = 9600, 0x12C0 = 4800, 0x1388 = 5000, and 0xFF4C = 65356 - 65536 = -180.
// Delay and Tolerance keep 0x8000 and 0xFFFF unsigned, while the offset and both end stops are
// signed; for the protocol the high byte 0x7F is ignored.
const ParameterCase parameterCases[] = {
    {"protocol index from slot 4 only", 0, 0x7F, 2, &config::DeviceConfig::Protocol, 2},
    {"baud 9600 selects entry 1", 1, 0x25, 0x80, &config::DeviceConfig::HostBaud, 1},
    {"baud 4800 selects entry 0", 1, 0x12, 0xC0, &config::DeviceConfig::HostBaud, 0},
    {"delay is unsigned", 4, 0x13, 0x88, &config::DeviceConfig::Delay, 5000},
    {"offset FF 4C is -180", 7, 0xFF, 0x4C, &config::DeviceConfig::AntennaOffset, -180},
    {"offset 00 B4 is 180", 7, 0x00, 0xB4, &config::DeviceConfig::AntennaOffset, 180},
    {"end stop CW is signed", 8, 0xFF, 0xFF, &config::DeviceConfig::EndStopCW, -1},
    {"end stop CCW", 9, 0x00, 0xB3, &config::DeviceConfig::EndStopCCW, 179},
    {"end stop CCW is signed", 9, 0xFF, 0xFE, &config::DeviceConfig::EndStopCCW, -2},
    {"delay 8000 stays unsigned", 4, 0x80, 0x00, &config::DeviceConfig::Delay, 32768},
    {"tolerance FFFF stays unsigned", 10, 0xFF, 0xFF, &config::DeviceConfig::Tolerance, 65535},
    {"tolerance", 10, 0x00, 0x0A, &config::DeviceConfig::Tolerance, 10},
    {"high speed", 5, 0, 3, &config::DeviceConfig::HighSpeed, 3},
    {"speed angle", 6, 0, 1, &config::DeviceConfig::SpeedAngle, 1},
    {"low speed", 3, 0, 2, &config::DeviceConfig::LowSpeed, 2},
};

TEST(ReplyProcessing, ParameterRepliesAreDecodedIntoTheirFields) {
    for (const auto& c : parameterCases) {
        Rig rig;
        // hi and lo go into slots 3 and 4.
        rig.Answer({0x51, c.number, 0, c.hi, c.lo, 0, 0, 0x0D});
        EXPECT_EQ(rig.link.Config.*c.field, c.expected) << c.name;
        EXPECT_GT(rig.view.configChanged, 0) << c.name;
    }
}

TEST(ReplyProcessing, HostBaud19200IsShownWithoutAListSelection) {
    Rig rig;
    // 0x4B00 = 19200, shown as text but with no list entry, so the selection is -1.
    rig.Answer({0x51, 1, 0, 0x4B, 0x00, 0, 0, 0x0D});
    EXPECT_EQ(rig.link.Config.BaudText, "19200");
    EXPECT_EQ(config::HostBaudListSelection(rig.link.Config.HostBaud), -1);
}

TEST(ReplyProcessing, HostBaud9600IsShownAndSelected) {
    Rig rig;
    rig.Answer({0x51, 1, 0, 0x25, 0x80, 0, 0, 0x0D});
    EXPECT_EQ(rig.link.Config.BaudText, "9600");
    EXPECT_EQ(config::HostBaudListSelection(rig.link.Config.HostBaud), 1);
}

TEST(ReplyProcessing, SpeedControlsFollowTheSpeedFunctionOnEveryParameterRead) {
    Rig rig;
    rig.Answer({0x51, 2, 0, 0, 1, 0, 0, 0x0D});
    EXPECT_TRUE(rig.view.lowAndHighVisible);
    EXPECT_TRUE(rig.view.angleVisible);
    rig.Answer({0x51, 2, 0, 0, 2, 0, 0, 0x0D});
    EXPECT_FALSE(rig.view.lowAndHighVisible);
    EXPECT_TRUE(rig.view.angleVisible);
    rig.Answer({0x51, 2, 0, 0, 0, 0, 0, 0x0D});
    EXPECT_FALSE(rig.view.angleVisible);
    rig.Answer({0x51, 15, 0, 0, 0, 0, 0, 0x0D});
    // Parameter 15 is not the speed function, yet its read still runs the visibility update,
    // giving four calls for four reads.
    EXPECT_EQ(rig.view.speedVisibilityCalls, 4);
}

TEST(ReplyProcessing, FirmwareFiveShowsDigitAndPoint) {
    Rig rig;
    rig.Answer({0x49, 2, 0, 0, 5, 0, 0, 0x0D});
    // Compare firmware 11, which is shown as "1.1".
    EXPECT_EQ(rig.link.Config.FirmwareText, "5.");
}

TEST(ReplyProcessing, CalibrationRepliesFillTheItemsAndTheRadius) {
    Rig rig;
    rig.Answer({0x59, 4, 0, 0, 120, 0, 0, 0x0D});
    // Item 5's value 0x01E0 = 480.
    rig.Answer({0x59, 5, 0, 0x01, 0xE0, 0, 0, 0x0D});
    EXPECT_EQ(rig.link.Config.BearingCCW, "120");
    EXPECT_EQ(rig.link.Config.BearingCW, "480");
    // 480 - 120 = 360.
    EXPECT_EQ(rig.link.Config.RadiusText, "360°");
    EXPECT_EQ(rig.view.repaints, 2);
}

TEST(ReplyProcessing, CalibrationItemsAreUnsignedUpTo65535) {
    for (int item = 1; item <= 6; ++item) {
        // Values with the top bit set must not turn negative: 0x8000 is 32768 and 0xFFFF is 65535.
        for (const auto& [hi, lo, shown] : {std::tuple{0x80, 0x00, "32768"}, std::tuple{0xFF, 0xFF, "65535"}}) {
            Rig rig;
            rig.Answer({0x59, item, 0, hi, lo, 0, 0, 0x0D});
            EXPECT_EQ(*config::CalibrationItemText(rig.link.Config, item), shown) << item;
        }
    }
}

TEST(ReplyProcessing, TableRepliesSetTheAxisOfTheirTable) {
    // Tables 14 and 15 give axis 1 and tables 16 and 17 give axis 2; each case starts from the
    // other axis so the change shows.
    for (const auto& [table, from, axis] : {std::tuple{14, 2, 1}, std::tuple{15, 2, 1}, std::tuple{16, 1, 2},
                                            std::tuple{17, 1, 2}}) {
        Rig rig;
        rig.link.AxisNumber = from;
        rig.Answer({0x59, table, 0, 0, 1, 0, 5, 0x0D});
        EXPECT_EQ(rig.link.AxisNumber, axis) << table;
        // Slot 6's value 5 goes to entry 1, which slot 4 names.
        EXPECT_EQ(rig.link.Config.PointTable[table - 14][1], 5) << table;
    }
}

TEST(ReplyProcessing, ItemsZeroAndSevenToThirteenAreNotKept) {
    Rig rig;
    // A copy taken first, to compare the item fields after replies that must not be stored.
    const config::DeviceConfig before = rig.link.Config;
    rig.Answer({0x59, 0, 0, 0, 1, 0, 0, 0x0D});
    rig.Answer({0x59, 9, 0, 0, 7, 0, 0, 0x0D});
    EXPECT_EQ(rig.link.Config.Mux, before.Mux);
    EXPECT_EQ(rig.link.Config.PointCountText, before.PointCountText);
    EXPECT_EQ(rig.link.Config.AdcMin, before.AdcMin);
}

} // namespace
} // namespace krt::protocol::test
