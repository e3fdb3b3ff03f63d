/*
 * Checks each frame a controller link sends against a model of what it may send at that moment.
 * FrameSplitter buffers raw bytes and cuts them into frames by their first byte's fixed length and
 * a trailing 13, handing back stray bytes as junk pieces. Classify turns a frame into a Frame with
 * a kind, a number and decoded fields. Expectations holds one-shot permits, pending read starts, a
 * queued load's values, and a read chain and a write chain. judge routes each frame to a permit, a
 * resend, a chain start or a chain step through follow, and stalled and reported end chains by
 * time or by report.
 */
#include "bench_chaos_model.h"

#include "config/StrToInt.h"
#include "config/WireEncoding.h"
#include "protocol/Link.h"

#include <algorithm>
#include <utility>

namespace chaos {

namespace {

// Highest parameter a chain walks before it moves on to items, and the highest parameter Classify
// accepts in a six-byte frame.
constexpr int LastParameter = 21;
constexpr int LastItem = 13;
constexpr int FirstTable = krt::config::FirstTableItem;
// Four tables in a row follow FirstTable, and a chain ends on the last of them.
constexpr int LastTable = FirstTable + 3;
// Item and capture numbers at or above these two belong to axis 2, both in Describe's text and in
// judge's axis check.
constexpr int FirstAxisTwoItem = 7;
constexpr int FirstAxisTwoCapture = 3;

// Passes a value through the same encode and decode that frame fields go through, so expected
// write values compare with what Classify decodes from the bytes.
int Word(int value)
{
    const auto field = krt::config::EncodeField(value);
    return krt::config::DecodeUnsigned(field.high, field.low);
}

// Gives the whole frame length for a first byte, trailing 13 included; any other first byte gives
// 1, which next treats as no frame start.
int FrameLength(std::uint8_t letter)
{
    switch (letter) {
    case 0x49: return 3;
    case 0x51: return 6;
    case 0x56: return 7;
    case 0x59: return 8;
    default: return 1;
    }
}

bool ReadKind(Kind k)
{
    return k == Kind::ParameterRead || k == Kind::ItemRead || k == Kind::TableRead;
}

// Builds a violation's detail as the hex bytes followed by a phrase; a chained write of parameter
// 0 is named a protocol write, the frame permitLoad allows for the protocol.
std::string Describe(const Frame& f)
{
    const std::string n = std::to_string(f.number);
    const std::string text = [&]() -> std::string {
        switch (f.kind) {
        case Kind::Identify: return "identify";
        case Kind::Defaults: return "restore defaults";
        case Kind::ParameterRead: return "read of parameter " + n;
        case Kind::ChainedParam: return f.number == 0 ? "protocol write" : "chained write of parameter " + n;
        case Kind::SingleParam: return "write of parameter " + n;
        case Kind::BaudChange: return "baud change to " + std::to_string(f.first);
        case Kind::ItemRead: return "read of item " + n;
        case Kind::TableRead: return "read of table " + n + " entry " + std::to_string(f.first);
        case Kind::ChainedItem: return "chained write of item " + n;
        case Kind::ChainedTable: return "chained write of table " + n + " entry " + std::to_string(f.first);
        case Kind::ItemWrite:
            return "calibration write of item " + n + " (axis " + (f.number >= FirstAxisTwoItem ? "2" : "1") + ")";
        case Kind::Capture:
            return "capture " + n + " (axis " + (f.number >= FirstAxisTwoCapture ? "2" : "1") + ")";
        case Kind::Unknown: break;
        }
        return "no command";
    }();
    return Hex(f.bytes) + " (" + text + ")";
}

} // namespace

// Uppercase digit pairs separated by spaces, so {0x51, 0x0D} gives "51 0D" and an empty input
// gives an empty string.
std::string Hex(const Bytes& bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// Only appends; nothing is cut until next is called.
void FrameSplitter::feed(const Bytes& bytes)
{
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

// Each call returns one piece: a complete frame at the front, or the run of junk bytes before the
// first place a frame may start. For pending 00 01 51 with the rest of that frame still missing,
// the loop counts two junk bytes, stops at the incomplete frame and returns {00 01}; the following
// call returns nothing until more bytes arrive. A frame byte whose frame does not end in 13 counts
// as junk.
std::optional<FrameSplitter::Piece> FrameSplitter::next()
{
    // A frame starts here when its letter's length of bytes ends in 13.
    const auto frameAt = [&](std::size_t at) -> std::optional<std::size_t> {
        const int length = FrameLength(pending_[at]);
        if (length == 1)
            return 0;
        // at is always below the buffer size here, so the subtraction cannot wrap.
        if (pending_.size() - at < static_cast<std::size_t>(length))
            return std::nullopt; // not all there yet
        return pending_[at + static_cast<std::size_t>(length) - 1] == 0x0D ? static_cast<std::size_t>(length) : 0;
    };
    if (pending_.empty())
        return std::nullopt;
    std::size_t junk = 0;
    while (junk < pending_.size()) {
        const auto length = frameAt(junk);
        if (!length) {
            if (junk == 0)
                return std::nullopt;
            break; // the junk before a frame that is still coming
        }
        // A whole frame found after junk is left for the next call, so junk and frame always come
        // out as separate pieces.
        if (*length > 0) {
            if (junk > 0)
                break;
            Piece frame{Bytes(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length)), false};
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length));
            return frame;
        }
        ++junk;
    }
    // Reached when every pending byte is junk or when junk runs up to a frame; either way only the
    // junk is taken.
    Piece piece{Bytes(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(junk)), true};
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(junk));
    return piece;
}

// Fields the code does not set keep the Frame defaults, and only the exact lengths below for each
// first byte get a kind.
Frame Classify(const Bytes& b)
{
    Frame f;
    f.bytes = b;
    // Frames shorter than three bytes, or not ending in 13, stay unclassified with only their
    // bytes filled in.
    if (b.size() < 3 || b.back() != 0x0D)
        return f;
    f.number = b[1];
    const int mode = b[2];
    // A three-byte frame with number 2 is an identify and number 1 a restore of defaults; any
    // other number stays Unknown.
    if (b[0] == 0x49 && b.size() == 3) {
        f.kind = f.number == 2 ? Kind::Identify : f.number == 1 ? Kind::Defaults : Kind::Unknown;
        return f;
    }
    // Any frame of six bytes or more decodes its first field from bytes 3 and 4.
    if (b.size() >= 6)
        f.first = krt::config::DecodeUnsigned(b[3], b[4]);
    // The mode byte picks the kind: mode 2 on parameter 5 gives SingleParam. A baud change is only
    // accepted on parameter 1, and modes above 3 leave the frame Unknown.
    if (b[0] == 0x51 && b.size() == 6) {
        static constexpr Kind modes[] = {Kind::ParameterRead, Kind::ChainedParam, Kind::SingleParam, Kind::BaudChange};
        if (mode <= 3 && f.number <= LastParameter)
            f.kind = modes[mode];
        if (f.kind == Kind::BaudChange && f.number != 1)
            f.kind = Kind::Unknown;
        return f;
    }
    // A capture needs every byte from index 2 up to the terminator to be zero.
    if (b[0] == 0x56 && b.size() == 7) {
        if (std::all_of(b.begin() + 2, b.end() - 1, [](std::uint8_t x) { return x == 0; }))
            f.kind = Kind::Capture;
        return f;
    }
    // Numbers above LastTable stay unclassified, as does mode 2 on a table, since only items have
    // a calibration write.
    if (b[0] == 0x59 && b.size() == 8) {
        f.second = krt::config::DecodeUnsigned(b[5], b[6]);
        const bool table = f.number >= FirstTable && f.number <= LastTable;
        if (f.number > LastTable)
            return f;
        if (mode == 0)
            f.kind = table ? Kind::TableRead : Kind::ItemRead;
        else if (mode == 1)
            f.kind = table ? Kind::ChainedTable : Kind::ChainedItem;
        else if (mode == 2 && !table)
            f.kind = Kind::ItemWrite;
    }
    return f;
}

void Expectations::permit(const Bytes& frame)
{
    permits_.insert(frame);
}

// Permits the baud frame for rate and, when Protocol is not negative, the protocol frame, then
// stores the values the load's chained write must carry. Parameter 6 accepts 0 or SpeedAngle, and
// items 1 to 6 come from the calibration text, with -1 when it does not parse.
void Expectations::permitLoad(const krt::config::DeviceConfig& c, int rate)
{
    const auto field = krt::config::EncodeField(rate);
    permit({0x51, 0x01, 0x03, static_cast<std::uint8_t>(field.high), static_cast<std::uint8_t>(field.low), 0x0D});
    // The protocol may go first on its own: a backup restores it too.
    if (c.Protocol >= 0)
        permit({0x51, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(c.Protocol), 0x0D});
    Values v;
    v.parameters = {{2, {c.SpeedFunction}}, {3, {c.LowSpeed}},       {4, {c.Delay}},
                    {5, {c.HighSpeed}},     {6, {0, c.SpeedAngle}},  {7, {c.AntennaOffset}},
                    {8, {c.EndStopCW}},     {9, {c.EndStopCCW}},     {10, {c.Tolerance}}};
    for (int item = 1; item <= 6; ++item) {
        try {
            v.items[item] = krt::config::StrToInt(*krt::config::CalibrationItemText(c, item));
        } catch (const std::exception&) {
            v.items[item] = -1; // not a number: the chain stops before it
        }
    }
    // A load sends its chain's first frame before it returns: a load asked for
    // earlier whose chain never showed (its frame cut short, the file refused)
    // will not start any more.
    loads_.assign(1, std::move(v));
}

// Widens the accepted set both for the running write and for every queued load, so a later write
// may carry either the file's value or the user's.
void Expectations::userSet(int number, int value)
{
    values_.parameters[number].insert(value);
    for (Values& load : loads_)
        load.parameters[number].insert(value);
}

// Each call lets one more read start, and the next read that starts is marked as a backup's read.
void Expectations::permitBackupRead()
{
    ++readStarts_;
    backupPending_ = true;
}

// Only a live read that has not reached its last step becomes a backup read, timed from now.
void Expectations::backupFromRunningRead()
{
    if (read_.live && !read_.final) {
        read_.backup = true;
        read_.backupSince = std::chrono::steady_clock::now();
    }
}

// Keeps the latest 64 report times; the oldest is dropped first.
void Expectations::reported(TimePoint at)
{
    reports_.push_back(at);
    if (reports_.size() > 64)
        reports_.erase(reports_.begin());
}

// A frame counts as a resend when it equals a live, non-orphaned chain's last step, that step has
// had fewer than DefaultRetries resends and no report came between the step and now. The read
// chain is tried first, and its time moves to the resend.
bool Expectations::resend(const Bytes& bytes, TimePoint at)
{
    for (Chain* chain : {&read_, &write_}) {
        if (!chain->live || chain->orphaned || bytes != chain->last.bytes ||
            chain->resends >= krt::protocol::Link::DefaultRetries)
            continue;
        // Not after the report that ended it.
        if (std::any_of(reports_.begin(), reports_.end(),
                        [&](TimePoint report) { return report >= chain->at && report <= at; }))
            continue;
        ++chain->resends;
        chain->at = at;
        return true;
    }
    return false;
}

// True while the backup read is live, unfinished and not orphaned, and no report has come since it
// was marked.
bool Expectations::backupRunning(TimePoint at) const
{
    if (!read_.live || !read_.backup || read_.final || read_.orphaned)
        return false;
    // The action waits until the read ends or gives its report. A late answer
    // may take the read on after that report, but nothing waits for it then.
    return std::none_of(reports_.begin(), reports_.end(),
                        [&](TimePoint report) { return report >= read_.backupSince && report <= at; });
}

// Clears everything that lets a frame in ahead of time; the two chains keep their state.
void Expectations::forgetPermits()
{
    permits_.clear();
    readStarts_ = 0;
    backupPending_ = false;
    identifying_ = false;
    loads_.clear();
}

// Orphaned chains still take steps in follow, but resend and stalled skip them.
void Expectations::orphanChains()
{
    for (Chain* chain : {&read_, &write_})
        if (chain->live)
            chain->orphaned = true;
}

// The order of checks matters: permits first, then resends, then a read start, a load start, chain
// steps, and last the specific violations. An empty result means the frame was allowed.
std::optional<Violation> Expectations::judge(const Bytes& bytes, TimePoint at)
{
    const Frame f = Classify(bytes);
    if (f.kind == Kind::Unknown)
        return Violation{"malformed frame", Describe(f)};

    // An identify may be asked again while the controller is looked for.
    if (f.kind == Kind::Identify && identifying_) {
        orphanChains();
        return std::nullopt;
    }
    // What an action sends after its backup's read: not while that read runs.
    const auto ahead = [&]() -> std::optional<Violation> {
        if (backupRunning(at))
            return Violation{"action went ahead of its backup's read",
                             Describe(f) + " while the read runs at " + Describe(read_.last)};
        return std::nullopt;
    };
    // The permit is used up even when the frame also breaks the backup rule.
    if (const auto it = permits_.find(bytes); it != permits_.end()) {
        permits_.erase(it);
        auto early = ahead();
        identifying_ = identifying_ || f.kind == Kind::Identify;
        if (f.kind == Kind::Identify || f.kind == Kind::Defaults)
            ++readStarts_; // its reply starts a read
        if (f.kind == Kind::Identify || f.kind == Kind::Defaults || f.kind == Kind::BaudChange)
            orphanChains(); // the port is closed and opened again around these
        return early;
    }

    // A step whose answer was lost or garbled, asked again as it was; a read
    // asked for that starts as the running one did is the new read.
    const bool readAsked = f.kind == Kind::ParameterRead && f.number == 0 && readStarts_ > 0;
    if (!readAsked && resend(bytes, at))
        return std::nullopt;

    // A read of parameter 0 starts the read chain and drops the write chain; its first field must
    // be zero.
    if (f.kind == Kind::ParameterRead && f.number == 0) {
        if (readStarts_ == 0)
            return Violation{"read not asked for", Describe(f)};
        --readStarts_;
        identifying_ = false;
        write_ = {};
        read_ = {true, false, f, at};
        read_.backup = std::exchange(backupPending_, false);
        read_.backupSince = at;
        return f.first == 0 ? std::nullopt
                            : std::optional<Violation>(Violation{"read step not as asked", Describe(f)});
    }
    // A chained write of parameter 2 with a load queued starts the write chain; the load's values
    // replace values_, so later userSet calls reach them.
    if (f.kind == Kind::ChainedParam && f.number == 2 && !loads_.empty()) {
        if (auto early = ahead())
            return early;
        values_ = std::move(loads_.front());
        loads_.erase(loads_.begin());
        read_ = {};
        write_ = {true, false, f, at};
        return checkWriteValue(f);
    }
    if (ReadKind(f.kind))
        return follow(read_, f, false, at);
    if ((f.kind == Kind::ChainedParam && f.number > 0) || f.kind == Kind::ChainedItem || f.kind == Kind::ChainedTable)
        return follow(write_, f, true, at);

    // Item writes and captures are never permitted, so any reaching here is a violation, named by
    // axis.
    const bool axisTwo = (f.kind == Kind::ItemWrite && f.number >= FirstAxisTwoItem) ||
                         (f.kind == Kind::Capture && f.number >= FirstAxisTwoCapture);
    if (axisTwo)
        return Violation{"calibration of axis 1 sent a frame for axis 2", Describe(f)};
    if (f.kind == Kind::ItemWrite || f.kind == Kind::Capture)
        return Violation{"calibration frame not asked for", Describe(f)};
    if (f.kind == Kind::SingleParam || f.kind == Kind::ChainedParam)
        return Violation{"parameter write not asked for", Describe(f)};
    return Violation{"frame not asked for", Describe(f)};
}

// Steps must run parameters up to 21, then items 0 to 13, then tables from FirstTable with entries
// from 1. The first table's last entry, seen when the chain moves to the second table, sets
// tableLength: entries 1 to 5 then table two entry 1 give 5, and every later table must run 1 to
// 5.
std::optional<Violation> Expectations::follow(Chain& chain, const Frame& f, bool write, TimePoint at)
{
    const std::string name = write ? "chained write" : "read";
    if (!chain.live || chain.final)
        return Violation{name + " step without a running " + name,
                         Describe(f) + (chain.live ? ", after the last step " + Describe(chain.last) : "")};
    const Frame& last = chain.last;
    const Kind param = write ? Kind::ChainedParam : Kind::ParameterRead;
    const Kind item = write ? Kind::ChainedItem : Kind::ItemRead;
    const Kind table = write ? Kind::ChainedTable : Kind::TableRead;

    bool ok = false;
    bool switched = false;
    if (last.kind == param)
        ok = last.number < LastParameter ? f.kind == param && f.number == last.number + 1
                                         : f.kind == item && f.number == 0;
    else if (last.kind == item)
        ok = last.number < LastItem ? f.kind == item && f.number == last.number + 1
                                    : f.kind == table && f.number == FirstTable && f.first == 1;
    else if (last.kind == table && f.kind == table) {
        const int i = last.first;
        const bool more = i < krt::config::MaxPoints && (chain.tableLength < 0 || i < chain.tableLength);
        // While the length is unknown, the next table may begin after any entry.
        const bool next = last.number < LastTable && (chain.tableLength < 0 || i == chain.tableLength);
        ok = (more && f.number == last.number && f.first == i + 1) ||
             (next && f.number == last.number + 1 && f.first == 1);
        switched = ok && f.number != last.number;
    }
    if (!ok)
        return Violation{name + " step out of order", Describe(f) + " after " + Describe(last)};

    // The bytes a step carries besides its number.
    if (!write) {
        // Read steps carry zeros except a table read's first field, which holds the entry index.
        const bool clean = f.kind == Kind::TableRead ? f.second == 0 : f.first == 0 && f.second == 0;
        if (!clean)
            return Violation{"read step not as asked", Describe(f)};
    }
    std::optional<Violation> value = write ? checkWriteValue(f) : std::nullopt;
    if (switched && chain.tableLength < 0)
        chain.tableLength = last.first;
    chain.last = f;
    chain.at = at;
    chain.resends = 0;
    // The chain ends on the last table's entry that matches the learned length; only finished
    // reads are counted.
    chain.final = f.kind == table && f.number == LastTable && f.first == chain.tableLength;
    if (chain.final && !write)
        ++readsCompleted_;
    return value;
}

// Parameter 16 must be 0, known parameters any encoded accepted value, and others must repeat the
// previous step's value. Items must have a zero second field, item 0 must be 0, items with a
// loaded value that value, and others repeat. write_.last still holds the previous step here
// because follow updates it afterwards.
std::optional<Violation> Expectations::checkWriteValue(const Frame& f) const
{
    std::set<int> allowed;
    if (f.kind == Kind::ChainedParam) {
        if (f.number == 16)
            allowed = {0};
        else if (const auto it = values_.parameters.find(f.number); it != values_.parameters.end())
            for (const int v : it->second)
                allowed.insert(Word(v));
        else
            allowed = {write_.last.first}; // repeats the parameter before
    } else if (f.kind == Kind::ChainedItem) {
        if (f.second != 0)
            return Violation{"chained write sends a value the window does not show", Describe(f)};
        if (f.number == 0)
            allowed = {0};
        else if (const auto it = values_.items.find(f.number); it != values_.items.end())
            allowed = {Word(it->second)};
        else
            allowed = {write_.last.first}; // items 7..13 repeat the item before
    } else {
        // Table entries are not checked against the file.
        return std::nullopt; // table entries are the tool's own, not the file's
    }
    if (allowed.count(f.first))
        return std::nullopt;
    std::string shown;
    for (const int v : allowed)
        shown += (shown.empty() ? "" : " or ") + std::to_string(v);
    return Violation{"chained write sends a value the window does not show",
                     Describe(f) + ", the window shows " + shown};
}

// A chain with a report at or after its last step ends quietly; one silent for patience ends with
// a violation. Only the first stall found is returned, the read chain before the write chain.
std::optional<Violation> Expectations::stalled(TimePoint now, std::optional<TimePoint> lastReport,
                                               std::chrono::milliseconds patience)
{
    for (Chain* chain : {&read_, &write_}) {
        if (!chain->live || chain->orphaned || chain->final)
            continue;
        if (lastReport && *lastReport >= chain->at) {
            chain->live = false; // reported: the exchange ended there
            continue;
        }
        if (now - chain->at < patience)
            continue;
        chain->live = false;
        const Frame& f = chain->last;
        std::string step = "a timed step";
        if (f.kind == Kind::TableRead || f.kind == Kind::ChainedTable)
            step = "a point-table step";
        else if (f.kind == Kind::ChainedParam && f.number == 2)
            step = "the load's first chained write";
        return Violation{"silent stall after " + step, "no reply, no report after " + Describe(f)};
    }
    return std::nullopt;
}

} // namespace chaos
