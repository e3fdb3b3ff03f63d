// Any bytes from the controller, in any pieces, with the link in any exchange:
// the reply processing reads only what is there, never leaves its tables and
// sends only frames of the command set.
//
// Input: byte 0 starts an exchange (identify, read, the chained write after a
// file load, a read with a user write sent right behind its first frame, a
// host-baud change, restore defaults, a calibration step); byte 1 the point
// count. Then pieces: a byte below 0xF0 and that many (modulo 12) bytes, each
// piece announced as it arrives; 0xF0 and 0xF1 are the reply and identify
// timers firing, 0xF2 a user write of parameter (next byte % 11) with value
// (the byte after), 0xF3 the calibration window's next confirmation.
#include "calibration/Wizard.h"
#include "protocol/Link.h"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>

namespace {

using namespace krt;

struct Port final : protocol::Port {
    bool open = true;
    std::deque<std::uint8_t> rx;
    std::size_t written = 0;
    bool Open() const override { return open; }
    void SetOpen(bool value) override
    {
        if (!value)
            rx.clear();
        open = value;
    }
    int ComNumber() const override { return 1; }
    int Baud() const override { return 9600; }
    void SetBaud(int) override {}
    void WriteByte(std::uint8_t) override { ++written; }
    std::uint8_t ReadByte() override
    {
        if (rx.empty())
            std::abort(); // the handler read a byte it was not told of
        const std::uint8_t b = rx.front();
        rx.pop_front();
        return b;
    }
};
struct Timer final : protocol::Timer {
    bool running = false;
    void Start() override { running = true; }
    void Stop() override { running = false; }
    bool Running() const override { return running; }
};
struct Quiet final : protocol::Log, protocol::Dialogs, protocol::Pauser, protocol::View {
    void LogLine(const std::string&) override {}
    void ShowError(const std::string&) override {}
    void ShowInfo(const std::string&) override {}
    bool Confirm(const std::string&) override { return false; }
    void Pause(int) override {}
    void ConfigChanged() override {}
    void SetGroupsVisible(bool) override {}
    void SetSpeedControlsVisible(bool, bool) override {}
    void Repaint() override {}
};

} // namespace

namespace {

// One step of the wizard as the calibration window takes it: Activate on
// showing, then the two confirmations, then shown again.
void NextWizardStep(calibration::Wizard& wizard, int bearing)
{
    switch (wizard.step()) {
    case calibration::Wizard::Step::Hidden: wizard.Activate(); break;
    case calibration::Wizard::Step::Two: wizard.ConfirmMaximum(bearing); break;
    case calibration::Wizard::Step::Three: wizard.ConfirmMinimum(bearing, nullptr); break;
    }
}

// Runs a user action or a timer as the window does: an exception from it goes
// to the window's error report and the program goes on.
template <typename Action>
void AsTheWindowDoes(Action action)
{
    try {
        action();
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    Port port;
    Timer reply;
    Timer identify;
    Quiet quiet;
    config::TextTable texts;
    protocol::Link link({port, reply, identify, quiet, quiet, quiet, quiet, texts});
    calibration::Wizard wizard(link, quiet);
    link.Config.PointCountText = std::to_string(data[1] % 40);
    // The first byte puts the link into one of its exchanges.
    AsTheWindowDoes([&] {
        switch (data[0] % 8) {
        case 0: link.OpenAndIdentify(); break;
        case 1: link.RequestRead(); break;
        case 2: {
            // A loaded file (checked whole by its reader) at either host rate.
            config::DeviceConfig loaded = link.Config;
            loaded.HostBaud = data[1] % config::HostBaudListItems;
            link.LoadConfiguration(loaded);
            break;
        }
        case 3:
            // A single write sent right behind the read's first frame.
            link.RequestRead();
            link.ParameterChanged(3 + data[1] % 8, data[1] % 3);
            break;
        case 4: link.HostBaudChanged(data[1] % 2 ? 9600 : 4800); break;
        case 5: link.RestoreDefaults(); break;
        case 6: NextWizardStep(wizard, data[1]); break;
        default:
            NextWizardStep(wizard, 350);
            NextWizardStep(wizard, data[1]);
            break;
        }
    });
    for (std::size_t i = 2; i < size;) {
        const std::uint8_t code = data[i];
        if (code >= 0xF0) {
            const int first = i + 1 < size ? data[i + 1] : 0;
            const int second = i + 2 < size ? data[i + 2] : 0;
            i += code == 0xF2 ? 3 : 1;
            AsTheWindowDoes([&] {
                switch (code) {
                case 0xF0: link.ReplyTimerTick(); break;
                case 0xF1: link.IdentifyTimerTick(); break;
                case 0xF2: link.ParameterChanged(first % 11, second); break;
                case 0xF3: NextWizardStep(wizard, first); break;
                default: break;
                }
            });
        } else {
            // A length byte and that many bytes, each piece announced as it arrives.
            const std::size_t piece = std::min<std::size_t>(code % 12, size - i - 1);
            port.rx.insert(port.rx.end(), data + i + 1, data + i + 1 + piece);
            i += 1 + piece;
            // The conversion error of a calibration text ends the handler, as in the window.
            AsTheWindowDoes([&] { link.OnTriggerAvail(static_cast<std::uint16_t>(port.rx.size())); });
        }
        if (link.PointIndex < 0 || link.PointIndex > config::MaxPoints || link.FrameLength < 0 || link.FrameLength > 8)
            std::abort();
    }
    return 0;
}
