#include "cli/Session.h"

#include <map>
#include <thread>
#include <utility>

#include "cli/Interrupt.h"
#include "config/DeviceConfig.h"
#include "config/WireEncoding.h"

namespace krt::cli {

namespace {

using protocol::LetterQ;
using protocol::LetterY;
constexpr int LastTable = config::FirstTableItem + 3;
constexpr int ProtocolParameter = 0;
constexpr int FirstAxis2Item = 7;
constexpr int LastItem = 13;
// The link times only some steps (table reads, single writes and the
// defaults command are not watched), so a quiet line ends the wait.
constexpr auto QuietLimit = std::chrono::milliseconds(2 * protocol::Link::ReplyTimeoutMs);
constexpr auto Slice = std::chrono::milliseconds(50);
// A whole read: parameters 0..21, calibration items 0..13, then four tables.
constexpr int ParameterReplies = 22;
constexpr int ReadRepliesBeforeTables = ParameterReplies + 14;
constexpr int PointCountItem = 6;
constexpr int MaxPoints = 36;

// Thrown out of a pause the link takes, so that nothing it meant to send
// after the pause goes out once a signal has come.
struct StoppedBySignal {};

// Items the link reads but does not keep: the rotator type and the seven items of axis 2.
bool IsUnkeptItem(int item) { return item == 0 || (item >= FirstAxis2Item && item <= LastItem); }

// The bytes of a "... TXD:49 02 0D " or "RXD 49 ..." line.
std::vector<std::uint8_t> HexBytesAfter(const std::string& line, std::size_t from) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = from; i + 2 <= line.size(); i += 3)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::optional<protocol::Frame> ParseReplyLine(const std::string& line) {
    // "RXD " and 8 bytes as two hexadecimal digits and a blank each.
    static constexpr std::size_t Prefix = 4;
    if (line.rfind("RXD ", 0) != 0 || line.size() < Prefix + 3 * 8 - 1)
        return std::nullopt;
    protocol::Frame frame{};
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = std::stoi(line.substr(Prefix + 3 * i, 2), nullptr, 16);
    return frame;
}

} // namespace

std::string Session::portMessage(const serial::SerialError& error) const {
    // The port's own texts say "Port COM<n>"; a device given by path is named by its path.
    std::string message = error.what();
    const std::string com = "COM" + std::to_string(port_.ComNumber());
    const std::string named = "Port " + com;
    if (const auto pos = message.find(named); pos != std::string::npos) {
        if (portName_ != com)
            message.replace(pos, named.size(), portName_);
        return message;
    }
    return portName_ + ": " + message;
}

Session::Session(int com, std::string portName, std::ostream* frameLog)
    : portName_(std::move(portName)),
      frameLog_(frameLog),
      link_({adapter_, replyTimer_, identifyTimer_, *this, *this, *this, *this, texts_}),
      lastActivity_(protocol::EventLoop::Clock::now()) {
    texts_.SetText(34, " cannot be opened or written");
    texts_.SetText(40, "No reply from the controller on COM");
    port_.SetPoster(loop_.Poster());
    port_.SetComNumber(com);
    port_.OnTriggerAvail = [this](serial::SerialPort&, std::uint16_t count) {
        if (InterruptSignal() != 0) {
            takeReplyAfterSignal(count);
            return;
        }
        const std::size_t replies = replies_.size();
        const std::size_t sent = sent_;
        guarded([&] { link_.OnTriggerAvail(count); });
        if (replies_.size() > replies)
            replies_.back().endedExchange = sent_ == sent;
    };
    port_.OnDeviceError = [this](serial::SerialPort&, const serial::SerialError& error) {
        replyTimer_.Stop();
        identifyTimer_.Stop();
        fail(Exit::Port, portMessage(error));
        guarded([this] { port_.SetOpen(false); });
    };
    // After a signal the timers would resend or report; the command is ending instead.
    replyTimer_.onTick = [this] {
        if (InterruptSignal() == 0)
            guarded([this] { link_.ReplyTimerTick(); });
    };
    identifyTimer_.onTick = [this] {
        if (InterruptSignal() == 0)
            guarded([this] { link_.IdentifyTimerTick(); });
    };
}

Session::~Session() {
    port_.OnTriggerAvail = nullptr;
    port_.OnDeviceError = nullptr;
    try {
        port_.SetOpen(false);
    } catch (...) {
        // Closing reports nothing worth more than the command's own result.
    }
}

void Session::LogLine(const std::string& message) {
    lastActivity_ = protocol::EventLoop::Clock::now();
    if (frameLog_)
        *frameLog_ << message << '\n' << std::flush;
    // The link's last word on an exchange it asked again for: " after 3 attempts".
    if (const std::string noReply = texts_.Text(40); message.rfind(noReply, 0) == 0)
        if (const auto after = message.find(" after "); after != std::string::npos)
            attempts_ = message.substr(after);
    if (const auto frame = ParseReplyLine(message)) {
        replies_.push_back({*frame, false});
        if (message.size() == 4 + 3 * frame->size())
            written_.Replied(HexBytesAfter(message, 4));
        reportReadProgress();
        const auto& f = *frame;
        if (f[0] == LetterY && f[2] == protocol::ModeRead && IsUnkeptItem(f[1]))
            unkeptItems_[f[1]] = config::DecodeUnsigned(f[3], f[4]);
    } else if (const auto at = message.find("Baud TXD:"); at != std::string::npos) {
        ++sent_;
        written_.Sent(HexBytesAfter(message, at + 9));
    }
}

void Session::ShowError(const std::string&) {
    // The window's texts are for a person at the window; say what happened instead.
    if (!port_.Open())
        fail(Exit::Port, portName_ + " cannot be opened or written");
    else if (!link_.Identified)
        fail(Exit::Device, "no controller answers on " + portName_ + " at 4800 or 9600 baud");
    else
        fail(Exit::Device, "the controller on " + portName_ + " stopped answering" + std::exchange(attempts_, {}));
}

void Session::Pause(int milliseconds) {
    // Replies wait in the port meanwhile, as they do behind the window's pauses.
    const auto end = protocol::EventLoop::Clock::now() + std::chrono::milliseconds(milliseconds);
    while (protocol::EventLoop::Clock::now() < end) {
        if (InterruptSignal() != 0)
            throw StoppedBySignal{};
        std::this_thread::sleep_for(std::min<protocol::EventLoop::Clock::duration>(
            Slice, end - protocol::EventLoop::Clock::now()));
    }
}

void Session::fail(Exit exit, const std::string& message) {
    if (!failure_)
        failure_ = CliError(exit, message);
}

void Session::guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const StoppedBySignal&) {
        // await() sees the signal and ends the command.
    } catch (const serial::SerialError& e) {
        fail(Exit::Port, portMessage(e));
    } catch (const std::exception& e) {
        fail(Exit::Device, e.what());
    }
}

void Session::await(const std::function<bool()>& done, const std::string& what) {
    for (;;) {
        loop_.RunUntil([&] { return failure_ || done() || InterruptSignal() != 0; }, Slice);
        if (failure_)
            throw *failure_;
        if (done())
            return;
        if (const int signal = InterruptSignal())
            stopForSignal(signal);
        const auto quiet = QuietLimit + 2 * std::chrono::milliseconds(protocol::Link::PathAllowanceMs(port_.RoundTripMs()));
        if (protocol::EventLoop::Clock::now() - lastActivity_ > quiet)
            throw CliError(Exit::Device, "the controller on " + portName_ + " did not answer " + what);
    }
}

bool Session::repliedWith(std::size_t mark, int letter, int number, int mode) const {
    for (std::size_t i = mark; i < replies_.size(); ++i) {
        const auto& f = replies_[i].bytes;
        if (f[0] == letter && f[1] == number && f[2] == mode)
            return true;
    }
    return false;
}

bool Session::endedWith(std::size_t mark, int letter, int number, int mode) const {
    if (replies_.size() <= mark)
        return false;
    const Reply& last = replies_.back();
    return last.endedExchange && last.bytes[0] == letter && last.bytes[1] == number && last.bytes[2] == mode;
}

void Session::stopForSignal(int signal) {
    const auto until = protocol::EventLoop::Clock::now() + std::chrono::milliseconds(protocol::Link::ReplyTimeoutMs);
    while (written_.AwaitingAcknowledgement() && !failure_ && protocol::EventLoop::Clock::now() < until)
        loop_.RunUntil([&] { return !written_.AwaitingAcknowledgement() || failure_; }, Slice);
    if (!written_.AnyWritten())
        throw Interruption(signal, "nothing was changed on " + portName_);
    throw Interruption(signal, "on " + portName_ + " " + written_.Describe() +
                                   (stopAdvice_.empty() ? "" : "; " + stopAdvice_));
}

void Session::takeReplyAfterSignal(std::uint16_t count) {
    try {
        for (std::uint16_t i = 0; i < count; ++i)
            afterSignal_.push_back(port_.ReadByte());
    } catch (const serial::SerialError&) {
        return; // what could not be read answers nothing
    }
    // Whole replies end in 13; anything before one is noise.
    while (afterSignal_.size() >= protocol::Link::ReplyLength) {
        const auto end = afterSignal_.begin() + protocol::Link::ReplyLength;
        if (*(end - 1) != protocol::Terminator) {
            afterSignal_.erase(afterSignal_.begin());
            continue;
        }
        std::string line = "RXD ";
        for (auto it = afterSignal_.begin(); it != end; ++it) {
            static constexpr char Digits[] = "0123456789ABCDEF";
            line += {Digits[*it >> 4], Digits[*it & 15], ' '};
        }
        afterSignal_.erase(afterSignal_.begin(), end);
        LogLine(line);
    }
}

void Session::reportReadProgress() {
    if (!readProgress_ || replies_.size() <= readMark_)
        return;
    int done = 0;
    for (std::size_t i = readMark_; i < replies_.size(); ++i) {
        const auto& f = replies_[i].bytes;
        done += (f[0] == LetterQ || f[0] == LetterY) && f[2] == protocol::ModeRead ? 1 : 0;
    }
    // Until the point count is in (its reply is logged before it is taken), the
    // tables are taken as full ones: the bar only moves forward.
    const bool countKnown = done > ParameterReplies + PointCountItem + 1;
    const int points = countKnown ? config::BoundedPointCount(link_.Config) : MaxPoints;
    const int total = ReadRepliesBeforeTables + 4 * points;
    readProgress_(std::min(100, done * 100 / total));
}

void Session::awaitRead(std::size_t mark, const std::string& what) {
    readMark_ = mark;
    try {
        await([&] { return endedWith(mark, LetterY, LastTable, protocol::ModeRead); }, what);
    } catch (...) {
        readMark_ = NoRead;
        throw;
    }
    readMark_ = NoRead;
}

void Session::open() {
    if (frameLog_ && !deviceLine_.empty()) {
        *frameLog_ << deviceLine_ << '\n' << std::flush;
        deviceLine_.clear();
    }
    port_.SetBaud(4800);
    for (;;) {
        try {
            // Opened here first, so that the reason a port cannot be had is told.
            port_.SetOpen(true);
            return;
        } catch (const serial::SerialError& e) {
            // A serial server may still hold the port for the connection this
            // program closed a moment ago (the bootloader library's).
            if (e.code() != serial::ErrPortInUse || protocol::EventLoop::Clock::now() >= inUseUntil_ ||
                InterruptSignal() != 0)
                throw CliError(Exit::Port, portMessage(e));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void Session::withoutFollowing(const std::function<void()>& action, const std::function<bool()>& done,
                               const std::string& what) {
    link_.FollowReads = false;
    try {
        guarded(action);
        await(done, what);
    } catch (...) {
        link_.FollowReads = true;
        throw;
    }
    link_.FollowReads = true;
}

void Session::Connect() {
    open();
    const std::size_t mark = replies_.size();
    guarded([this] { link_.OpenAndIdentify(); });
    awaitRead(mark, "the identify and the read that follows it");
}

void Session::Find() {
    open();
    withoutFollowing([this] { link_.OpenAndIdentify(); }, [this] { return link_.Identified; }, "the identify");
}

void Session::FindWhileStarting(int baud, std::chrono::milliseconds within) {
    const auto until = protocol::EventLoop::Clock::now() + within;
    inUseUntil_ = until;
    link_.IdentifyStartBaud = baud;
    for (;;) {
        try {
            Find();
            link_.IdentifyStartBaud = protocol::Link::IdentifyFirstBaud;
            return;
        } catch (const CliError& e) {
            if (e.exit() != Exit::Device || InterruptSignal() != 0 || protocol::EventLoop::Clock::now() >= until) {
                link_.IdentifyStartBaud = protocol::Link::IdentifyFirstBaud;
                if (e.exit() != Exit::Device || InterruptSignal() != 0)
                    throw;
                break;
            }
        }
        failure_.reset(); // a silent identify during the start-up is no failure yet
    }
    // The last word at both rates, as a plain Find gives it.
    failure_.reset();
    Find();
}

void Session::ReadParameter(int number) {
    const std::size_t mark = replies_.size();
    withoutFollowing([&] { link_.ReadParameter(number); },
                     [&] { return repliedWith(mark, LetterQ, number, protocol::ModeRead); },
                     "the read of parameter " + std::to_string(number));
}

void Session::Close() {
    replyTimer_.Stop();
    identifyTimer_.Stop();
    guarded([this] { port_.SetOpen(false); });
}

void Session::Read() {
    const std::size_t mark = replies_.size();
    guarded([this] { link_.RequestRead(); });
    awaitRead(mark, "the read");
}

void Session::WriteParameter(int number, int value) {
    const std::size_t mark = replies_.size();
    guarded([&] { link_.ParameterChanged(number, value); });
    const int mode = number == ProtocolParameter ? protocol::ModeChainedWrite : protocol::ModeSingleWrite;
    await([&] { return repliedWith(mark, LetterQ, number, mode); },
          "the write of parameter " + std::to_string(number));
}

void Session::ChangeHostBaud(int baud) {
    withoutFollowing([&] { link_.HostBaudChanged(baud); }, [this] { return link_.Identified; }, "at its new rate");
    if (port_.Baud() != baud || link_.Config.BaudText != std::to_string(baud))
        throw CliError(Exit::Device, "the controller on " + portName_ + " runs at " + link_.Config.BaudText +
                                         " baud, not " + std::to_string(baud));
}

void Session::RestoreDefaults() {
    const std::size_t mark = replies_.size();
    guarded([this] { link_.RestoreDefaults(); });
    awaitRead(mark, "the restore of its defaults");
}

void Session::WriteConfiguration(const config::DeviceConfig& file) {
    const std::map<int, int> unkept = unkeptItems_;
    std::size_t mark = replies_.size();
    guarded([&] { link_.LoadConfiguration(file); });
    await([&] { return endedWith(mark, LetterY, LastTable, protocol::ModeChainedWrite); }, "the chained write");

    // The chain writes the rotator type as 0 and repeats the point count into
    // the items of axis 2; the file holds neither, so they get back what the
    // controller held before.
    for (const auto& [item, value] : unkept) {
        mark = replies_.size();
        guarded([&, item = item, value = value] {
            link_.SendUserFrame(protocol::CalibrationFrame(item, protocol::ModeSingleWrite, value, 0),
                                protocol::CalibrationLength, true);
        });
        await([&, item = item] { return repliedWith(mark, LetterY, item, protocol::ModeSingleWrite); },
              "the write of calibration item " + std::to_string(item));
    }
}

} // namespace krt::cli
