// The user's changes: each parameter control writes its value the moment it
// changes, the host baud follows the list, and "Default" restores the
// controller's factory settings.
#include "protocol/Link.h"

namespace krt::protocol {

namespace {

constexpr int ProtocolParameter = 0;
constexpr int SpeedFunctionParameter = 2;
constexpr int DefaultsBaud = 9600;
constexpr int DefaultsBaudListIndex = 1; // "9600"

// The field of Config a parameter control holds; nullptr for the others.
int* ParameterField(config::DeviceConfig& c, int number) {
    switch (number) {
    case 0: return &c.Protocol;
    case 2: return &c.SpeedFunction;
    case 3: return &c.LowSpeed;
    case 4: return &c.Delay;
    case 5: return &c.HighSpeed;
    case 6: return &c.SpeedAngle;
    case 7: return &c.AntennaOffset;
    case 8: return &c.EndStopCW;
    case 9: return &c.EndStopCCW;
    case 10: return &c.Tolerance;
    default: return nullptr;
    }
}

} // namespace

void Link::ParameterChanged(int number, int value) {
    int* field = ParameterField(Config, number);
    if (!field)
        return;
    *field = value;
    if (number == ProtocolParameter) {
        // Its acknowledgement ends the exchange; only the timer watches it.
        SendUserFrame(ParameterFrame(number, ModeChainedWrite, value), ParameterLength, true);
        return;
    }
    SendUserFrame(ParameterFrame(number, ModeSingleWrite, value), ParameterLength,
                  number == SpeedFunctionParameter);
    if (number == SpeedFunctionParameter) {
        const auto visible = config::SpeedControlsVisibility(value);
        s_.view.SetSpeedControlsVisible(visible.lowAndHigh, visible.angle);
    }
}

void Link::ReadParameter(int number) {
    SendUserFrame(ParameterFrame(number, ModeRead, 0), ParameterLength, true);
}

void Link::discardWaitingReplies() {
    // What arrived during a pause (the acknowledgement of the baud change, of a
    // write just before it) belongs to no exchange. Left waiting, it would be
    // taken as the answer to what is sent next: it would stop the identify's
    // fallback, or pile up with the next reply into a count that is never read.
    if (!s_.port.Open())
        return;
    awaited_.clear();
    // Their watch ends with them; what is sent next starts its own.
    s_.replyTimer.Stop();
    reportDue_ = false;
    userLost_ = false;
    stepOpen_ = false;
    s_.port.Restart(s_.port.Baud()); // a failure goes to the general error report, nothing is sent
}

void Link::HostBaudChanged(int baud) {
    // The list keeps the user's choice while the controller switches; the
    // read after the identify shows what it then runs at.
    if (const auto index = config::HostBaudIndexForRate(baud))
        Config.HostBaud = *index;
    ChangeBaud(baud);
    s_.view.SetGroupsVisible(false);
    s_.pause.Pause(HostBaudPauseMs);
    // Discards the acknowledgement; the identify starts at its first rate.
    try {
        s_.port.Restart(IdentifyFirstBaud);
    } catch (const serial::SerialError& error) {
        ReadComplete = false;
        showPortError(error);
        return;
    }
    OpenAndIdentify();
}

void Link::RestoreDefaults() {
    ReadComplete = false;
    // The list shows the rate the controller is about to run at; showing it sends nothing.
    Config.HostBaud = DefaultsBaudListIndex;
    s_.view.ConfigChanged();
    ChangeBaud(DefaultsBaud);
    s_.view.SetGroupsVisible(false);
    s_.pause.Pause(DefaultsPauseMs);
    discardWaitingReplies();
    // Watched like a read step: a lost answer would leave the groups hidden
    // and the controller's state unknown without a word.
    SendUserFrame(DefaultsFrame(), IdentifyLength, true);
}

void Link::LoadConfiguration(const config::DeviceConfig& loaded) {
    ReadComplete = false;
    static constexpr int Rates[] = {4800, 9600};
    const int hostBaud = loaded.HostBaud;
    // A file without a baud choice (saved from a controller that reported
    // 19200 or 38400) changes no rate: the link goes on at the rate it runs at.
    if (hostBaud >= 0 && hostBaud < config::HostBaudListItems) {
        Config.HostBaud = hostBaud;
        s_.view.ConfigChanged();
        ChangeBaud(Rates[hostBaud]);
        s_.pause.Pause(HostBaudPauseMs);
    }

    Config = loaded;
    Config.RadiusText = config::RadiusDisplay(Config);
    s_.view.ConfigChanged();
    const auto visible = config::SpeedControlsVisibility(Config.SpeedFunction);
    s_.view.SetSpeedControlsVisible(visible.lowAndHigh, visible.angle);

    discardWaitingReplies();
    // The chained write starts at parameter 2: the protocol goes first, on its
    // own, so that a loaded backup restores it too.
    if (Config.Protocol >= 0)
        SendUserFrame(ParameterFrame(ProtocolParameter, ModeChainedWrite, Config.Protocol), ParameterLength);
    StartChainedWrite();
}

} // namespace krt::protocol
