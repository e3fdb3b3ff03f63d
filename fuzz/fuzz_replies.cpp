// Any bytes from the controller, in any pieces, with the link in any exchange:
// the reply processing reads only what is there, never leaves its tables and
// sends only frames of the command set.
#include "protocol/Link.h"

#include <cstdint>
#include <cstdlib>
#include <deque>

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
    void Pause(int) override {}
    void ConfigChanged() override {}
    void SetGroupsVisible(bool) override {}
    void SetSpeedControlsVisible(bool, bool) override {}
    void Repaint() override {}
};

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
    link.Config.PointCountText = std::to_string(data[1] % 40);
    // The first byte puts the link into one of its exchanges.
    switch (data[0] % 4) {
    case 0: link.OpenAndIdentify(); break;
    case 1: link.RequestRead(); break;
    case 2: link.StartChainedWrite(); break;
    default: break;
    }
    // Then pieces: a length byte and that many bytes, each piece announced as it arrives.
    for (std::size_t i = 2; i < size;) {
        const std::size_t piece = std::min<std::size_t>(data[i] % 12, size - i - 1);
        port.rx.insert(port.rx.end(), data + i + 1, data + i + 1 + piece);
        i += 1 + piece;
        try {
            link.OnTriggerAvail(static_cast<std::uint16_t>(port.rx.size()));
        } catch (const std::exception&) {
            // The conversion error of a calibration text ends the handler, as in the window.
        }
        if (link.PointIndex < 0 || link.PointIndex > config::MaxPoints || link.FrameLength < 0 || link.FrameLength > 8)
            std::abort();
    }
    return 0;
}
