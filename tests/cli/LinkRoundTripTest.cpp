// The window's Save and Load through the link, in-process against the
// emulator's controller: a controller is read, its configuration saved, the
// file loaded into the same controller or into another one, and read again.
#include "config/ConfigFile.h"
#include "protocol/Link.h"
#include "sim/Controller.h"
#include "sim/Line.h"
#include "tests/protocol/Fakes.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>

namespace krt::cli::test {
namespace {

using protocol::test::FakeClock;
using protocol::test::FakePause;
using protocol::test::FakeTimer;
using protocol::test::RecordingDialogs;
using protocol::test::RecordingLog;
using protocol::test::RecordingView;

// The link's port wired to an emulated controller: each byte written reaches
// it at the port's rate, and what it sends back waits to be read, as heard at
// the port's rate.
class ControllerPort final : public protocol::Port {
public:
    sim::Controller* controller = nullptr;
    std::deque<std::uint8_t> rx;

    [[nodiscard]] bool Open() const override { return open_; }
    void SetOpen(bool open) override {
        if (!open)
            rx.clear();
        open_ = open;
    }
    [[nodiscard]] int ComNumber() const override { return 1; }
    [[nodiscard]] int Baud() const override { return baud_; }
    void SetBaud(int baud) override { baud_ = baud; }
    void WriteByte(std::uint8_t byte) override {
        if (!open_)
            throw serial::SerialError(-5, "closed");
        now_ += std::chrono::milliseconds(1);
        controller->receive(std::span(&byte, 1), now_, baud_);
        for (const sim::Transmission& t : controller->takeTransmissions()) {
            const auto heard = sim::heardAt(t.bytes, t.baud, baud_);
            rx.insert(rx.end(), heard.begin(), heard.end());
        }
    }
    std::uint8_t ReadByte() override {
        if (rx.empty())
            throw serial::SerialError(serial::ErrNothingToRead, "nothing to read");
        const std::uint8_t byte = rx.front();
        rx.pop_front();
        return byte;
    }

private:
    bool open_ = false;
    int baud_ = 4800;
    sim::Time now_{0};
};

struct LinkRig {
    FakeClock clock;
    ControllerPort port;
    FakeTimer replyTimer{clock, protocol::Link::ReplyTimeoutMs};
    FakeTimer identifyTimer{clock, protocol::Link::IdentifyTimeoutMs};
    RecordingLog log;
    RecordingDialogs dialogs;
    FakePause pause;
    RecordingView view;
    config::TextTable texts;
    protocol::Link link{{port, replyTimer, identifyTimer, log, dialogs, pause, view, texts}};
    std::unique_ptr<sim::Controller> controller;

    LinkRig() {
        replyTimer.onTick = [this] { link.ReplyTimerTick(); };
        identifyTimer.onTick = [this] { link.IdentifyTimerTick(); };
    }

    // A controller holding `state` on the line, found and read as at start-up.
    void Plug(const sim::ControllerState& state) {
        controller = std::make_unique<sim::Controller>(sim::ControllerOptions{}, state);
        port.controller = controller.get();
        port.SetOpen(true);
        port.SetBaud(4800);
        link.OpenAndIdentify();
        RunUntilQuiet();
    }

    // Replies are handled as they come; time passes only while the line is
    // quiet and a timer waits, so a lost reply ends in the link's own report.
    void RunUntilQuiet() {
        for (int steps = 0; steps < 100000; ++steps) {
            if (!port.rx.empty())
                link.OnTriggerAvail(static_cast<std::uint16_t>(port.rx.size()));
            else if (replyTimer.Running() || identifyTimer.Running())
                clock.Advance(1);
            else
                return;
        }
        throw std::runtime_error("the link never went quiet");
    }
};

// A 16-bit word, its extremes drawn often.
rc::Gen<std::uint16_t> Word() {
    return rc::gen::oneOf(rc::gen::element<std::uint16_t>(0, 1, 0x00FF, 0x7FFF, 0x8000, 0xFFFF),
                          rc::gen::arbitrary<std::uint16_t>());
}

// A list slot: an item, an erased slot or any word.
rc::Gen<std::uint16_t> ListWord(int items) {
    return rc::gen::oneOf(rc::gen::inRange<std::uint16_t>(0, static_cast<std::uint16_t>(items)),
                          rc::gen::element<std::uint16_t>(0x00FF, 0xFFFF), Word());
}

sim::ControllerState RandomState() {
    sim::ControllerState s;
    for (auto& p : s.parameters)
        p = *Word();
    s.parameters[1] = *rc::gen::element<std::uint16_t>(4800, 9600); // it is found at no other rate
    s.parameters[0] = *ListWord(config::ProtocolItems);
    s.parameters[2] = *ListWord(config::SpeedFunctionItems);
    for (const int list : {3, 5, 6})
        s.parameters[static_cast<std::size_t>(list)] = *ListWord(config::SpeedItems);
    for (auto& item : s.items)
        item = *Word();
    s.items[6] = *rc::gen::oneOf(rc::gen::inRange<std::uint16_t>(0, 6), Word()); // the point count
    for (auto& table : s.tables)
        for (auto& entry : table)
            entry = *Word();
    return s;
}

// What the tool holds of a controller: the table entries past those a read
// fetches are whatever an earlier read left there.
config::DeviceConfig Read(const config::DeviceConfig& c) {
    config::DeviceConfig shown = c;
    const int fetched = std::max(config::BoundedPointCount(c), 1);
    for (auto& table : shown.PointTable)
        std::fill(table.begin() + fetched + 1, table.end(), 0);
    return shown;
}

bool InList(int value, int items) {
    return value >= 0 && value < items;
}

RC_GTEST_PROP(WindowRoundTrip, ReadSaveLoadReadGivesTheSavedConfiguration, ()) {
    const sim::ControllerState first = RandomState();
    const bool sameController = *rc::gen::inRange(0, 3) == 0;
    const sim::ControllerState second = sameController ? first : RandomState();

    LinkRig rig;
    rig.Plug(first);
    const config::DeviceConfig saved = rig.link.Config;
    const std::string file = config::ConfigFileText(saved); // "Save"
    if (!sameController)
        rig.Plug(second);
    const config::DeviceConfig replaced = rig.link.Config;

    // "Load", as the window does it, then "Read KRT".
    rig.link.LoadConfiguration(config::ReadConfigFile(file, rig.link.Config));
    rig.RunUntilQuiet();
    rig.link.RequestRead();
    rig.RunUntilQuiet();
    RC_ASSERT(rig.dialogs.errors.empty());

    config::DeviceConfig expected = saved;
    // A list without a selection in the file keeps the controller's value.
    const auto keep = [&](int config::DeviceConfig::*field, int items) {
        if (!InList(saved.*field, items))
            expected.*field = replaced.*field;
    };
    keep(&config::DeviceConfig::SpeedFunction, config::SpeedFunctionItems);
    keep(&config::DeviceConfig::LowSpeed, config::SpeedItems);
    keep(&config::DeviceConfig::HighSpeed, config::SpeedItems);
    keep(&config::DeviceConfig::Protocol, config::ProtocolItems);
    keep(&config::DeviceConfig::SpeedAngle, config::SpeedItems);
    // Entries the file has no points for stay the controller's.
    const int points = config::BoundedPointCount(saved);
    for (std::size_t t = 0; t < expected.PointTable.size(); ++t)
        for (int i = points + 1; i <= config::MaxPoints; ++i)
            expected.PointTable[t][i] = replaced.PointTable[t][i];
    RC_ASSERT(Read(rig.link.Config) == Read(expected));
}

} // namespace
} // namespace krt::cli::test
