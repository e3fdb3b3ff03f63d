#pragma once
// One conversation with the controller over the real serial port, without a
// window: the link of protocol/ driven by a toolkit-free event loop on the
// calling thread. Each operation waits until its exchange has ended, so the
// next frame goes out only after the last reply was handled, and raises
// CliError when the port fails (Exit::Port) or the controller does not
// answer as it should (Exit::Device). A signal (see Interrupt.h) stops it
// between frames: no reply reaches the link after it, so no further frame is
// sent; a write in flight gets up to one reply time for its acknowledgement;
// then the port is closed and the command ends with what it has written.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/Errors.h"
#include "cli/WriteAccount.h"
#include "config/TextTable.h"
#include "protocol/EventLoop.h"
#include "protocol/Frames.h"
#include "protocol/Link.h"
#include "protocol/SerialPortAdapter.h"
#include "serial/SerialPort.h"

namespace krt::cli {

class Session final : private protocol::Log,
                      private protocol::Dialogs,
                      private protocol::Pauser,
                      private protocol::View {
public:
    // `portName` names the port in messages ("COM3", or the device path).
    // Every log line of the link (the frames, as the window's log shows them)
    // goes to `frameLog` when given.
    Session(int com, std::string portName, std::ostream* frameLog);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the port, finds the controller (4800, then 9600 baud) and waits
    // for the read that every identify starts, so that Config() holds the
    // controller's configuration and no exchange is left running.
    // How often a step of a read or a chained write is asked again when its answer is lost.
    void SetRetries(int retries) { link_.Retries = retries; }
    void Connect();
    // Opens the port and finds the controller (4800, then 9600 baud), and no
    // more: no read follows.
    void Find();
    // Find for a controller that is starting up: asks at `baud` (the rate it
    // answered at before) at once and again after each unanswered identify
    // until `within` has passed, then as Find does.
    void FindWhileStarting(int baud, std::chrono::milliseconds within);
    // The whole read again.
    void Read();
    // Closes the port, so that another (the bootloader library) may open it.
    void Close();
    // Reads parameter `number` alone into Config().
    void ReadParameter(int number);
    // Writes one parameter (Link::ParameterChanged) and waits for its acknowledgement.
    void WriteParameter(int number, int value);
    // The controller and the port go to `baud`; then it is found there (not read).
    void ChangeHostBaud(int baud);
    // Factory settings, then the read the controller's answer starts.
    void RestoreDefaults();
    // The file's configuration, point tables included, by the file load's
    // write, and puts back the calibration items the file does not hold (the
    // rotator type and axis 2), which that chain overwrites. `file` is the file read
    // over Config() (config::ReadConfigFile), so what it leaves open holds
    // the controller's own values. Needs Connect() first.
    void WriteConfiguration(const config::DeviceConfig& file);

    // Called with the percentage of a whole read done, as its replies come.
    void OnReadProgress(std::function<void(int percent)> progress) { readProgress_ = std::move(progress); }
    // Said after what was written when a signal stops the command
    // ("the controller holds a partial configuration; run the restore again").
    void SetStopAdvice(std::string advice) { stopAdvice_ = std::move(advice); }
    // The line the window logs when it opens a port ("COM3 = ports/COM3 -> /dev/ttyUSB0"),
    // written to the frame log at the first open.
    void SetDeviceLine(std::string line) { deviceLine_ = std::move(line); }

    [[nodiscard]] const config::DeviceConfig& Config() const { return link_.Config; }
    [[nodiscard]] int PortBaud() const { return port_.Baud(); }
    // The controller has answered the identify.
    [[nodiscard]] bool Identified() const { return link_.Identified; }
    [[nodiscard]] const std::string& PortName() const { return portName_; }

private:
    struct Reply {
        protocol::Frame bytes{};
        bool endedExchange = false; // handling it sent nothing further
    };

    // protocol::Log, Dialogs, Pauser, View
    void LogLine(const std::string& message) override;
    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string&) override {}
    bool Confirm(const std::string&) override { return false; }
    void Pause(int milliseconds) override;
    void ConfigChanged() override {}
    void SetGroupsVisible(bool) override {}
    void SetSpeedControlsVisible(bool, bool) override {}
    void Repaint() override {}

    [[nodiscard]] std::string portMessage(const serial::SerialError& error) const;
    void guarded(const std::function<void()>& action);
    void fail(Exit exit, const std::string& message);
    // Runs the loop until done() holds; raises the failure that came first,
    // or Exit::Device when the line has been quiet for too long.
    void await(const std::function<bool()>& done, const std::string& what);
    // A reply after `mark` with this letter, number and mode, whose handling ended the exchange.
    [[nodiscard]] bool endedWith(std::size_t mark, int letter, int number, int mode) const;
    [[nodiscard]] bool repliedWith(std::size_t mark, int letter, int number, int mode) const;
    void awaitRead(std::size_t mark, const std::string& what);
    // After a signal: the acknowledgement of a write in flight, then the interruption.
    [[noreturn]] void stopForSignal(int signal);
    // Replies that come after a signal are read here, so the link sends nothing more.
    void takeReplyAfterSignal(std::uint16_t count);
    void reportReadProgress();
    void open();
    // Runs `action` with the link following no read chain, until `done`.
    void withoutFollowing(const std::function<void()>& action, const std::function<bool()>& done,
                          const std::string& what);

    std::string portName_;
    std::ostream* frameLog_;
    std::string attempts_; // " after N attempts" when the link asked again before it gave up
    protocol::EventLoop loop_; // first: the port's dispatcher posts into it until the port is gone
    serial::SerialPort port_;
    protocol::SerialPortAdapter adapter_{port_};
    protocol::LoopTimer replyTimer_{loop_, protocol::Link::ReplyTimeoutMs};
    protocol::LoopTimer identifyTimer_{loop_, protocol::Link::IdentifyTimeoutMs};
    config::TextTable texts_;
    protocol::Link link_;

    std::vector<Reply> replies_;
    std::size_t sent_ = 0;
    std::map<int, int> unkeptItems_; // calibration items 0 and 7..13 as last read
    protocol::EventLoop::Clock::time_point lastActivity_;
    std::optional<CliError> failure_;
    // Until then a port that its server says is in use is asked for again.
    std::chrono::steady_clock::time_point inUseUntil_{};

    WriteAccount written_;
    std::vector<std::uint8_t> afterSignal_; // bytes read by takeReplyAfterSignal
    std::string stopAdvice_;
    std::string deviceLine_;
    static constexpr std::size_t NoRead = static_cast<std::size_t>(-1);
    std::size_t readMark_ = NoRead; // the first reply of the running whole read
    std::function<void(int)> readProgress_;
};

} // namespace krt::cli
