#include "cli/Session.h"

#include <map>
#include <thread>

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

// Items the link reads but does not keep: the rotator type and the seven items of axis 2.
bool IsUnkeptItem(int item) { return item == 0 || (item >= FirstAxis2Item && item <= LastItem); }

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
    replyTimer_.onTick = [this] { guarded([this] { link_.ReplyTimerTick(); }); };
    identifyTimer_.onTick = [this] { guarded([this] { link_.IdentifyTimerTick(); }); };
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
    if (const auto frame = ParseReplyLine(message)) {
        replies_.push_back({*frame, false});
        const auto& f = *frame;
        if (f[0] == LetterY && f[2] == protocol::ModeRead && IsUnkeptItem(f[1]))
            unkeptItems_[f[1]] = config::DecodeUnsigned(f[3], f[4]);
    } else if (message.find("Baud TXD:") != std::string::npos) {
        ++sent_;
    }
}

void Session::ShowError(const std::string&) {
    // The window's texts are for a person at the window; say what happened instead.
    if (!port_.Open())
        fail(Exit::Port, portName_ + " cannot be opened or written");
    else if (!link_.Identified)
        fail(Exit::Device, "no controller answers on " + portName_ + " at 4800 or 9600 baud");
    else
        fail(Exit::Device, "the controller on " + portName_ + " stopped answering");
}

void Session::Pause(int milliseconds) {
    // Replies wait in the port meanwhile, as they do behind the window's pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Session::fail(Exit exit, const std::string& message) {
    if (!failure_)
        failure_ = CliError(exit, message);
}

void Session::guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const serial::SerialError& e) {
        fail(Exit::Port, portMessage(e));
    } catch (const std::exception& e) {
        fail(Exit::Device, e.what());
    }
}

void Session::await(const std::function<bool()>& done, const std::string& what) {
    for (;;) {
        loop_.RunUntil([&] { return failure_ || done(); }, Slice);
        if (failure_)
            throw *failure_;
        if (done())
            return;
        if (protocol::EventLoop::Clock::now() - lastActivity_ > QuietLimit)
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

void Session::awaitRead(std::size_t mark, const std::string& what) {
    await([&] { return endedWith(mark, LetterY, LastTable, protocol::ModeRead); }, what);
}

void Session::open() {
    port_.SetBaud(4800);
    try {
        // Opened here first, so that the reason a port cannot be had is told.
        port_.SetOpen(true);
    } catch (const serial::SerialError& e) {
        throw CliError(Exit::Port, portMessage(e));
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

void Session::ReadParameter(int number) {
    const std::size_t mark = replies_.size();
    withoutFollowing([&] { link_.ReadParameter(number); },
                     [&] { return repliedWith(mark, LetterQ, number, protocol::ModeRead); },
                     "the read of parameter " + std::to_string(number));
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
