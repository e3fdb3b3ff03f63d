#pragma once
// Recording fakes for the link's seams, a fake clock that drives the timers in
// whole milliseconds, and a rig that wires them to one Link.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol/Link.h"
#include "serial/SerialPort.h"

namespace krt::protocol::test {

using Bytes = std::vector<int>;

class FakeClock;

class FakeTimer final : public Timer {
public:
    FakeTimer(FakeClock& clock, int intervalMs);
    void Start() override;
    void Stop() override { running_ = false; }
    [[nodiscard]] bool Running() const override { return running_; }

    std::function<void()> onTick;
    int ticks = 0;

private:
    friend class FakeClock;
    FakeClock& clock_;
    int interval_;
    bool running_ = false;
    long started_ = 0;
};

class FakeClock {
public:
    long now = 0;
    // Advances one millisecond at a time and fires every timer that is due.
    void Advance(long ms) {
        for (long i = 0; i < ms; ++i) {
            ++now;
            for (FakeTimer* timer : timers_) {
                if (timer->running_ && now - timer->started_ >= timer->interval_) {
                    timer->started_ = now;
                    ++timer->ticks;
                    if (timer->onTick)
                        timer->onTick();
                }
            }
        }
    }

private:
    friend class FakeTimer;
    std::vector<FakeTimer*> timers_;
};

inline FakeTimer::FakeTimer(FakeClock& clock, int intervalMs) : clock_(clock), interval_(intervalMs) {
    clock_.timers_.push_back(this);
}

inline void FakeTimer::Start() {
    if (running_)
        return; // a running countdown is not restarted
    running_ = true;
    started_ = clock_.now;
}

struct WrittenByte {
    int byte;
    int baud;
};

class FakePort final : public Port {
public:
    bool open = false;
    int com = 3;
    int baud = 4800;
    bool failOpen = false;
    int writesBeforeFailure = -1; // -1: writes never fail
    std::deque<int> rx;
    std::vector<WrittenByte> written;

    [[nodiscard]] bool Open() const override { return open; }
    void SetOpen(bool value) override {
        if (value && !open && failOpen)
            throw serial::SerialError(serial::ErrPortNotFound, "port not found");
        if (!value)
            rx.clear(); // closing discards unread bytes
        open = value;
    }
    [[nodiscard]] int ComNumber() const override { return com; }
    [[nodiscard]] int Baud() const override { return baud; }
    void SetBaud(int value) override { baud = value; }
    void WriteByte(std::uint8_t byte) override {
        if (!open || writesBeforeFailure == 0)
            throw serial::SerialError(-5, "write failed");
        if (writesBeforeFailure > 0)
            --writesBeforeFailure;
        written.push_back({byte, baud});
    }
    std::uint8_t ReadByte() override {
        if (rx.empty())
            throw serial::SerialError(serial::ErrNothingToRead, "nothing to read");
        const int byte = rx.front();
        rx.pop_front();
        return static_cast<std::uint8_t>(byte);
    }

    // The written bytes cut into frames by their letter's length.
    [[nodiscard]] std::vector<Bytes> Frames() const {
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < written.size();) {
            std::size_t length = 8;
            switch (written[i].byte) {
            case LetterI: length = IdentifyLength; break;
            case LetterQ: length = ParameterLength; break;
            case LetterV: length = CaptureLength; break;
            default: break;
            }
            Bytes frame;
            for (std::size_t j = i; j < i + length && j < written.size(); ++j)
                frame.push_back(written[j].byte);
            frames.push_back(frame);
            i += length;
        }
        return frames;
    }
    [[nodiscard]] Bytes LastFrame() const {
        const auto frames = Frames();
        return frames.empty() ? Bytes{} : frames.back();
    }
};

class RecordingLog final : public Log {
public:
    std::vector<std::string> lines;
    void LogLine(const std::string& message) override { lines.push_back(message); }
    [[nodiscard]] int Count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines)
            n += l == line;
        return n;
    }
};

class RecordingDialogs final : public Dialogs {
public:
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowInfo(const std::string& text) override { infos.push_back(text); }
    bool Confirm(const std::string&) override { return false; }
};

class FakePause final : public Pause {
public:
    std::vector<int> pauses;
    std::function<void()> during; // what happens on the line meanwhile
    void Pause(int milliseconds) override {
        pauses.push_back(milliseconds);
        if (during)
            during();
    }
};

class RecordingView final : public View {
public:
    int configChanged = 0;
    int repaints = 0;
    std::vector<bool> groupsVisible; // every SetGroupsVisible call
    bool lowAndHighVisible = false;
    bool angleVisible = false;
    int speedVisibilityCalls = 0;
    void ConfigChanged() override { ++configChanged; }
    void SetGroupsVisible(bool visible) override { groupsVisible.push_back(visible); }
    void SetSpeedControlsVisible(bool lowAndHigh, bool angle) override {
        lowAndHighVisible = lowAndHigh;
        angleVisible = angle;
        ++speedVisibilityCalls;
    }
    void Repaint() override { ++repaints; }
};

struct Rig {
    FakeClock clock;
    FakePort port;
    FakeTimer replyTimer{clock, Link::ReplyTimeoutMs};
    FakeTimer identifyTimer{clock, Link::IdentifyTimeoutMs};
    RecordingLog log;
    RecordingDialogs dialogs;
    FakePause pause;
    RecordingView view;
    config::TextTable texts;
    Link link{{port, replyTimer, identifyTimer, log, dialogs, pause, view, texts}};

    Rig() {
        texts.SetText(34, " cannot be opened");
        texts.SetText(40, "No reply on COM");
        replyTimer.onTick = [this] { link.ReplyTimerTick(); };
        identifyTimer.onTick = [this] { link.IdentifyTimerTick(); };
        port.open = true;
    }

    // Queues bytes as arrived and raises the data-available event with the new total.
    void Arrive(const Bytes& bytes) {
        port.rx.insert(port.rx.end(), bytes.begin(), bytes.end());
        link.OnTriggerAvail(static_cast<std::uint16_t>(port.rx.size()));
    }

    // Lets the link send the frame `reply` answers, as a user action would, and
    // leaves no trace of the send in the port, the log or the reply frame: a
    // test can start from the middle of an exchange.
    void Await(const Bytes& reply) {
        // A point-table read asks for the index its answer echoes.
        Frame frame{reply[0], reply[1], reply[2], reply[3], reply[4], 0, 0, Terminator};
        int length = CalibrationLength;
        switch (reply[0]) {
        case LetterI: frame = {reply[0], reply[1], Terminator, 0, 0, 0, 0, 0}; length = IdentifyLength; break;
        case LetterQ: frame[5] = Terminator; length = ParameterLength; break;
        case LetterV: frame[6] = Terminator; length = CaptureLength; break;
        default: break;
        }
        const auto frameBefore = link.CommandFrame;
        const int lengthBefore = link.FrameLength;
        const auto writtenBefore = port.written.size();
        const auto logBefore = log.lines.size();
        link.SendUserFrame(frame, length);
        port.written.resize(writtenBefore);
        log.lines.resize(logBefore);
        link.CommandFrame = frameBefore;
        link.FrameLength = lengthBefore;
    }

    // A reply to a frame the link sent (see Await).
    void Answer(const Bytes& reply) {
        Await(reply);
        Arrive(reply);
    }
};

} // namespace krt::protocol::test
