#include "cli/WriteAccount.h"

#include "cli/Parameters.h"
#include "config/DeviceConfig.h"
#include "protocol/Frames.h"

namespace krt::cli {

namespace {

using protocol::LetterI;
using protocol::LetterQ;
using protocol::LetterY;
constexpr int DefaultsCommand = 1;
constexpr int HostBaudParameter = 1;

int Word(const std::vector<std::uint8_t>& f, std::size_t at) { return f.size() > at + 1 ? f[at] << 8 | f[at + 1] : -1; }

// A name split into what groups ("table 14 entr") and the number that runs on.
struct Part {
    std::string group; // empty: a name of its own
    std::string one;   // singular and plural endings after the group
    std::string many;
    int number = 0;
    std::string name;
};

Part PartOf(const std::vector<std::uint8_t>& f) {
    if (f[0] == LetterQ) {
        if (f[1] == HostBaudParameter)
            return {"", "", "", 0, "host baud"};
        for (const ParameterInfo& p : Parameters())
            if (p.number == f[1])
                return {"", "", "", 0, p.name};
        return {"parameter", "", "s", f[1], ""};
    }
    if (f[0] == LetterY) {
        if (f[1] >= config::FirstTableItem)
            return {"table " + std::to_string(f[1]) + " entr", "y", "ies", Word(f, 3), ""};
        return {"calibration item", "", "s", f[1], ""};
    }
    return {"", "", "", 0, "the factory settings"};
}

// "delay, parameters 11-21, table 14 entries 1-5": runs of numbers in one group are joined.
std::string Joined(const std::vector<Part>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size();) {
        const Part& first = parts[i];
        std::size_t end = i + 1;
        if (!first.group.empty())
            while (end < parts.size() && parts[end].group == first.group &&
                   parts[end].number == parts[end - 1].number + 1)
                ++end;
        text += text.empty() ? "" : ", ";
        if (first.group.empty())
            text += first.name;
        else if (end == i + 1)
            text += first.group + first.one + " " + std::to_string(first.number);
        else
            text += first.group + first.many + " " + std::to_string(first.number) + "-" +
                    std::to_string(parts[end - 1].number);
        i = end;
    }
    return text;
}

bool Repeats(const std::vector<std::uint8_t>& write, const std::vector<std::uint8_t>& reply) {
    if (reply.size() < 3 || write[0] != reply[0] || write[1] != reply[1])
        return false;
    if (write[0] == LetterI)
        return true;
    if (write[2] != reply[2])
        return false;
    // A table entry is told apart by its index.
    return write[0] != LetterY || write[1] < config::FirstTableItem || Word(write, 3) == Word(reply, 3);
}

} // namespace

bool WriteAccount::IsWrite(const std::vector<std::uint8_t>& f) {
    if (f.size() < 3)
        return false;
    if (f[0] == LetterI)
        return f[1] == DefaultsCommand;
    return (f[0] == LetterQ || f[0] == LetterY) && f[2] != protocol::ModeRead;
}

std::string WriteAccount::Name(const std::vector<std::uint8_t>& frame) { return Joined({PartOf(frame)}); }

void WriteAccount::Sent(const std::vector<std::uint8_t>& frame) {
    if (!IsWrite(frame))
        return;
    // The same write sent again because its answer was lost is one write:
    // either answer acknowledges it.
    if (!writes_.empty() && !writes_.back().acknowledged && writes_.back().frame == frame)
        return;
    writes_.push_back({frame, false});
}

void WriteAccount::Replied(const std::vector<std::uint8_t>& reply) {
    // A rate change is not answered in the chain that follows it; any answer
    // after it shows the controller listens at the new rate, so it took it.
    for (Write& w : writes_)
        if (w.frame[0] == LetterQ && w.frame[2] == protocol::ModeBaudChange)
            w.acknowledged = true;
    for (Write& w : writes_) {
        if (!w.acknowledged && Repeats(w.frame, reply)) {
            w.acknowledged = true;
            return;
        }
    }
}

std::string WriteAccount::Describe() const {
    if (writes_.empty())
        return "nothing was changed";
    std::vector<Part> acknowledged;
    std::vector<Part> unconfirmed;
    for (const Write& w : writes_)
        (w.acknowledged ? acknowledged : unconfirmed).push_back(PartOf(w.frame));
    std::string text;
    if (!acknowledged.empty())
        text = "written: " + Joined(acknowledged);
    if (!unconfirmed.empty())
        text += (text.empty() ? "" : "; ") + std::string("sent, not confirmed: ") + Joined(unconfirmed);
    return text;
}

} // namespace krt::cli
