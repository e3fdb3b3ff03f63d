// Finding the controller, starting a read, following a baud change, and the
// two supervision timers.
#include "protocol/Link.h"

#include <algorithm>

#include "serial/PortNames.h"
#include "serial/SerialPort.h"

namespace krt::protocol {

namespace {
constexpr int FirstBaud = Link::IdentifyFirstBaud;
constexpr int LastBaud = 9600;
} // namespace

void Link::sendIdentify() {
    const Frame identify = IdentifyFrame();
    std::copy_n(identify.begin(), IdentifyLength, CommandFrame.begin());
    SendFrame(IdentifyLength);
}

int Link::PathAllowanceMs(int roundTripMs) {
    if (roundTripMs <= 0)
        return 0;
    return std::min(roundTripMs + roundTripMs / 2 + 20, 5000);
}

void Link::allowForPath() {
    // A local line keeps the watches as they were set up.
    const int allowance = PathAllowanceMs(s_.port.RoundTripMs());
    if (allowance == pathAllowance_)
        return;
    pathAllowance_ = allowance;
    s_.replyTimer.SetIntervalMs(ReplyTimeoutMs + allowance);
    s_.identifyTimer.SetIntervalMs(IdentifyTimeoutMs + allowance);
}

void Link::OpenAndIdentify() {
    ReadComplete = false; // also when the port cannot be had: it may be another one now
    s_.port.SetBaud(std::clamp(IdentifyStartBaud, FirstBaud, LastBaud));
    try {
        s_.port.SetOpen(true);
    } catch (const serial::SerialError& error) {
        showPortError(error);
        return;
    }
    if (!s_.port.Open())
        return;
    allowForPath();
    Identified = false;
    // Looking for the controller again ends whatever ran before: its answers
    // and its watch belong to no exchange now.
    awaited_.clear();
    s_.replyTimer.Stop();
    reportDue_ = false;
    userLost_ = false;
    stepOpen_ = false;
    sendIdentify();
    s_.identifyTimer.Start();
}

void Link::IdentifyTimerTick() {
    s_.log.LogLine("Timeout 2");
    if (Identified)
        return;
    if (s_.port.Baud() < LastBaud) {
        s_.port.SetBaud(s_.port.Baud() * 2);
        // The retry is the identify command itself, whatever a user action sent meanwhile.
        sendIdentify();
        return;
    }
    s_.port.SetBaud(LastBaud);
    s_.identifyTimer.Stop();
    // This report covers whatever else waited on the silent line; an answer
    // that still comes is taken, but its loss is not reported again.
    s_.replyTimer.Stop();
    for (AwaitedAnswer& a : awaited_)
        a.timed = false;
    reportDue_ = false;
    userLost_ = false;
    stepOpen_ = false;
    s_.view.SetGroupsVisible(true); // usable offline without a controller
    const std::string com = std::to_string(s_.port.ComNumber());
    s_.dialogs.ShowError(s_.texts.Text(40) + com + ": !");
    // What to do next, for a first start as much as for a cable come loose.
    s_.log.LogLine(std::string(NoControllerHint) + " To try the tool without one, start the emulator: krt-sim --ports-dir " +
                   serial::PortsDirectory() + " --com " + com);
}

void Link::RequestRead() {
    ReadComplete = false;
    awaited_.clear(); // answers still on their way belong to no exchange now
    // A new exchange: a watch still running for a frame before it (one whose
    // answer waited out a pause) would report this read's first step at once.
    s_.replyTimer.Stop();
    reportDue_ = false;
    userLost_ = false;
    stepOpen_ = false;
    readAlone_ = true;
    exchangeFrame_ = ParameterFrame(0, ModeRead, 0);
    std::copy_n(exchangeFrame_.begin(), ParameterLength, CommandFrame.begin());
    s_.port.Restart(s_.port.Baud()); // discards any bytes still unread; a failure goes to the general error report
    allowForPath();
    stepOpen_ = true;
    stepLength_ = ParameterLength;
    resends_ = 0;
    sendingStep_ = true;
    SendFrame(ParameterLength);
    sendingStep_ = false;
    s_.replyTimer.Start();
}

bool Link::ReadRunning() const {
    return readAlone_ && std::any_of(awaited_.begin(), awaited_.end(), [](const AwaitedAnswer& a) {
               return a.step && a.mode == ModeRead && (a.letter == LetterQ || a.letter == LetterY);
           });
}

bool Link::resendStep() {
    // A lost answer to a user's watched frame is reported as before: sending
    // the step again would not make up for it.
    const bool userAwaited =
        std::any_of(awaited_.begin(), awaited_.end(), [](const AwaitedAnswer& a) { return a.timed && !a.step; });
    if (!stepOpen_ || resends_ >= Retries || userLost_ || userAwaited || !s_.port.Open())
        return false;
    const int resends = resends_ + 1;
    s_.replyTimer.Stop(); // the step sent again has its own countdown
    reportDue_ = false;
    // Sent as it was, and awaited as it was: an answer to either sending is
    // taken once, and the other one then answers nothing still awaited.
    sendExchangeStep(stepLength_, true);
    resends_ = resends;
    return true;
}

void Link::ReplyTimerTick() {
    if (resendStep())
        return;
    const int resends = resends_;
    s_.log.LogLine("Timeout 1");
    s_.replyTimer.Stop();
    // The exchange ends with this report: a late answer or a user's
    // acknowledgement must not start its watch, and so a second report, again.
    std::erase_if(awaited_, [](const AwaitedAnswer& a) { return a.timed; });
    reportDue_ = false;
    userLost_ = false;
    stepOpen_ = false;
    resends_ = 0;
    const std::string noReply = s_.texts.Text(40) + std::to_string(s_.port.ComNumber());
    if (resends > 0)
        s_.log.LogLine(noReply + " after " + std::to_string(resends) + " attempts");
    s_.dialogs.ShowError(noReply + ": !");
}

void Link::ChangeBaud(int baud) {
    s_.log.LogLine("Change to " + std::to_string(baud));
    SendUserFrame(ParameterFrame(1, ModeBaudChange, baud), ParameterLength);
    // The port lets the frame leave at the old rate before switching.
    s_.port.SetBaud(baud);
}

} // namespace krt::protocol
