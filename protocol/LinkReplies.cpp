// The data-available handler: takes one 8-byte reply from the waiting bytes and
// dispatches it, sending the next frame of the read or write chain it belongs to.
#include "protocol/Link.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/StrToInt.h"
#include "config/WireEncoding.h"

namespace krt::protocol {

namespace {

constexpr int LastParameter = 21;
constexpr int LastCalibrationItem = 13;
constexpr int LastTable = config::FirstTableItem + 3;

bool isTable(int n) { return n >= config::FirstTableItem && n <= LastTable; }

// The identify command, or its answer.
bool IsIdentify(int letter, int number) { return letter == LetterI && number == IdentifyFrame()[1]; }

// "51 04 00 " for the log: each byte as two upper-case hex digits and a blank.
std::string HexBytes(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
        text += ' ';
    }
    return text;
}

} // namespace

int Link::replyField(int firstSlot) const {
    return config::DecodeUnsigned(ReplyFrame[firstSlot], ReplyFrame[firstSlot + 1]);
}

void Link::OnTriggerAvail(std::uint16_t count) {
    // A whole reply, or one behind 2 or 3 stray bytes, is taken. At 9 and from 12
    // bytes on the line has lost its step (a stray byte, replies heard at the
    // wrong rate, two replies together): everything waiting is read, and the
    // answers at its end are taken. Fewer than 8 bytes wait for the next event,
    // which reports the new total.
    if (count < ReplyLength)
        return;
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = s_.port.ReadByte();

    // Only whole 8-byte pieces counted from the end are tried, each of which
    // must answer a frame sent: a 13 inside a value would otherwise let noise
    // pass for the rest of a reply.
    const std::vector<int> answers = answersIn(bytes);
    if (answers.empty()) {
        // Nothing here answers a frame that was sent: a value taken from it
        // would be one the controller never sent. The exchange goes on when
        // its answer comes; if it never does, the time-out says so.
        s_.log.LogLine("RXD " + HexBytes(bytes.data(), bytes.size()));
        s_.log.LogLine("Dropped: no answer to a frame sent");
        if (timedAwaited())
            s_.replyTimer.Start();
        return;
    }
    // These bytes were on their way before anything this handler sends: they
    // answer only frames sent before they were read.
    const long sentBefore = framesSent_;
    int from = 0;
    for (const int at : answers) {
        // An answer before it may have started a new exchange, which this one
        // then no longer belongs to, even where it looks like its first answer.
        const std::uint8_t* piece = bytes.data() + at;
        if (std::none_of(awaited_.begin(), awaited_.end(), [piece, sentBefore](const AwaitedAnswer& a) {
                return a.serial <= sentBefore && a.answeredBy(piece);
            }))
            continue;
        const int stray = at - from;
        if (stray == 1 || stray > 3)
            s_.log.LogLine("Skipped " + HexBytes(bytes.data() + from, stray));
        takeReply(piece);
        from = at + ReplyLength;
    }
    if (from < static_cast<int>(count))
        s_.log.LogLine("Skipped " + HexBytes(bytes.data() + from, count - from));
}

void Link::takeReply(const std::uint8_t* reply) {
    s_.replyTimer.Stop();
    for (int i = 0; i < ReplyLength; ++i)
        ReplyFrame[i] = reply[i];
    s_.log.LogLine("RXD " + HexBytes(reply, ReplyLength));
    const Lost lost = takeAwaited(reply);
    const auto isIdentify = [](const AwaitedAnswer& a) { return IsIdentify(a.letter, a.number); };
    if (IsIdentify(reply[0], reply[1]))
        std::erase_if(awaited_, isIdentify); // one answer serves every retry of the same question
    const bool identifyAwaited = std::any_of(awaited_.begin(), awaited_.end(), isIdentify);
    // The identify's watch ends with its answer, or with any answer once no
    // identify waits any more; an answer to an earlier frame leaves it running.
    if (!identifyAwaited)
        s_.identifyTimer.Stop();
    // An answer to a frame sent after a watched one means that frame's answer
    // is lost: the time-out reports it, unless what this answer starts (a new
    // read) takes over.
    reportDue_ = reportDue_ || lost.timed;
    userLost_ = userLost_ || lost.userTimed;
    handleReply();
    // A user's acknowledgement does not end the running exchange: its step
    // (or a watched frame sent after this one) still waits for its answer.
    if (reportDue_ || timedAwaited())
        s_.replyTimer.Start();
    // The controller answers at this rate, but the identify's answer is lost:
    // ask again, watched as before.
    if (lost.identify && !Identified && !identifyAwaited) {
        sendIdentify();
        s_.identifyTimer.Start();
    }
}

void Link::awaitAnswer(int length) {
    if (length < IdentifyLength)
        return;
    const int letter = CommandFrame[0] & 0xFF;
    const int number = CommandFrame[1] & 0xFF;
    const int mode = letter == LetterQ || letter == LetterY ? CommandFrame[2] & 0xFF : -1;
    // A point-table read is answered with the index it asked for.
    const int index = letter == LetterY && mode == ModeRead && isTable(number) && length == CalibrationLength
                          ? config::DecodeUnsigned(CommandFrame[3] & 0xFF, CommandFrame[4] & 0xFF)
                          : -1;
    if (sendingStep_) {
        // One exchange runs at a time: its new step replaces the one before.
        std::erase_if(awaited_, [](const AwaitedAnswer& a) { return a.step; });
    } else if (std::count_if(awaited_.begin(), awaited_.end(), [](const AwaitedAnswer& a) { return !a.step; }) ==
               MaxAwaitedAnswers) {
        awaited_.erase(std::find_if(awaited_.begin(), awaited_.end(), [](const AwaitedAnswer& a) { return !a.step; }));
    }
    awaited_.push_back({letter, number, mode, index, sendingStep_, sendingStep_ || sendingTimed_, ++framesSent_});
}

bool Link::AwaitedAnswer::answeredBy(const std::uint8_t* reply) const {
    return reply[ReplyLength - 1] == Terminator && reply[0] == letter && reply[1] == number &&
           (mode < 0 || reply[2] == mode) && (index < 0 || config::DecodeUnsigned(reply[3], reply[4]) == index);
}

std::vector<int> Link::answersIn(const std::vector<std::uint8_t>& bytes) const {
    // Matched from the newest piece back, each to a frame sent before the one
    // the piece after it answers: the newest answers win, as the controller
    // answers in the order the frames went out.
    std::vector<int> taken;
    auto limit = awaited_.end();
    for (int end = static_cast<int>(bytes.size()); end >= ReplyLength; end -= ReplyLength) {
        const std::uint8_t* piece = bytes.data() + end - ReplyLength;
        auto it = limit;
        while (it != awaited_.begin()) {
            --it;
            if (it->answeredBy(piece)) {
                taken.insert(taken.begin(), end - ReplyLength);
                limit = it;
                break;
            }
        }
    }
    return taken;
}

Link::Lost Link::takeAwaited(const std::uint8_t* reply) {
    // The controller answers in order: the oldest frame this answers is the
    // one answered, and the frames sent before it lost their answers.
    const auto it =
        std::find_if(awaited_.begin(), awaited_.end(), [reply](const AwaitedAnswer& a) { return a.answeredBy(reply); });
    Lost lost;
    if (it == awaited_.end())
        return lost;
    for (auto before = awaited_.begin(); before != it; ++before) {
        lost.timed = lost.timed || before->timed;
        lost.userTimed = lost.userTimed || (before->timed && !before->step);
        lost.identify = lost.identify || IsIdentify(before->letter, before->number);
    }
    if (it->step)
        stepOpen_ = false; // answered: what it leads to is a new step
    awaited_.erase(awaited_.begin(), it + 1);
    return lost;
}

bool Link::timedAwaited() const {
    return std::any_of(awaited_.begin(), awaited_.end(), [](const AwaitedAnswer& a) { return a.timed; });
}

void Link::handleReply() {
    const int letter = ReplyFrame[0];
    const int n = ReplyFrame[1];
    const int mode = ReplyFrame[2];
    if (letter == LetterI && n == 2)
        handleIdentifyReply();
    else if (letter == LetterI && n == 1)
        RequestRead();
    else if (letter == LetterY && mode == ModeRead)
        handleCalibrationRead(n);
    else if (letter == LetterY && mode == ModeChainedWrite)
        handleCalibrationAck(n);
    else if (letter == LetterQ && mode == ModeRead)
        handleParameterRead(n);
    else if (letter == LetterQ && mode == ModeChainedWrite)
        handleParameterAck(n);
    // Anything else (single-write, baud-change and capture acknowledgements) is only logged.
}

void Link::handleIdentifyReply() {
    Config.FirmwareVersion = replyField(3);
    Config.FirmwareText = config::FirmwareDisplay(Config.FirmwareVersion);
    Config.BaudText = std::to_string(s_.port.Baud());
    Identified = true;
    s_.view.ConfigChanged();
    if (FollowReads)
        RequestRead();
}

void Link::handleCalibrationRead(int n) {
    if (std::string* text = config::CalibrationItemText(Config, n)) {
        *text = std::to_string(replyField(3));
        s_.view.ConfigChanged();
    }
    s_.view.Repaint();
    Config.RadiusText = config::RadiusDisplay(Config);
    s_.view.ConfigChanged();
    if (n == LastTable)
        s_.view.SetGroupsVisible(true);

    if (!FollowReads && !isTable(n))
        return;
    if (n < LastCalibrationItem) {
        exchangeFrame_ = CalibrationFrame(n + 1, ModeRead, 0, 0);
        sendExchangeStep(CalibrationLength, true);
    } else if (n == LastCalibrationItem) {
        PointIndex = 1;
        exchangeFrame_ = CalibrationFrame(config::FirstTableItem, ModeRead, PointIndex, 0);
        // Table steps are timed like the others: a table answer lost on the
        // line ends the read with the no-reply report instead of in silence.
        sendExchangeStep(CalibrationLength, true);
    } else if (isTable(n)) {
        handlePointTableRead(n);
    }
}

void Link::handlePointTableRead(int n) {
    AxisNumber = n <= config::FirstTableItem + 1 ? 1 : 2;
    const int echo = replyField(3);
    // An index echo outside 1..36 names no entry: it is ignored, and the table
    // goes on from the index this exchange asked for.
    if (int* entry = config::PointEntry(Config, n, echo)) {
        PointIndex = echo;
        *entry = replyField(5);
        s_.view.ConfigChanged();
    }
    if (!FollowReads)
        return;
    const int index = std::clamp(PointIndex, 0, config::MaxPoints);
    if (index < config::BoundedPointCount(Config)) {
        PointIndex = index + 1;
        exchangeFrame_ = CalibrationFrame(n, ModeRead, PointIndex, 0);
    } else if (n < LastTable) {
        PointIndex = 1;
        exchangeFrame_ = CalibrationFrame(n + 1, ModeRead, PointIndex, 0);
    } else {
        ReadComplete = true; // table 17 complete: the read is finished
        return;
    }
    sendExchangeStep(CalibrationLength, true);
}

void Link::handleCalibrationAck(int n) {
    if (n > LastTable)
        return;
    Frame frame = exchangeFrame_;
    if (n < LastCalibrationItem) {
        frame[1] = n + 1;
        // Items 7..13 repeat the value bytes of the item before.
        if (const std::string* text = config::CalibrationItemText(Config, n + 1)) {
            const auto field = config::EncodeField(config::StrToInt(*text));
            frame[3] = field.high;
            frame[4] = field.low;
        }
        frame[5] = 0;
        frame[6] = 0;
    } else {
        int table = config::FirstTableItem;
        int index = 1;
        if (n != LastCalibrationItem) {
            table = n;
            index = std::clamp(PointIndex, 0, config::MaxPoints);
            if (index < config::BoundedPointCount(Config)) {
                ++index;
            } else if (n < LastTable) {
                table = n + 1;
                index = 1;
            } else {
                return; // the last entry of table 17 is written
            }
        }
        PointIndex = index;
        frame = CalibrationFrame(table, ModeChainedWrite, index, *config::PointEntry(Config, table, index));
    }
    frame[0] = LetterY;
    frame[2] = ModeChainedWrite;
    frame[7] = Terminator;
    exchangeFrame_ = frame;
    sendExchangeStep(CalibrationLength, true);
}

void Link::handleParameterRead(int n) {
    using config::DecodeListIndex;
    using config::DecodeSigned;
    const int hi = ReplyFrame[3];
    const int lo = ReplyFrame[4];
    auto& c = Config;
    switch (n) {
    case 0: c.Protocol = DecodeListIndex(hi, lo); break;
    case 1:
        if (const auto index = config::HostBaudIndexForRate(replyField(3)))
            c.HostBaud = *index;
        c.BaudText = std::to_string(replyField(3));
        break;
    case 2: c.SpeedFunction = DecodeListIndex(hi, lo); break;
    case 3: c.LowSpeed = DecodeListIndex(hi, lo); break;
    case 4: c.Delay = replyField(3); break;
    case 5: c.HighSpeed = DecodeListIndex(hi, lo); break;
    case 6: c.SpeedAngle = DecodeListIndex(hi, lo); break;
    case 7: c.AntennaOffset = DecodeSigned(hi, lo); break;
    case 8: c.EndStopCW = DecodeSigned(hi, lo); break;
    case 9: c.EndStopCCW = DecodeSigned(hi, lo); break;
    case 10: c.Tolerance = replyField(3); break;
    default: break; // 11..21 are read and not kept
    }
    const auto visible = config::SpeedControlsVisibility(c.SpeedFunction);
    s_.view.SetSpeedControlsVisible(visible.lowAndHigh, visible.angle);
    s_.view.ConfigChanged();

    if (!FollowReads)
        return;
    if (n < LastParameter) {
        exchangeFrame_ = ParameterFrame(n + 1, ModeRead, 0);
        sendExchangeStep(ParameterLength, true);
    } else {
        exchangeFrame_ = CalibrationFrame(0, ModeRead, 0, 0);
        sendExchangeStep(CalibrationLength, true);
    }
}

void Link::handleParameterAck(int n) {
    if (n >= LastParameter) {
        // Item 0, the rotator type, is written as 0.
        exchangeFrame_ = CalibrationFrame(0, ModeChainedWrite, 0, 0);
        sendExchangeStep(CalibrationLength, true);
        return;
    }
    if (n == 0)
        return; // a protocol write ends with its acknowledgement

    const int next = n + 1;
    std::optional<int> value;
    switch (next) {
    case 2: value = Config.SpeedFunction; break;
    case 3: value = Config.LowSpeed; break;
    case 4: value = Config.Delay; break;
    case 5: value = Config.HighSpeed; break;
    case 6: value = Config.SpeedAngle >= 0 ? Config.SpeedAngle : 0; break; // a loaded file's speed angle too
    case 7: value = Config.AntennaOffset; break;
    case 8: value = Config.EndStopCW; break;
    case 9: value = Config.EndStopCCW; break;
    case 10: value = Config.Tolerance; break;
    case 16: value = 0; break;
    default: break; // 11..15 and 17..21 repeat the value bytes of the parameter before
    }
    Frame frame = exchangeFrame_;
    frame[0] = LetterQ;
    frame[1] = next;
    frame[2] = ModeChainedWrite;
    if (value) {
        const auto field = config::EncodeField(*value);
        frame[3] = field.high;
        frame[4] = field.low;
    }
    frame[5] = Terminator;
    exchangeFrame_ = frame;
    sendExchangeStep(ParameterLength, true);
}

} // namespace krt::protocol
