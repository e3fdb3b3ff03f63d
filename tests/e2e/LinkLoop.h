#pragma once
// The link over the real SerialPort, driven by the toolkit-free event loop of
// protocol/EventLoop.h the way the window drives it. Used by the end-to-end
// tests and the full-read benchmark.

#include <algorithm>
#include <string>

#include "protocol/EventLoop.h"
#include "protocol/Link.h"
#include "protocol/SerialPortAdapter.h"
#include "serial/SerialPort.h"
#include "tests/protocol/Fakes.h"

namespace krt::protocol::test {

// One link on the real port `com`, with recording log, dialogs and view.
struct LinkOverSerial {
    explicit LinkOverSerial(int com) {
        texts.SetText(34, " cannot be opened");
        texts.SetText(40, "No reply on COM");
        port.SetPoster(loop.Poster());
        port.SetComNumber(com);
        port.OnTriggerAvail = [this](serial::SerialPort&, std::uint16_t count) { link.OnTriggerAvail(count); };
        replyTimer.onTick = [this] { link.ReplyTimerTick(); };
        identifyTimer.onTick = [this] { link.IdentifyTimerTick(); };
    }
    ~LinkOverSerial() {
        port.OnTriggerAvail = nullptr;
        try {
            port.SetOpen(false);
        } catch (...) {
        }
    }
    LinkOverSerial(const LinkOverSerial&) = delete;
    LinkOverSerial& operator=(const LinkOverSerial&) = delete;

    // True once the reply to the last entry of table 17 has been taken: logged,
    // and not as bytes that were then dropped as no answer (noise can look
    // like that reply's first bytes).
    [[nodiscard]] bool ReadFinished(int pointCount) const {
        const int last = std::clamp(pointCount, 1, config::MaxPoints);
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string line = "RXD 59 11 00 00 ";
        line += digits[last >> 4];
        line += digits[last & 0xF];
        for (std::size_t i = 0; i < log.lines.size(); ++i)
            if (log.lines[i].rfind(line, 0) == 0 &&
                (i + 1 == log.lines.size() || log.lines[i + 1].rfind("Dropped:", 0) != 0))
                return true;
        return false;
    }

    EventLoop loop; // first: the port's dispatcher posts into it until the port is gone
    serial::SerialPort port;
    SerialPortAdapter adapter{port};
    LoopTimer replyTimer{loop, Link::ReplyTimeoutMs};
    LoopTimer identifyTimer{loop, Link::IdentifyTimeoutMs};
    RecordingLog log;
    RecordingDialogs dialogs;
    FakePause pause;
    RecordingView view;
    config::TextTable texts;
    Link link{{adapter, replyTimer, identifyTimer, log, dialogs, pause, view, texts}};
};

} // namespace krt::protocol::test
