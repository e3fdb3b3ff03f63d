// The controller's line vanishes in the middle of an operation: krt-sim is
// killed with SIGKILL, its pseudo-terminal closes and the link in the ports
// folder dangles, which is what an unplugged USB adapter looks like to the
// tool. The real window runs offscreen with the real port and the real
// bootloader library; each round unplugs, in turn, a full read ("Read KRT"),
// the chained write of a ".krt" load ("Load") or a firmware transfer
// ("Firmware"), at a random moment inside it, and checks:
//   1. the user is told exactly once: one message box (the bootloader
//      library's error lines go to the log pane like all its output);
//   2. the event loop answers within 100 ms except inside the window's own
//      blocking pauses (a thread posts a ping every 10 ms and times its
//      delivery; a 10 ms QTimer measures its lateness as a cross-check);
//   3. with the emulator back (same ports folder, COM number and state file;
//      after a cut transfer it waits in its bootloader and "Firmware" is run
//      again first), "Read KRT" reads exactly what the emulator holds.
// With KRT_OVER_SER2NET=1 in the environment the window's port is a serial
// server (Debian's ser2net, rfc2217://) in front of the emulator: the unplug
// then reaches the tool as a connection the server drops.
//
// usage: bench_unplug [ROUNDS] [--seed N] [--points N] [--baud 4800|9600] [--verbose]
#include "app/TForm1.h"
#include "config/ConfigFile.h"
#include "config/WireEncoding.h"
#include "firmware/LibraryPath.h"
#include "firmware/TestHost.h"
#include "fixtures/Ser2net.h"
#include "fixtures/SimProcess.h"
#include "sim/ControllerState.h"
#include "sim/StateFile.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace boot = krt::boot;
using krt::app::TForm1;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr int Com = 1;
// A smaller application area than the part's 30720 bytes, so that a whole
// transfer at the line's own pace takes seconds rather than half a minute.
constexpr int AppFlash = 2048;
constexpr auto Watch = std::chrono::milliseconds(10);
constexpr double StallLimitMs = 100;
// Long enough for a reply time-out (1000 ms) to add a second report.
constexpr auto Settle = std::chrono::milliseconds(1500);
constexpr int RecoveryPatienceMs = 30000;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

enum Op { Read, Load, Firmware, OpCount };
const char* const OpNames[OpCount] = {"read", "load", "firmware"};

// Runs the event loop until the predicate holds or the time is up; unlike
// QTest::qWaitFor it never sleeps between events, so it adds no latency to
// what the watchdog measures.
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(timeoutMs);
    loop.exec();
    return done();
}

void Spin(Clock::duration d)
{
    const TimePoint until = Clock::now() + d;
    (void)WaitFor([&] { return Clock::now() >= until; }, static_cast<int>(Ms(d)) + 100);
}

// The window's pause seam: a real blocking pause whose stretch is recorded,
// so the watchdog leaves it out.
class RecordedPause final : public krt::protocol::Pauser {
public:
    void Pause(int milliseconds) override
    {
        const TimePoint begin = Clock::now();
        real_.Pause(milliseconds);
        intervals_.push_back({begin, Clock::now()});
        if (intervals_.size() > 4096)
            intervals_.pop_front();
        ++count;
    }

    // The longest stretch of [from, to] that no pause covers.
    [[nodiscard]] Clock::duration longestOutside(TimePoint from, TimePoint to) const
    {
        Clock::duration longest{};
        TimePoint cursor = from;
        for (const auto& [begin, end] : intervals_) {
            if (end <= cursor || begin >= to)
                continue;
            longest = std::max(longest, begin - cursor);
            cursor = std::max(cursor, end);
        }
        if (cursor < to)
            longest = std::max(longest, to - cursor);
        return longest;
    }

    [[nodiscard]] bool covers(TimePoint t) const
    {
        return std::any_of(intervals_.begin(), intervals_.end(),
                           [t](const auto& i) { return i.first <= t && t <= i.second; });
    }

    int count = 0;

private:
    krt::app::BlockingPause real_;
    std::deque<std::pair<TimePoint, TimePoint>> intervals_;
};

// Which stretch of the run a stall belongs to.
struct Phase {
    int op = -1; // -1: the bench's own steps, not measured
    bool recovery = false;
};

// Measures how long the window's thread leaves its event loop alone, outside pauses.
class Watchdog final : public QObject {
public:
    explicit Watchdog(const RecordedPause& pause) : pause_(pause)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(Watch);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const TimePoint now = Clock::now();
            note(pause_.longestOutside(lastTick_, now) - Watch, false);
            lastTick_ = now;
        });
    }
    ~Watchdog() override { stop(); }

    void start()
    {
        lastTick_ = Clock::now();
        timer_.start();
        running_ = true;
        pinger_ = std::thread([this] {
            while (running_) {
                std::this_thread::sleep_for(Watch);
                const TimePoint posted = Clock::now();
                QMetaObject::invokeMethod(
                    this, [this, posted] { note(pause_.longestOutside(posted, Clock::now()), true); },
                    Qt::QueuedConnection);
            }
        });
    }
    void stop()
    {
        running_ = false;
        if (pinger_.joinable())
            pinger_.join();
        timer_.stop();
    }

    Phase phase;
    struct Longest {
        double ping = 0;
        double timer = 0;
    };
    Longest byPhase[OpCount][2];
    Longest round;
    // What the log pane said last when the round's longest stall ended.
    std::function<QString()> context;
    std::string roundContext;

private:
    void note(Clock::duration stall, bool ping)
    {
        if (phase.op < 0)
            return;
        const double ms = std::max(0.0, Ms(stall));
        if (ms > std::max(round.ping, round.timer) && ms > StallLimitMs / 2 && context)
            roundContext = std::string(phase.recovery ? "recovering, " : "unplugged, ") + "after \"" +
                           context().toStdString() + "\"";
        Longest& p = byPhase[phase.op][phase.recovery ? 1 : 0];
        (ping ? p.ping : p.timer) = std::max(ping ? p.ping : p.timer, ms);
        (ping ? round.ping : round.timer) = std::max(ping ? round.ping : round.timer, ms);
    }

    const RecordedPause& pause_;
    QTimer timer_;
    TimePoint lastTick_;
    std::atomic<bool> running_{false};
    std::thread pinger_;
};

struct Report {
    TimePoint at;
    std::string kind; // "error box", "info box"
    std::string text;
};

class RecordingDialogs final : public krt::protocol::Dialogs {
public:
    explicit RecordingDialogs(std::vector<Report>& reports) : reports_(reports) {}
    void ShowError(const std::string& text) override { reports_.push_back({Clock::now(), "error box", text}); }
    void ShowInfo(const std::string& text) override { reports_.push_back({Clock::now(), "info box", text}); }
    bool Confirm(const std::string& text) override {
        reports_.push_back({Clock::now(), "question", text});
        return false;
    }

private:
    std::vector<Report>& reports_;
};

struct AnsweringFiles final : krt::app::FileDialogs {
    QString answer;
    QString Ask(const krt::app::FileRequest&) override { return answer; }
};

// Stands between the bootloader library and the window's host: passes every
// call on and notes the error lines, the progress and the transfer's span.
class WatchedHost final : public boot::IBootloaderHost {
public:
    explicit WatchedHost(std::vector<Report>& reports) : reports_(reports) {}

    boot::IBootloaderHost* inner = nullptr;
    boot::IAVRootloader* loader = nullptr;
    TimePoint workingSince{};
    TimePoint workingUntil{};
    std::vector<std::pair<TimePoint, int>> pagesWritten; // "Written N of M pages"
    std::vector<std::string> libraryErrors;
    int pageTotal = 0;

    boot::Result queryInterface(const boot::Iid& iid, void** object) override
    {
        if (iid == boot::kIidBootloaderHost || iid == boot::kIidBootBase) {
            *object = static_cast<boot::IBootloaderHost*>(this);
            return boot::kOk;
        }
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }
    void PumpMessages() override { inner->PumpMessages(); }
    void StateChanged() override
    {
        inner->StateChanged();
        const std::uint8_t mode = loader ? loader->Mode() : 0;
        if (mode == boot::kModeWorking && mode_ != boot::kModeWorking)
            workingSince = Clock::now();
        if (mode != boot::kModeWorking && mode_ == boot::kModeWorking)
            workingUntil = Clock::now();
        mode_ = mode;
    }
    void Output(const char16_t* text, std::int32_t code) override
    {
        inner->Output(text, code);
        const std::string line = QString::fromUtf16(text).toStdString();
        if (code == boot::kOutputError) {
            // The library's lines go to the log pane like all its output; a
            // report to the user is a box.
            libraryErrors.push_back(line);
            return;
        }
        int done = 0;
        int total = 0;
        if (std::sscanf(line.c_str(), "Written %d of %d pages", &done, &total) == 2) {
            pagesWritten.push_back({Clock::now(), done});
            pageTotal = total;
        }
    }
    const char16_t* DataFileName() override { return inner->DataFileName(); }
    const char16_t* SecondFileName() override { return inner->SecondFileName(); }
    const char16_t* ImageFileName() override { return inner->ImageFileName(); }
    const char16_t* Password() override { return inner->Password(); }
    const char16_t* SignText() override { return inner->SignText(); }
    void TransferSettings(std::int32_t values[boot::kTransferSettingCount]) override { inner->TransferSettings(values); }
    boot::IBootConnection* OpenConnection() override { return inner->OpenConnection(); }

private:
    std::vector<Report>& reports_;
    std::uint8_t mode_ = 0;
};

// Pulls the plug at a set moment, from a thread of its own, so that it lands
// also while the window's thread is busy or paused.
class Plug {
public:
    void pullAt(pid_t pid, TimePoint when)
    {
        fired_ = false;
        thread_ = std::thread([this, pid, when] {
            std::this_thread::sleep_until(when);
            firedAt_ = Clock::now();
            ::kill(pid, SIGKILL);
            fired_ = true;
        });
    }
    [[nodiscard]] bool pulled() const { return fired_; }
    TimePoint pulledAt()
    {
        if (thread_.joinable())
            thread_.join();
        return firedAt_;
    }
    ~Plug()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<bool> fired_{false};
    TimePoint firedAt_{};
};

std::string Hex2(int v)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// What the emulator holds, against what the window read.
std::vector<std::string> Differences(const krt::config::DeviceConfig& c, const krt::sim::ControllerState& s)
{
    using namespace krt::config;
    std::vector<std::string> out;
    const auto word = [&](int n) { return static_cast<int>(s.parameters[static_cast<std::size_t>(n)]); };
    const auto check = [&](const std::string& what, long long shown, long long held) {
        if (shown != held)
            out.push_back(what + " " + std::to_string(shown) + " != " + std::to_string(held));
    };
    const auto list = [&](int n) { return DecodeListIndex(word(n) >> 8, word(n) & 0xFF); };
    const auto sign = [&](int n) { return DecodeSigned(word(n) >> 8, word(n) & 0xFF); };
    check("protocol", c.Protocol, list(0));
    check("host baud", c.HostBaud, HostBaudIndexForRate(word(1)).value_or(-1));
    check("speed function", c.SpeedFunction, list(2));
    check("low speed", c.LowSpeed, list(3));
    check("delay", c.Delay, word(4));
    check("high speed", c.HighSpeed, list(5));
    check("speed angle", c.SpeedAngle, list(6));
    check("antenna offset", c.AntennaOffset, sign(7));
    check("end stop CW", c.EndStopCW, sign(8));
    check("end stop CCW", c.EndStopCCW, sign(9));
    check("tolerance", c.Tolerance, word(10));
    for (int item = 1; item <= 6; ++item) {
        const std::string held = std::to_string(s.items[static_cast<std::size_t>(item)]);
        if (*CalibrationItemText(c, item) != held)
            out.push_back("item " + std::to_string(item) + " " + *CalibrationItemText(c, item) + " != " + held);
    }
    const int points = std::min<int>(s.items[krt::sim::ControllerState::kPointCountItem], MaxPoints);
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= points; ++i)
            check("table " + std::to_string(FirstTableItem + t) + " entry " + std::to_string(i),
                  c.PointTable[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)],
                  s.tables[static_cast<std::size_t>(t)][static_cast<std::size_t>(i - 1)]);
    return out;
}

struct RoundResult {
    int op = 0;
    std::vector<Report> reports;       // of the unplug
    std::vector<Report> recoveryNoise; // reports while recovering (none expected)
    bool recovered = false;
    std::string recoveryProblem;
    bool midOperation = false;
    double landedFraction = 0; // of the operation's span
    int answered = 0;          // frames answered (read, load) or pages confirmed (firmware)
    bool inPause = false;
    double stallPing = 0;
    double stallTimer = 0;
    std::string stallContext;
    std::string log; // the log pane after the unplug, kept with --verbose when it was not reported once
};

class Bench {
public:
    Bench(int baud, int points, unsigned seed, bool verbose)
        : baud_(baud), points_(points), random_(seed), verbose_(verbose)
    {
    }

    int run(int rounds);

private:
    void startSim();
    void stopSim();
    std::vector<std::string> simArgs() const;
    [[nodiscard]] QStringList lines() const { return window_->logPane().Lines(); }
    [[nodiscard]] int countLines(const QString& part) const { return lines().filter(part).size(); }
    bool waitForLine(const QString& part, int timeoutMs)
    {
        return WaitFor([&] { return countLines(part) > 0; }, timeoutMs);
    }
    [[nodiscard]] QString lastReadReply() const
    {
        return QString::fromStdString("RXD 59 11 00 00 " + Hex2(points_));
    }
    [[nodiscard]] QString lastChainAck() const
    {
        return QString::fromStdString("RXD 59 11 01 00 " + Hex2(points_));
    }
    std::optional<krt::sim::ControllerState> simState() const;
    QString writeConfigFile(int round);
    QString makeImage();
    void calibrate();
    RoundResult round(int index, Op op);
    bool recover(Op op, RoundResult& result);
    void printSummary(const std::vector<RoundResult>& results, double seconds) const;

    int baud_;
    int points_;
    std::mt19937 random_;
    bool verbose_;
    QTemporaryDir folder_;
    std::filesystem::path ports_;
    std::string statePath_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<krt::test::Ser2net> server_; // in front of the emulator, with KRT_OVER_SER2NET
    std::vector<Report> reports_;
    RecordedPause pause_;
    AnsweringFiles files_;
    std::unique_ptr<WatchedHost> host_;
    std::unique_ptr<RecordingDialogs> dialogs_;
    std::unique_ptr<TForm1> window_;
    std::unique_ptr<Watchdog> watchdog_;
    QString image_;
    // Spans measured on an undisturbed run: the read from the click, the chain
    // from the end of the load's pause, the transfer from its "Working".
    Clock::duration readSpan_{}, chainSpan_{}, transferSpan_{}, transferStart_{};
    int readFrames_ = 0, chainFrames_ = 0;
};

std::vector<std::string> Bench::simArgs() const
{
    return {"--baud", std::to_string(baud_), "--points", std::to_string(points_), "--firmware", "11",
            "--app-flash", std::to_string(AppFlash), "--state", statePath_, "--wire"};
}

void Bench::startSim()
{
    // Off the window's thread: waiting for "ready" is the bench's time, not the tool's.
    auto started = std::async(std::launch::async, [this, args = simArgs()] {
        return std::make_unique<krt::test::SimProcess>(server_ ? ports_ / "sim" : ports_, Com, args);
    });
    (void)WaitFor([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    sim_ = started.get(); // rethrows when it did not come up
}

void Bench::stopSim()
{
    if (!sim_)
        return;
    auto stopping = std::async(std::launch::async, [sim = std::move(sim_)]() mutable { sim.reset(); });
    (void)WaitFor([&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    stopping.get();
}

std::optional<krt::sim::ControllerState> Bench::simState() const
{
    return krt::sim::loadStateFile(statePath_, AppFlash).state;
}

// The window's configuration with other values each round, so every chain changes something.
QString Bench::writeConfigFile(int round)
{
    krt::config::DeviceConfig c = window_->link().Config;
    c.HostBaud = baud_ == 4800 ? 0 : 1; // the rate the controller runs at, so a cut chain never leaves it at another
    c.SpeedFunction = round % 3;
    c.LowSpeed = round % 4;
    c.HighSpeed = (round + 1) % 4;
    c.Delay = (round * 37) % 5001;
    c.AntennaOffset = (round * 7) % 361 - 180;
    c.EndStopCW = (round * 5) % 180;
    c.EndStopCCW = (round * 3) % 180;
    c.Tolerance = round % 11;
    const QString path = QDir(folder_.path()).filePath(QStringLiteral("unplug.krt"));
    QFile file(path);
    const std::string text = krt::config::ConfigFileText(c);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

// Version 12 as an image, compiled by the library from krt-sim's HEX file.
QString Bench::makeImage()
{
    const std::string hex = QDir(folder_.path()).filePath(QStringLiteral("app12.hex")).toStdString();
    if (krt::test::runSim({"--make-hex", hex, "--firmware", "12", "--app-flash", std::to_string(AppFlash)}) != 0)
        throw std::runtime_error("krt-sim --make-hex failed");
    const QString image = QDir(folder_.path()).filePath(QStringLiteral("app12.acy"));
    // The library takes the flash layout from a connected device: an emulator of its own for it.
    krt::test::SimProcess part(ports_, Com + 1, {"--app-flash", std::to_string(AppFlash)});
    krt::firmware::test::Library library;
    krt::firmware::test::TestHost host(library);
    host.com = Com + 1;
    boot::IAVRootloader* loader = library.open(&host);
    host.dataFile = QString::fromStdString(hex).toStdU16String();
    host.imageFile = image.toStdU16String();
    const auto result = loader->Connect(0) == boot::kOk ? loader->CompileImage(-1, -1) : boot::kNotConnected;
    (void)loader->Disconnect();
    loader->release();
    if (result != boot::kOk)
        throw std::runtime_error("the image could not be compiled");
    return image;
}

void Bench::calibrate()
{
    // The read.
    window_->logPane().Clear();
    TimePoint begin = Clock::now();
    QTest::mouseClick(window_->Button2, Qt::LeftButton);
    if (!waitForLine(lastReadReply(), RecoveryPatienceMs))
        throw std::runtime_error("the undisturbed read did not complete");
    readSpan_ = Clock::now() - begin;
    readFrames_ = countLines(QStringLiteral("RXD "));

    // The chain of a load.
    files_.answer = writeConfigFile(0);
    window_->logPane().Clear();
    QTest::mouseClick(window_->Button6, Qt::LeftButton);
    begin = Clock::now();
    if (!waitForLine(lastChainAck(), RecoveryPatienceMs))
        throw std::runtime_error("the undisturbed chained write did not complete");
    chainSpan_ = Clock::now() - begin;
    chainFrames_ = countLines(QStringLiteral("RXD "));

    // The transfer.
    files_.answer = image_;
    window_->logPane().Clear();
    begin = Clock::now();
    QTest::mouseClick(window_->Button1, Qt::LeftButton);
    if (host_->workingUntil <= host_->workingSince || !waitForLine(lastReadReply(), RecoveryPatienceMs))
        throw std::runtime_error("the undisturbed firmware update did not complete");
    transferStart_ = host_->workingSince - begin;
    transferSpan_ = host_->workingUntil - host_->workingSince;
    if (!reports_.empty())
        throw std::runtime_error("the undisturbed operations reported: " + reports_.front().text);
}

RoundResult Bench::round(int index, Op op)
{
    RoundResult r;
    r.op = op;
    if (op == Load)
        files_.answer = writeConfigFile(index + 1);
    if (op == Firmware)
        files_.answer = image_;
    window_->logPane().Clear();
    reports_.clear();
    host_->pagesWritten.clear();
    host_->workingSince = host_->workingUntil = TimePoint{};
    std::uniform_real_distribution<double> where(0.03, 0.97);
    const double fraction = where(random_);
    Plug plug;
    watchdog_->round = {};
    watchdog_->roundContext.clear();
    watchdog_->phase = {op, false};

    const TimePoint click = Clock::now();
    TimePoint spanBegin = click;
    Clock::duration span{};
    switch (op) {
    case Read:
        span = readSpan_;
        plug.pullAt(sim_->pid(), click + std::chrono::duration_cast<Clock::duration>(span * fraction));
        QTest::mouseClick(window_->Button2, Qt::LeftButton);
        break;
    case Load: {
        // The chain starts when the click returns, after the load's pause.
        span = chainSpan_;
        const auto pause = std::chrono::milliseconds(krt::protocol::Link::HostBaudPauseMs);
        spanBegin = click + pause;
        plug.pullAt(sim_->pid(), spanBegin + std::chrono::duration_cast<Clock::duration>(span * fraction));
        QTest::mouseClick(window_->Button6, Qt::LeftButton);
        break;
    }
    case Firmware:
        span = transferSpan_;
        spanBegin = click + transferStart_;
        plug.pullAt(sim_->pid(), spanBegin + std::chrono::duration_cast<Clock::duration>(span * fraction));
        QTest::mouseClick(window_->Button1, Qt::LeftButton); // returns when the whole flow has ended
        break;
    default:
        break;
    }
    (void)WaitFor([&] { return plug.pulled(); }, 60000);
    const TimePoint pulled = plug.pulledAt();
    Spin(std::max<Clock::duration>(pulled + Settle - Clock::now(), std::chrono::milliseconds(200)));

    r.reports = reports_;
    r.inPause = pause_.covers(pulled);
    if (verbose_ && r.reports.size() != 1)
        r.log = lines().join(u'\n').toStdString();
    if (op == Firmware) {
        // Measured from the transfer's actual start when it got that far.
        const bool started = host_->workingSince != TimePoint{};
        r.landedFraction = Ms(pulled - (started ? host_->workingSince : spanBegin)) / std::max(1.0, Ms(span));
        for (const auto& [at, pages] : host_->pagesWritten)
            if (at <= pulled)
                r.answered = pages;
        r.midOperation = started && host_->workingSince <= pulled && host_->workingUntil >= pulled;
    } else {
        if (op == Read) {
            r.answered = countLines(QStringLiteral("RXD "));
            r.midOperation = r.answered < readFrames_;
        } else {
            r.answered = countLines(QStringLiteral("RXD "));
            r.midOperation = r.answered < chainFrames_ && !r.inPause;
        }
        r.landedFraction = Ms(pulled - spanBegin) / std::max(1.0, Ms(span));
    }

    watchdog_->phase = {-1, false};
    stopSim(); // reaps the killed emulator
    watchdog_->phase = {op, true};
    r.recovered = recover(op, r);
    watchdog_->phase = {-1, false};
    r.stallPing = watchdog_->round.ping;
    r.stallTimer = watchdog_->round.timer;
    r.stallContext = watchdog_->roundContext;
    return r;
}

bool Bench::recover(Op op, RoundResult& r)
{
    startSim();
    const std::size_t before = reports_.size();
    const auto noise = [&] {
        r.recoveryNoise.assign(reports_.begin() + static_cast<std::ptrdiff_t>(before), reports_.end());
        return r.recoveryNoise.empty();
    };
    if (op == Firmware) {
        // Power is back in the middle of a transfer: the controller waits in its
        // bootloader, and only a complete update brings the application back.
        window_->logPane().Clear();
        files_.answer = image_;
        QTest::mouseClick(window_->Button1, Qt::LeftButton);
        if (!waitForLine(lastReadReply(), RecoveryPatienceMs)) {
            r.recoveryProblem = "the update after the cut did not end in a read";
            (void)noise();
            return false;
        }
    }
    window_->logPane().Clear();
    QTest::mouseClick(window_->Button2, Qt::LeftButton);
    if (!waitForLine(lastReadReply(), RecoveryPatienceMs)) {
        r.recoveryProblem = "the read did not complete within 30 s";
        (void)noise();
        return false;
    }
    if (!noise()) {
        r.recoveryProblem = "reported while recovering: " + r.recoveryNoise.front().text;
        return false;
    }
    const auto state = simState();
    if (!state) {
        r.recoveryProblem = "the emulator's state file is unreadable";
        return false;
    }
    const auto differences = Differences(window_->link().Config, *state);
    if (!differences.empty()) {
        r.recoveryProblem = std::to_string(differences.size()) + " values differ, first: " + differences.front();
        return false;
    }
    return true;
}

std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string Texts(const std::vector<Report>& reports)
{
    std::string out;
    for (const auto& report : reports)
        out += (out.empty() ? "" : " | ") + report.kind + ": \"" + OneLine(report.text) + "\"";
    return out.empty() ? "(nothing)" : out;
}

struct Spread {
    std::vector<double> values;
    [[nodiscard]] std::string text(const char* format) const
    {
        if (values.empty())
            return "-";
        auto v = values;
        std::sort(v.begin(), v.end());
        char out[128];
        std::snprintf(out, sizeof out, format, v.front(), v[v.size() / 2], v.back());
        return out;
    }
};

void Bench::printSummary(const std::vector<RoundResult>& results, double seconds) const
{
    std::printf("\nbench_unplug: %zu rounds; krt-sim --wire --baud %d --points %d --app-flash %d\n",
                results.size(), baud_, points_, AppFlash);
    std::printf("undisturbed: read %.0f ms (%d replies), chained write %.0f ms (%d acknowledgements), "
                "transfer %.0f ms\n\n",
                Ms(readSpan_), readFrames_, Ms(chainSpan_), chainFrames_, Ms(transferSpan_));
    std::printf("%-9s %6s %6s %6s %7s %9s %7s %12s %22s %22s\n", "operation", "rounds", "once", "never", "twice+",
                "recovered", "failed", "mid-op/pause", "stall unplug ping/tmr", "stall recover ping/tmr");
    std::string exampleOnce, exampleNever, exampleTwice;
    int once = 0, never = 0, twice = 0, recovered = 0, failed = 0;
    for (int op = 0; op < OpCount; ++op) {
        int n = 0, o = 0, z = 0, t = 0, ok = 0, bad = 0, mid = 0, paused = 0;
        for (const auto& r : results) {
            if (r.op != op)
                continue;
            ++n;
            const std::size_t k = r.reports.size();
            (k == 1 ? o : k == 0 ? z : t)++;
            (r.recovered ? ok : bad)++;
            mid += r.midOperation;
            paused += r.inPause;
            if (k == 1 && exampleOnce.empty())
                exampleOnce = std::string(OpNames[op]) + ": " + Texts(r.reports);
            if (k == 0 && exampleNever.empty())
                exampleNever = std::string(OpNames[op]) + ": " + Texts(r.reports);
            if (k > 1 && exampleTwice.empty())
                exampleTwice = std::string(OpNames[op]) + ": " + Texts(r.reports);
        }
        once += o, never += z, twice += t, recovered += ok, failed += bad;
        const auto& s = watchdog_->byPhase[op];
        char stallUnplug[40], stallRecover[40], where[24];
        std::snprintf(stallUnplug, sizeof stallUnplug, "%.1f/%.1f ms", s[0].ping, s[0].timer);
        std::snprintf(stallRecover, sizeof stallRecover, "%.1f/%.1f ms", s[1].ping, s[1].timer);
        std::snprintf(where, sizeof where, "%d/%d", mid, paused);
        std::printf("%-9s %6d %6d %6d %7d %9d %7d %12s %22s %22s\n", OpNames[op], n, o, z, t, ok, bad, where,
                    stallUnplug, stallRecover);
    }
    std::printf("%-9s %6zu %6d %6d %7d %9d %7d\n\n", "all", results.size(), once, never, twice, recovered, failed);

    std::printf("where the plug was pulled (min / median / max):\n");
    for (int op = 0; op < OpCount; ++op) {
        Spread fraction, answered;
        for (const auto& r : results)
            if (r.op == op) {
                fraction.values.push_back(100 * r.landedFraction);
                answered.values.push_back(r.answered);
            }
        const char* unit = op == Read ? "replies of " : op == Load ? "acknowledgements of " : "pages confirmed (of ";
        const int total = op == Read ? readFrames_ : op == Load ? chainFrames_ : host_->pageTotal;
        std::printf("  %-8s at %s of its span; %s %s%d%s\n", OpNames[op], fraction.text("%.0f%% / %.0f%% / %.0f%%").c_str(),
                    answered.text("%.0f / %.0f / %.0f").c_str(), unit, total,
                    op == Firmware ? ", reported in steps of 10%)" : "");
    }
    std::printf("\nexamples:\n  reported once:  %s\n  never reported: %s\n  reported twice: %s\n",
                exampleOnce.empty() ? "-" : exampleOnce.c_str(), exampleNever.empty() ? "-" : exampleNever.c_str(),
                exampleTwice.empty() ? "-" : exampleTwice.c_str());
    for (const auto& r : results)
        if (!r.recovered) {
            std::printf("  recovery failed (%s): %s\n", OpNames[r.op], r.recoveryProblem.c_str());
            break;
        }
    double longestPing = 0, longestTimer = 0;
    for (const auto& phase : watchdog_->byPhase)
        for (const auto& s : phase)
            longestPing = std::max(longestPing, s.ping), longestTimer = std::max(longestTimer, s.timer);
    int hung = 0;
    for (const auto& r : results)
        hung += std::max(r.stallPing, r.stallTimer) > StallLimitMs;
    std::printf("\nlongest event-loop stall outside pauses: %.1f ms (pings), %.1f ms (10 ms timer); "
                "rounds over %.0f ms: %d; pauses taken: %d\n",
                longestPing, longestTimer, StallLimitMs, hung, pause_.count);
    std::printf("total time: %.1f s\n", seconds);
}

int Bench::run(int rounds)
{
    const TimePoint started = Clock::now();
    if (!folder_.isValid())
        throw std::runtime_error("no temporary folder");
    QDir::setCurrent(folder_.path());
    if (!QFile::copy(QStringLiteral(KRT_DATA_DIR "/KRT-M_language.csv"), QStringLiteral("KRT-M_language.csv")))
        throw std::runtime_error("cannot copy the language file");
    ports_ = QDir(folder_.path()).filePath(QStringLiteral("ports")).toStdString();
    statePath_ = QDir(folder_.path()).filePath(QStringLiteral("sim.state")).toStdString();
    qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(ports_.string()));
    image_ = makeImage();
    if (qEnvironmentVariableIsSet("KRT_OVER_SER2NET")) {
        // The server opens the emulator's link anew for each connection, so
        // it finds each new emulator at the same path.
        std::filesystem::create_directories(ports_ / "sim");
        server_ = std::make_unique<krt::test::Ser2net>((ports_ / "sim" / ("COM" + std::to_string(Com))).string());
        std::filesystem::create_symlink(server_->address(), ports_ / ("COM" + std::to_string(Com)));
        std::printf("bench_unplug: through ser2net at %s\n", server_->address().c_str());
    }
    startSim();

    dialogs_ = std::make_unique<RecordingDialogs>(reports_);
    host_ = std::make_unique<WatchedHost>(reports_);
    krt::app::BootloaderLibrary library =
        krt::app::BootloaderLibrary::Load(QFileInfo(QString::fromUtf8(KRT_BOOTLOADER_LIBRARY)).absolutePath().toStdString());
    if (!library.loaded())
        throw std::runtime_error("bootloader library: " + library.error);
    library.openAVRootloader = [open = library.openAVRootloader, host = host_.get()](boot::IBootloaderHost* inner) {
        host->inner = inner;
        host->loader = open(host);
        return host->loader;
    };
    // OpenCOM tells its host why a port does not open: that line is counted too.
    library.openCom = [open = library.openCom, host = host_.get()](const char16_t* name, boot::IBootloaderHost*) {
        return open(name, host);
    };
    TForm1::Services services;
    services.dialogs = dialogs_.get();
    services.files = &files_;
    services.library = std::move(library);
    services.pause = &pause_;
    services.exitProcess = [] {};
    services.askPassword = [](const QString& preset) { return std::optional<QString>(preset); };
    window_ = std::make_unique<TForm1>(std::move(services));
    window_->show();
    if (!waitForLine(lastReadReply(), RecoveryPatienceMs))
        throw std::runtime_error("the window did not read the emulator at start");

    watchdog_ = std::make_unique<Watchdog>(pause_);
    watchdog_->context = [this] {
        const QStringList shown = lines();
        return shown.isEmpty() ? QString() : shown.last();
    };
    watchdog_->start();
    calibrate();
    std::printf("undisturbed: read %.0f ms, chain %.0f ms, transfer %.0f ms (starts %.0f ms after the click)\n",
                Ms(readSpan_), Ms(chainSpan_), Ms(transferSpan_), Ms(transferStart_));
    std::fflush(stdout);

    std::vector<RoundResult> results;
    for (int i = 0; i < rounds; ++i) {
        const Op op = static_cast<Op>(i % OpCount);
        RoundResult r;
        try {
            r = round(i, op);
        } catch (const std::exception& error) {
            r.op = op;
            r.reports = reports_;
            r.recoveryProblem = error.what();
            watchdog_->phase = {-1, false};
            if (!sim_)
                startSim();
        }
        results.push_back(r);
        if (verbose_ || r.reports.size() != 1 || !r.recovered || std::max(r.stallPing, r.stallTimer) > StallLimitMs) {
            std::printf("round %3d %-8s at %3.0f%% (%d%s%s): %zu report(s) %s; %s; stall %.1f/%.1f ms\n", i + 1,
                        OpNames[op], 100 * r.landedFraction, r.answered, r.midOperation ? "" : ", not mid-operation",
                        r.inPause ? ", in a pause" : "", r.reports.size(), Texts(r.reports).c_str(),
                        r.recovered ? "recovered" : ("NOT recovered: " + r.recoveryProblem).c_str(), r.stallPing,
                        r.stallTimer);
            if (!r.stallContext.empty())
                std::printf("  longest stall over %.0f ms ended %s\n", StallLimitMs / 2, r.stallContext.c_str());
            if (!r.log.empty())
                std::printf("---- log pane ----\n%s\n------------------\n", r.log.c_str());
        } else if ((i + 1) % 10 == 0) {
            std::printf("round %3d done\n", i + 1);
        }
        std::fflush(stdout);
    }
    watchdog_->stop();
    printSummary(results, std::chrono::duration<double>(Clock::now() - started).count());

    bool ok = true;
    for (const auto& r : results)
        ok = ok && r.reports.size() == 1 && r.recovered && std::max(r.stallPing, r.stallTimer) <= StallLimitMs;
    window_->SerialPort.SetOpen(false);
    window_.reset();
    stopSim();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 100;
    unsigned seed = std::random_device{}();
    int points = 30;
    int baud = 9600;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--points" && i + 1 < argc)
            points = std::clamp(std::stoi(argv[++i]), 1, 36);
        else if (arg == "--baud" && i + 1 < argc)
            baud = std::stoi(argv[++i]) == 4800 ? 4800 : 9600;
        else if (arg == "--verbose")
            verbose = true;
        else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0])))
            rounds = std::max(1, std::stoi(arg));
        else {
            std::fprintf(stderr, "usage: bench_unplug [ROUNDS] [--seed N] [--points N] [--baud 4800|9600] [--verbose]\n");
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("bench_unplug: %d rounds, seed %u\n", rounds, seed);
    std::fflush(stdout);
    try {
        Bench bench(baud, points, seed, verbose);
        return bench.run(rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_unplug: %s\n", error.what());
        return 1;
    }
}
