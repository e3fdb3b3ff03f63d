#pragma once
// The link to one controller: the shared frame buffers, the reply handler that
// drives the read and write chains, and the supervision of the connection.
// Everything runs on the user-interface thread.
//
// Errors that leave these operations as exceptions, for the window's general
// error report (it catches exceptions from its handlers and shows their
// message in an error box):
// - krt::serial::SerialError from RequestRead when the port cannot be reopened
//   (also when RequestRead runs from OnTriggerAvail after an identify or
//   defaults reply); nothing is sent then.
// - krt::config::ConversionError ("'<text>' ist kein gültiger Integerwert") from
//   OnTriggerAvail when a calibration text the chained write or the radius needs
//   is not a whole number; nothing is sent and the exchange ends there.
// Open and write failures of the port are caught here and shown as "Port COM"
// + number + text 34, with the port's reason on a second line, and the port closed.

#include <array>
#include <cstdint>
#include <vector>

#include "config/DeviceConfig.h"
#include "config/TextTable.h"
#include "protocol/Frames.h"
#include "protocol/Seams.h"
#include "serial/SerialPort.h"

namespace krt::protocol {

// Logged after the no-controller message of the identify.
inline constexpr char NoControllerHint[] =
    "No controller answered at 4800 or 9600 baud. Check the cable, the controller's power and the port: "
    "choose the controller's port in the \"COM:\" box (0 lists the ports of this machine).";

class Link {
public:
    struct Seams {
        Port& port;
        Timer& replyTimer;    // 1000 ms
        Timer& identifyTimer; // 200 ms
        Log& log;
        Dialogs& dialogs;
        Pause& pause;
        View& view;
        const config::TextTable& texts;
    };

    // The intervals of the two supervision timers; the window's timers take them from here.
    static constexpr int ReplyTimeoutMs = 1000;
    static constexpr int IdentifyTimeoutMs = 200;
    // On a path with a round trip (a network server) each watch waits that
    // long more, half again as margin and 20 ms for the server, at most 5 s.
    [[nodiscard]] static int PathAllowanceMs(int roundTripMs);
    static constexpr int ReplyLength = 8;
    // User frames sent whose answers are still awaited; a few go out back to
    // back (writes during a read, the captures of the calibration wizard). The
    // running exchange's step is awaited besides them and never pushed out.
    static constexpr int MaxAwaitedAnswers = 8;
    // How long the controller needs after a host-baud change, and after the
    // baud change that comes before a restore of its defaults.
    static constexpr int HostBaudPauseMs = 1000;
    static constexpr int IdentifyFirstBaud = 4800;
    // The rate OpenAndIdentify asks at first; from there it doubles up to 9600.
    // A caller that knows the controller's rate (it answered there moments ago)
    // starts there and saves the time-out at 4800.
    int IdentifyStartBaud = IdentifyFirstBaud;
    static constexpr int DefaultsPauseMs = 500;

    explicit Link(Seams seams);

    // Shared state; each has exactly this one instance.
    std::array<int, 8> CommandFrame{}; // the frame sent last (slots beyond its length keep older bytes)
    int FrameLength = 0;
    std::array<int, 8> ReplyFrame{};
    int PointIndex = 0;
    int AxisNumber = 1;
    bool Identified = false;
    // Config holds a whole read of the controller now on the line: set when a
    // read chain ends with its last table entry, cleared when a read starts,
    // the controller is looked for again, or a bulk change (defaults, a load)
    // makes Config something else than what was read.
    bool ReadComplete = false;
    // When false, an identify, parameter or calibration reply only updates
    // Config and the chain it belongs to sends no next step: the command line
    // asks for just what it reports.
    bool FollowReads = true;
    // How often a step of the running read or chained write whose answer is
    // lost or garbled is sent again before the exchange ends with the no-reply
    // report; 0 ends it at the first time-out. A step is asked again as it
    // was: a read changes nothing, and a chained write writes the same value.
    // On a long cable near a transmitter a lost answer is no fault of the
    // controller. The identify and the baud change keep their own rules.
    int Retries = DefaultRetries;
    static constexpr int DefaultRetries = 3;
    config::DeviceConfig Config;

    // Transmits slots 0..length-1 of CommandFrame (length taken as 0..8) and logs them.
    void SendFrame(int length);
    // The data-available handler. A reply is taken only when it answers a frame
    // still awaited (slot 7 is 13, and letter, number and, for "Q" and "Y", mode
    // repeat the frame's, a point-table read's also its index); anything else
    // is logged as dropped and leaves the timers running.
    void OnTriggerAvail(std::uint16_t count);
    void OpenAndIdentify();
    void RequestRead();
    // A read of the controller runs and nothing else was sent since it began:
    // once it ends, Config holds what the controller holds, so whoever needs
    // a whole read can wait for it instead of starting another.
    [[nodiscard]] bool ReadRunning() const;
    void ChangeBaud(int baud);
    void ReplyTimerTick();
    void IdentifyTimerTick();

    // A frame sent by a user action (single writes, captures, restore defaults):
    // slots 0..length-1 go into CommandFrame, FrameLength := length, and it is sent,
    // with ReplyTimer started first when asked. A running exchange is not touched:
    // its next step is built from its own frame, not from CommandFrame.
    void SendUserFrame(const Frame& frame, int length, bool startReplyTimer = false);

    // The user changed the control of parameter `number` (0 and 2..10) to `value`
    // (a list's item index or an entry's whole number): the value is kept in
    // Config and written to the controller at once. The protocol list writes in
    // mode 1 and the speed-function list in mode 2, both with ReplyTimer; the
    // speed function also shows or hides the speed lists. The others are single
    // writes without a timer. A number outside 0 and 2..10 changes nothing.
    void ParameterChanged(int number, int value);
    // Asks for parameter `number` (read mode), watched by ReplyTimer; with
    // FollowReads false its reply updates Config and ends there.
    void ReadParameter(int number);
    // The user chose a host baud in the list: the controller is told the new
    // rate, the groups are hidden while it switches, and after HostBaudPauseMs
    // the controller is looked for again.
    void HostBaudChanged(int baud);
    // "Default": the controller goes to 9600 and restores its factory settings;
    // its answer starts a read that shows them.
    void RestoreDefaults();

    // A configuration file was loaded (checked whole, and taken over Config by
    // its reader, so a list without a selection holds the controller's value
    // and the tables hold the file's points where it has them): the controller
    // and the port go to its baud rate (a file without a baud choice keeps the
    // rate), the window shows its values, and after the pause the protocol is
    // written and the chained write sends the rest, point tables included.
    void LoadConfiguration(const config::DeviceConfig& loaded);

    // Starts the chained write of parameters 2..21, the calibration items and the
    // point tables (after a file load): "Q" 2 mode 1 with the speed function,
    // watched by ReplyTimer like every step after it.
    void StartChainedWrite();

private:
    // The next frame of the running exchange, built from this copy and the reply.
    void sendExchangeStep(int length, bool startReplyTimer);
    // The running exchange's step once more, when its answer is lost and it has attempts left.
    bool resendStep();
    void showPortError(const serial::SerialError& error);
    void sendIdentify();
    // Lengthens the reply and identify watches by the port's round trip.
    void allowForPath();
    void discardWaitingReplies();

    // What an answer to a sent frame must repeat: its letter, its number, for
    // "Q" and "Y" its mode, and for a point-table read the index.
    struct AwaitedAnswer {
        int letter;
        int number;
        int mode;  // -1: any
        int index; // -1: any
        bool step;  // the running exchange's own frame, not a user's
        bool timed; // sent with ReplyTimer started: its loss is reported
        long serial; // counts the frames sent: later frames have higher numbers
        [[nodiscard]] bool answeredBy(const std::uint8_t* reply) const;
    };
    void awaitAnswer(int length);
    // Where the answers in `bytes` start: 8-byte pieces counted from the end,
    // each answering an awaited frame, in the order the frames were sent.
    [[nodiscard]] std::vector<int> answersIn(const std::vector<std::uint8_t>& bytes) const;
    // What retiring an answered frame found among the frames sent before it.
    struct Lost {
        bool timed = false;    // a frame whose answer ReplyTimer watched (a step, a timed user frame)
        bool userTimed = false; // a timed user frame: asking the step again does not make up for it
        bool identify = false; // the identify command
    };
    // Retires the oldest awaited frame `reply` answers and those sent before
    // it, whose answers are lost, and says what was lost.
    Lost takeAwaited(const std::uint8_t* reply);
    [[nodiscard]] bool timedAwaited() const;
    void takeReply(const std::uint8_t* reply);
    void handleReply();

    void handleIdentifyReply();
    void handleCalibrationRead(int n);
    void handlePointTableRead(int n);
    void handleCalibrationAck(int n);
    void handleParameterRead(int n);
    void handleParameterAck(int n);
    int replyField(int firstSlot) const;

    Seams s_;
    Frame exchangeFrame_{}; // the running exchange's own frame
    std::vector<AwaitedAnswer> awaited_; // oldest first
    bool sendingStep_ = false;  // SendFrame is sending the running exchange's step
    bool sendingTimed_ = false; // SendFrame is sending a frame ReplyTimer watches
    bool reportDue_ = false;    // a watched frame's answer is lost: ReplyTimer runs until it reports
    long framesSent_ = 0;       // the serial of the last awaited frame
    bool readAlone_ = false;    // no user frame went out since the last read began
    int pathAllowance_ = 0;     // what the watches wait more for the port's round trip
    bool stepOpen_ = false;     // the running exchange's step waits for its answer
    int stepLength_ = 0;        // and is this long
    int resends_ = 0;           // times it was sent again
    bool userLost_ = false;     // a timed user frame's answer is lost: the time-out reports
};

} // namespace krt::protocol
