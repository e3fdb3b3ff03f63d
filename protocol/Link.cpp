#include "protocol/Link.h"

#include <algorithm>

#include "serial/SerialPort.h"

namespace krt::protocol {

namespace {

void appendHex(std::string& text, int value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    text += digits[(value >> 4) & 0xF];
    text += digits[value & 0xF];
    text += ' ';
}

} // namespace

Link::Link(Seams seams) : s_(seams) {}

void Link::SendFrame(int length) {
    if (!s_.port.Open())
        return;
    ReplyFrame.fill(0);
    length = std::clamp(length, 0, static_cast<int>(CommandFrame.size()));
    std::string text = "COM" + std::to_string(s_.port.ComNumber()) + " " + std::to_string(s_.port.Baud()) + "Baud TXD:";
    for (int i = 0; i < length; ++i) {
        try {
            s_.port.WriteByte(static_cast<std::uint8_t>(CommandFrame[i] & 0xFF));
        } catch (const serial::SerialError& error) {
            showPortError(error);
            return;
        }
        appendHex(text, CommandFrame[i] & 0xFF);
    }
    awaitAnswer(length);
    s_.log.LogLine(text);
}

void Link::showPortError(const serial::SerialError& error) {
    // The port's own words say why (missing, held by which program, or a missing group).
    // The exchange ends here: its time-out would only tell the same fault again.
    s_.replyTimer.Stop();
    s_.identifyTimer.Stop();
    s_.dialogs.ShowError("Port COM" + std::to_string(s_.port.ComNumber()) + s_.texts.Text(34) + "\n" + error.what());
    s_.port.SetOpen(false);
}

void Link::SendUserFrame(const Frame& frame, int length, bool startReplyTimer) {
    length = std::clamp(length, 0, static_cast<int>(CommandFrame.size()));
    std::copy_n(frame.begin(), length, CommandFrame.begin());
    FrameLength = length;
    readAlone_ = false; // a write may have changed what the running read already passed
    if (startReplyTimer)
        s_.replyTimer.Start();
    sendingTimed_ = startReplyTimer;
    SendFrame(FrameLength);
    sendingTimed_ = false;
}

void Link::StartChainedWrite() {
    s_.replyTimer.Stop(); // the new exchange's watch starts with its first step
    exchangeFrame_ = ParameterFrame(2, ModeChainedWrite, Config.SpeedFunction);
    // Timed like every later step: a first acknowledgement lost on the line
    // would otherwise leave the controller half-written without a word.
    sendExchangeStep(ParameterLength, true);
}

void Link::sendExchangeStep(int length, bool startReplyTimer) {
    stepOpen_ = true;
    stepLength_ = length;
    resends_ = 0;
    std::copy_n(exchangeFrame_.begin(), length, CommandFrame.begin());
    FrameLength = length;
    if (startReplyTimer)
        s_.replyTimer.Start();
    sendingStep_ = true;
    SendFrame(FrameLength);
    sendingStep_ = false;
}

} // namespace krt::protocol
