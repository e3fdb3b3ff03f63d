// Chaos at the window: the real main window (offscreen) with its real serial
// port against a real krt-sim that spoils its replies at random (noise bytes,
// replies split at a random byte, dropped replies, replies at the wrong rate),
// driven by random user actions: typing into an entry and leaving it or
// staying in it, picking list items, "Default", the host baud, "Read KRT",
// "Save" and "Load" of saved files through a scripted file dialog, and the
// calibration wizard opened at any moment and taken through its steps.
//
// A listening tap (bench_chaos_tap.h) sits on the line and hands every frame
// the tool writes to a model of what was asked for (bench_chaos_model.h).
// Invariants, each violation printed with the seed and the action's index:
//   - every frame is asked for by an action or is the next step of the
//     running chain, for the axis and item it names (the wizard opened for
//     axis 1 sends nothing for axis 2; a chained write carries what the window
//     shows);
//   - every chain ends complete or with a report: a chain that stops with no
//     reply timer running and no box shown is a silent stall;
//   - one report per fault: two no-reply boxes with no frame between them are one too many;
//   - text typed into an entry is not replaced while the entry has the focus;
//   - every saved file holds what the window shows, and loads back to it;
//   - every few actions the line is let go quiet, the faults are switched off
//     (krt-sim is started again on its state file, now and then with another
//     controller's state), the port is chosen again, and once that read is
//     done the window must show what krt-sim holds.
// The window's pauses (Services::pause) block for a scaled time.
//
// usage: bench_chaos [ACTIONS] [--seed N] [--settle-every N] [--pause-divisor N]
//                    [--noise P] [--split P] [--drop P] [--wrong-rate P] [--verbose]
#include "bench_chaos_model.h"
#include "bench_chaos_tap.h"
#include "bench_chaos_window.h"

#include "app/TForm1.h"
#include "calibration/TForm2.h"
#include "config/ConfigFile.h"
#include "config/WireEncoding.h"
#include "fixtures/SimProcess.h"
#include "sim/StateFile.h"
#include "widgets/NumEdit.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <string>

namespace {

using chaos::Bytes;
using chaos::Clock;
using krt::app::TForm1;
using namespace std::chrono_literals;

constexpr int Com = 1;
// A table step has no timer: a chain that has not moved for this long, with
// no timer running and the event loop turning, has stopped.
constexpr auto StallPatience = 400ms;
constexpr auto QuietLine = 100ms;

struct Options {
    int actions = 1000;
    unsigned seed = 1;
    int settleEvery = 100;
    int pauseDivisor = 40;
    int noise = 1, split = 2, drop = 1, wrongRate = 1;
    bool verbose = false;
};

struct Report {
    Clock::time_point at;
    std::string text;
};

class RecordingDialogs final : public krt::protocol::Dialogs {
public:
    std::vector<Report> reports;
    void ShowError(const std::string& text) override { reports.push_back({Clock::now(), text}); }
    void ShowInfo(const std::string& text) override { reports.push_back({Clock::now(), text}); }
    bool Confirm(const std::string& text) override {
        reports.push_back({Clock::now(), text});
        return false;
    }
};

struct ScriptedFiles final : krt::app::FileDialogs {
    QString answer;
    QString Ask(const krt::app::FileRequest&) override { return answer; }
};

// The window's pauses, shortened. They block as the real ones do: a pause that
// ran the event loop would let a reply send the next step of a chain in the
// middle of an action that closes the port right after its pause, which cuts
// that frame short - something the real window cannot do.
class ScaledPause final : public krt::protocol::Pauser {
public:
    explicit ScaledPause(int divisor) : divisor_(divisor) {}
    void Pause(int milliseconds) override
    {
        ++count;
        QThread::msleep(static_cast<unsigned long>(std::max(1, milliseconds / divisor_)));
    }
    int count = 0;

private:
    int divisor_;
};

Bytes ParameterBytes(int number, int mode, int value)
{
    const auto f = krt::config::EncodeField(value);
    return {0x51, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(mode),
            static_cast<std::uint8_t>(f.high), static_cast<std::uint8_t>(f.low), 0x0D};
}

Bytes ItemWriteBytes(int item, int value)
{
    const auto f = krt::config::EncodeField(value);
    return {0x59, static_cast<std::uint8_t>(item), 0x02, static_cast<std::uint8_t>(f.high),
            static_cast<std::uint8_t>(f.low), 0x00, 0x00, 0x0D};
}

Bytes CaptureBytes(int capture)
{
    return {0x56, static_cast<std::uint8_t>(capture), 0, 0, 0, 0, 0x0D};
}

const Bytes IdentifyBytes{0x49, 0x02, 0x0D};
const Bytes DefaultsBytes{0x49, 0x01, 0x0D};

struct Entry {
    krt::widgets::NumEdit* TForm1::*edit;
    int parameter;
    int min, max;
    const char* name;
};
const Entry Entries[] = {
    {&TForm1::NumEdit2, 4, 0, 5000, "delay"},        {&TForm1::NumEdit5, 7, -180, 180, "antenna offset"},
    {&TForm1::NumEdit7, 8, 0, 179, "end stop CW"},   {&TForm1::NumEdit6, 9, 0, 179, "end stop CCW"},
    {&TForm1::NumEdit9, 10, 0, 10, "tolerance"},
};

struct List {
    QComboBox* TForm1::*box;
    int parameter;
    const char* name;
};
const List Lists[] = {
    {&TForm1::ComboBox3, 0, "protocol"},  {&TForm1::ComboBox4, 2, "speed function"},
    {&TForm1::ComboBox5, 3, "low speed"}, {&TForm1::ComboBox7, 5, "high speed"},
    {&TForm1::ComboBox8, 6, "speed angle"},
};

enum Action { Idle, TypeLeave, TypeStay, Pick, Read, Defaults, HostBaud, Save, Load, Calibrate, ActionCount };
const char* const ActionNames[ActionCount] = {"idle",      "type and leave", "type and stay", "pick", "read KRT",
                                              "default",   "host baud",      "save",          "load", "calibration"};
const int ActionWeights[ActionCount] = {8, 16, 10, 16, 10, 3, 3, 5, 4, 5};

class Bench {
public:
    explicit Bench(Options o) : o_(o), random_(o.seed), pause_(o.pauseDivisor) {}
    int run();

private:
    // The line and the emulator.
    void startSim(bool faults, bool swap);
    void stopSim();
    void pump();
    void spin(std::chrono::milliseconds time) { spinUntil([] { return false; }, time); }
    bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    [[nodiscard]] bool quiet() const;
    void violation(const std::string& kind, const std::string& detail);
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // The actions.
    void act(Action a);
    bool possible(Action a) const;
    void permitFocusedEntry();
    void makeActive(QWidget* window = nullptr);
    void click(QWidget* widget);
    void clickBackingUp(QWidget* widget);
    void typeInto(krt::widgets::NumEdit* edit, int value);
    void typeEntry(bool leave);
    void pickItem();
    void stepTo(QComboBox* box, int index);
    void hostBaud();
    void save();
    void load();
    void calibrate();
    void settle(bool swap);
    void waitForRead(const char* what);

    Options o_;
    std::mt19937 random_;
    QTemporaryDir folder_;
    std::string simPorts_, statePath_;
    std::unique_ptr<krt::test::SimProcess> sim_;
    std::unique_ptr<chaos::LineTap> tap_;
    chaos::FrameSplitter splitter_;
    chaos::Expectations model_;
    RecordingDialogs dialogs_;
    ScriptedFiles files_;
    ScaledPause pause_;
    std::unique_ptr<TForm1> window_;
    std::unique_ptr<krt::calibration::TForm2> wizard_;

    int action_ = 0; // index of the action running, from 1
    Action current_ = Idle;
    int simStarts_ = 0;
    std::size_t reportsSeen_ = 0;
    std::size_t reportsToModel_ = 0;
    std::optional<Clock::time_point> lastReport_;
    std::optional<Clock::time_point> lastNoReplyBox_;
    Clock::time_point lastFrame_{};
    Clock::time_point spinningSince_{};
    bool spinning_ = false;
    // An entry typed into and not left yet, with the text typed.
    const Entry* pending_ = nullptr;
    QString pendingText_;
    std::vector<QString> savedFiles_;

    long frames_ = 0, noReplyBoxes_ = 0, settles_ = 0, counts_[ActionCount] = {};
    double seconds_[ActionCount] = {}, settleSeconds_ = 0;
    std::map<std::string, std::pair<int, std::string>> violations_; // kind: count, first where
    int violationCount_ = 0;
};

void Bench::violation(const std::string& kind, const std::string& detail)
{
    const std::string where =
        "seed " + std::to_string(o_.seed) + " action " + std::to_string(action_) + " (" + ActionNames[current_] + ")";
    std::printf("violation, %s: %s: %s\n", where.c_str(), kind.c_str(), detail.c_str());
    if (o_.verbose && window_) {
        const QStringList lines = window_->logPane().Lines();
        for (qsizetype i = std::max<qsizetype>(0, lines.size() - 12); i < lines.size(); ++i)
            std::printf("    | %s\n", lines[i].toStdString().c_str());
    }
    std::fflush(stdout);
    auto& entry = violations_[kind];
    if (entry.first++ == 0)
        entry.second = where;
    ++violationCount_;
}

void Bench::startSim(bool faults, bool swap)
{
    if (swap) {
        const auto state = chaos::RandomController(random_);
        if (const auto error = krt::sim::saveStateFile(statePath_, state, nullptr))
            throw std::runtime_error("cannot write the state file: " + *error);
    }
    std::vector<std::string> args{"--state", statePath_, "--points", "2"};
    if (faults) {
        const std::string seed = std::to_string((o_.seed * 7919u + static_cast<unsigned>(simStarts_)) % 2147483647u);
        args.insert(args.end(), {"--noise", std::to_string(o_.noise), "--split-random", std::to_string(o_.split),
                                 "--drop-random", std::to_string(o_.drop), "--wrong-rate",
                                 std::to_string(o_.wrongRate), "--seed", seed});
    }
    ++simStarts_;
    sim_ = std::make_unique<krt::test::SimProcess>(simPorts_, Com, args);
    tap_->connect(sim_->devicePath());
}

void Bench::stopSim()
{
    tap_->connect({});
    sim_.reset();
}

void Bench::pump()
{
    // The boxes first: a frame judged now may have gone out after one.
    for (; reportsToModel_ < dialogs_.reports.size(); ++reportsToModel_)
        model_.reported(dialogs_.reports[reportsToModel_].at);
    for (auto& sent : tap_->take()) {
        splitter_.feed(sent.bytes);
        while (auto piece = splitter_.next()) {
            lastFrame_ = sent.at;
            if (piece->junk) {
                // A letter's first bytes and no more: a frame the tool cut short.
                const bool cut = piece->bytes.size() < 8 && (piece->bytes[0] == 0x49 || piece->bytes[0] == 0x51 ||
                                                             piece->bytes[0] == 0x56 || piece->bytes[0] == 0x59);
                violation(cut ? "frame cut short on the line" : "bytes that are no frame", chaos::Hex(piece->bytes));
                continue;
            }
            ++frames_;
            if (auto v = model_.judge(piece->bytes, sent.at))
                violation(v->kind, v->detail);
        }
    }
    const auto& reports = dialogs_.reports;
    const std::string noReply = window_->texts().Text(40) + std::to_string(Com) + ": !";
    for (; reportsSeen_ < reports.size(); ++reportsSeen_) {
        const Report& r = reports[reportsSeen_];
        lastReport_ = r.at;
        if (r.text != noReply)
            continue;
        ++noReplyBoxes_;
        if (lastNoReplyBox_ && lastFrame_ < *lastNoReplyBox_)
            violation("two reports for one fault", "\"" + r.text + "\" twice with no frame sent between");
        lastNoReplyBox_ = r.at;
    }
    if (const auto* edit = pending_ ? (*window_).*pending_->edit : nullptr;
        edit && edit->hasFocus() && edit->text() != pendingText_) {
        violation("typed text replaced while the entry has the focus",
                  std::string(pending_->name) + ": typed \"" + pendingText_.toStdString() + "\", now \"" +
                      edit->text().toStdString() + "\"");
        pendingText_ = edit->text();
    }
    // Only while the event loop has been turning for a while: a reply waiting
    // for it is no stall.
    const auto now = Clock::now();
    if (spinning_ && now - spinningSince_ > 50ms && !window_->Timer1.Running() && !window_->Timer2.Running())
        if (auto v = model_.stalled(now, lastReport_, StallPatience))
            violation(v->kind, v->detail);
}

bool Bench::spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const bool outer = !spinning_;
    if (outer) {
        spinning_ = true;
        spinningSince_ = Clock::now();
    }
    bool reached = false;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        pump();
        if ((reached = done()) || Clock::now() >= deadline)
            break;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
    }
    if (outer)
        spinning_ = false;
    return reached;
}

bool Bench::quiet() const
{
    return !window_->Timer1.Running() && !window_->Timer2.Running() && Clock::now() - lastFrame_ > QuietLine;
}

// A click as a hand makes it: the button is held for a moment, so what the
// press set off (an entry left, its write) is on the line before the release acts.
// A click into a window that is not the active one activates it first, as a
// window manager does: only then does the press take the focus from an entry,
// which leaves it and sends.
void Bench::click(QWidget* widget)
{
    makeActive(widget->window());
    const QPoint at = widget->rect().center();
    QTest::mousePress(widget, Qt::LeftButton, {}, at);
    spin(std::chrono::milliseconds(pick(5, 25)));
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

// "Default", "Load" and the calibration: without a whole read at hand the
// window reads the controller for its backup first, or waits for the read that
// runs. Which one is decided on the release, after the press has left an entry
// (whose write makes a running read no longer one to wait for).
void Bench::clickBackingUp(QWidget* widget)
{
    makeActive(widget->window());
    const QPoint at = widget->rect().center();
    QTest::mousePress(widget, Qt::LeftButton, {}, at);
    spin(std::chrono::milliseconds(pick(5, 25)));
    const krt::protocol::Link& link = window_->link();
    if (!link.ReadComplete && link.Identified && window_->SerialPort.Open()) {
        if (link.ReadRunning())
            model_.backupFromRunningRead();
        else
            model_.permitBackupRead();
    }
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

void Bench::makeActive(QWidget* window)
{
    if (!window)
        window = window_.get();
    if (window->isActiveWindow())
        return;
    window->activateWindow();
    (void)QTest::qWaitForWindowActive(window, 1000);
}

// An entry sends its value when the focus leaves it after the user changed it;
// passing through it with Tab, or leaving it as it was shown, sends nothing.
// What the entry typed into and still holding the focus sends when the next
// action takes the focus is asked for.
void Bench::permitFocusedEntry()
{
    if (const Entry* e = std::exchange(pending_, nullptr)) {
        auto* edit = (*window_).*e->edit;
        if (!edit->hasFocus())
            return;
        try {
            const int value = std::clamp(edit->IntegerValue(), e->min, e->max);
            model_.permit(ParameterBytes(e->parameter, 2, value));
            model_.userSet(e->parameter, value);
        } catch (const std::exception&) {
            // Text that is no number: the entry keeps the focus and sends nothing.
        }
    }
}

bool Bench::possible(Action a) const
{
    switch (a) {
    case TypeLeave:
    case TypeStay: return window_->GroupBox4->isVisible();
    case Pick:
    case HostBaud: return window_->GroupBox5->isVisible() && window_->GroupBox7->isVisible();
    case Load: return !savedFiles_.empty();
    default: return true;
    }
}

void Bench::act(Action a)
{
    current_ = a;
    ++counts_[a];
    if (a != Idle)
        permitFocusedEntry();
    switch (a) {
    case Idle: spin(std::chrono::milliseconds(pick(0, 100))); break;
    case TypeLeave: typeEntry(true); break;
    case TypeStay: typeEntry(false); break;
    case Pick: pickItem(); break;
    case Read:
        model_.permitRead();
        click(window_->Button2);
        break;
    case Defaults:
        model_.permit(ParameterBytes(1, 3, 9600));
        model_.permit(DefaultsBytes);
        clickBackingUp(window_->Button3);
        break;
    case HostBaud: hostBaud(); break;
    case Save: save(); break;
    case Load: load(); break;
    case Calibrate: calibrate(); break;
    default: break;
    }
}

void Bench::typeInto(krt::widgets::NumEdit* edit, int value)
{
    click(edit);
    // The entry selects its text when it gains the focus; typing replaces it.
    QTest::keyClicks(edit, QString::number(std::abs(value)));
    if (value < 0)
        QTest::keyClick(edit, Qt::Key_Minus); // the minus key turns the sign
}

void Bench::typeEntry(bool leave)
{
    const Entry& e = Entries[pick(0, static_cast<int>(std::size(Entries)) - 1)];
    auto* edit = (*window_).*e.edit;
    makeActive();
    if (edit->hasFocus()) {
        QTest::keyClick(edit, Qt::Key_Tab); // a click into the focused entry would only move the caret
        permitFocusedEntry();                // Tab may have entered the next entry
    }
    // Now and then outside the range when left at once: the entry pulls it back and keeps the focus.
    const int span = e.max - e.min;
    const int value = leave && pick(0, 4) == 0 ? pick(e.min - span / 4, e.max + span / 4) : pick(e.min, e.max);
    typeInto(edit, value == 0 && e.min < 0 ? 1 : value);
    if (!leave) {
        pending_ = &e;
        pendingText_ = edit->text();
        spin(std::chrono::milliseconds(pick(0, 100)));
        return;
    }
    const int sent = std::clamp(edit->IntegerValue(), e.min, e.max);
    model_.permit(ParameterBytes(e.parameter, 2, sent));
    model_.userSet(e.parameter, sent);
    QTest::keyClick(edit, Qt::Key_Tab);
    if (edit->hasFocus()) // pulled back to the bound: leave again to send it
        QTest::keyClick(edit, Qt::Key_Tab);
}

void Bench::pickItem()
{
    std::vector<const List*> shown;
    for (const List& l : Lists)
        if (((*window_).*l.box)->isVisible())
            shown.push_back(&l);
    if (shown.empty())
        return;
    const List& l = *shown[static_cast<std::size_t>(pick(0, static_cast<int>(shown.size()) - 1))];
    QComboBox* box = (*window_).*l.box;
    const int index = pick(0, box->count() - 1);
    // Keys reach only the active window: the calibration window may have it.
    makeActive();
    box->setFocus(Qt::TabFocusReason);
    if (index == box->currentIndex())
        return; // no change, nothing sent
    model_.permit(ParameterBytes(l.parameter, l.parameter == 0 ? 1 : 2, index));
    if (l.parameter != 0)
        model_.userSet(l.parameter, index);
    stepTo(box, index);
}

// Arrows through the closed list to `index`, each step only showing an item,
// and commits the last one with Enter or by leaving the list.
void Bench::stepTo(QComboBox* box, int index)
{
    while (box->currentIndex() != index) {
        const int before = box->currentIndex();
        QTest::keyClick(box, index > before ? Qt::Key_Down : Qt::Key_Up);
        if (box->currentIndex() == before)
            break;
    }
    QTest::keyClick(box, pick(0, 1) == 0 ? Qt::Key_Return : Qt::Key_Tab);
}

void Bench::hostBaud()
{
    QComboBox* box = window_->ComboBox6;
    const int index = box->currentIndex() == 0 ? 1 : box->currentIndex() == 1 ? 0 : pick(0, 1);
    makeActive();
    box->setFocus(Qt::TabFocusReason);
    model_.permit(ParameterBytes(1, 3, index == 0 ? 4800 : 9600));
    model_.permit(IdentifyBytes); // at 4800
    model_.permit(IdentifyBytes); // and again at 9600 when no answer comes
    stepTo(box, index);
}

void Bench::save()
{
    const QString path = QDir(folder_.path()).filePath(QStringLiteral("saved-%1.krt").arg(savedFiles_.size() % 8));
    QFile::remove(path);
    files_.answer = path;
    const std::size_t before = dialogs_.reports.size();
    click(window_->Button5);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        violation("save failed",
                  dialogs_.reports.size() > before ? dialogs_.reports.back().text : std::string("no file, no report"));
        return;
    }
    const QByteArray text = file.readAll();
    const auto lines = krt::config::SplitFileLines(std::string_view(text.constData(), text.size()), 100);
    const auto differences = chaos::FileDifferences(lines, chaos::ShownAsFileLines(*window_));
    if (!differences.empty()) {
        const QWidget* focus = window_->focusWidget();
        violation("saved file differs from the window",
                  differences.front() + " (" + std::to_string(differences.size()) + " lines; focus " +
                      (focus ? focus->objectName().toStdString() : std::string("none")) +
                      (window_->isActiveWindow() ? "" : ", window not active") + ")");
    }
    if (std::find(savedFiles_.begin(), savedFiles_.end(), path) == savedFiles_.end())
        savedFiles_.push_back(path);
}

void Bench::load()
{
    const QString path = savedFiles_[static_cast<std::size_t>(pick(0, static_cast<int>(savedFiles_.size()) - 1))];
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    const std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    spin(5ms); // what was sent before the load is judged before its values apply
    std::string refused; // why the file's reader refuses it
    try {
        (void)krt::config::ReadConfigFile(text, window_->link().Config);
    } catch (const std::exception& error) {
        refused = error.what();
    }
    files_.answer = path;
    const std::size_t before = dialogs_.reports.size();
    clickBackingUp(window_->Button6);
    // What the file leaves open keeps the controller's value as the backup's
    // read found it: the values the load writes are known only now. Its frames
    // are judged after this, on the next turn of the event loop; that the
    // window then shows the file is checked below.
    std::optional<krt::config::DeviceConfig> loaded;
    if (refused.empty()) {
        loaded = krt::config::ReadConfigFile(text, window_->link().Config);
        model_.permitLoad(*loaded, loaded->HostBaud == 0 ? 4800 : 9600);
    }
    const std::string noReply = window_->texts().Text(40) + std::to_string(Com) + ": !";
    for (std::size_t i = before; i < dialogs_.reports.size(); ++i)
        if (dialogs_.reports[i].text != noReply) {
            std::string why = dialogs_.reports[i].text;
            std::replace(why.begin(), why.end(), '\n', ' ');
            violation("saved file does not load back", why);
            return;
        }
    if (!refused.empty()) {
        std::replace(refused.begin(), refused.end(), '\n', ' ');
        violation("a file the reader refuses was loaded without a word", refused);
        return;
    }
    auto lines = krt::config::SplitFileLines(text, 100);
    // A list choice the list does not offer (saved without a selection, or
    // the controller's own value) leaves the choice open: the load keeps what
    // the controller holds, as the backup's read found it, and the list shows
    // no selection where that is not one of its items either.
    struct ListLine {
        std::size_t line;
        int value;
        int items;
    };
    const ListLine lists[] = {{1, loaded->HostBaud, 2},       {2, loaded->Protocol, 3},
                              {10, loaded->SpeedFunction, 3}, {11, loaded->LowSpeed, 4},
                              {12, loaded->HighSpeed, 4},     {13, loaded->SpeedAngle, 4}};
    for (const ListLine& l : lists)
        if (l.line < lines.size())
            lines[l.line] = std::to_string(l.value >= 0 && l.value < l.items ? l.value : -1);
    const auto differences = chaos::FileDifferences(lines, chaos::ShownAsFileLines(*window_));
    if (!differences.empty())
        violation("load did not show the file's values", differences.front());
}

void Bench::calibrate()
{
    model_.permit(ItemWriteBytes(0, 0)); // the rotator type, on every activation
    clickBackingUp(window_->Button8);
    if (!QTest::qWaitForWindowActive(wizard_.get(), 2000)) {
        violation("calibration window did not open", "");
        return;
    }
    spin(std::chrono::milliseconds(pick(0, 100)));
    if (pick(0, 5) == 0) {
        click(wizard_->Button1); // "Exit" at step 2
        makeActive();
        return;
    }
    const int maximum = pick(0, 359);
    typeInto(wizard_->NumEdit1, maximum);
    model_.permit(CaptureBytes(1));
    model_.permit(ItemWriteBytes(5, maximum));
    click(wizard_->Button2);
    spin(std::chrono::milliseconds(pick(0, 100)));
    if (pick(0, 5) == 0) {
        click(wizard_->Button1); // "Exit" at step 3
        makeActive();
        return;
    }
    const int minimum = pick(0, 359);
    typeInto(wizard_->NumEdit2, minimum);
    model_.permit(CaptureBytes(0));
    model_.permit(ItemWriteBytes(4, minimum));
    model_.permit(ItemWriteBytes(6, 0));
    if (const auto corrected = krt::calibration::CorrectedMaximum(maximum, minimum))
        model_.permit(ItemWriteBytes(5, *corrected));
    model_.permitRead();
    click(wizard_->Button3);
    makeActive();
}

// Until the read that was started has ended (its last step answered), or a report.
void Bench::waitForRead(const char* what)
{
    const std::size_t before = dialogs_.reports.size();
    const int reads = model_.readsCompleted();
    const bool read = spinUntil([&] { return model_.readsCompleted() > reads && quiet(); }, 15s);
    if (!read || dialogs_.reports.size() != before) {
        std::string why = dialogs_.reports.size() != before ? dialogs_.reports.back().text : "nothing shown";
        std::replace(why.begin(), why.end(), '\n', ' ');
        violation("read without faults did not complete", std::string(what) + "; report: " + why);
    }
}

void Bench::settle(bool swap)
{
    ++settles_;
    current_ = Idle;
    permitFocusedEntry();
    if (QApplication::focusWidget())
        QApplication::focusWidget()->clearFocus(); // leaves an entry, sending what was typed into it
    (void)spinUntil([&] { return quiet(); }, 5s);
    spin(StallPatience + 100ms); // a chain that stopped shows now
    stopSim();
    startSim(false, swap);
    window_->Button14Click(); // the log pane starts empty again
    model_.forgetPermits();
    model_.permit(IdentifyBytes);
    model_.permit(IdentifyBytes);
    window_->ComboBox1Change(); // the port chosen again: identify, then the read
    waitForRead(swap ? "another controller" : "after quiet");
    const auto state = krt::sim::loadStateFile(statePath_).state;
    if (!state) {
        violation("krt-sim's state file is unreadable", statePath_);
    } else {
        const auto differences = chaos::SimDifferences(*window_, *state);
        if (!differences.empty())
            violation("window differs from krt-sim after a quiet read",
                      differences.front() + " (" + std::to_string(differences.size()) + " values)");
    }
    stopSim();
    startSim(true, false);
    model_.forgetPermits();
}

int Bench::run()
{
    const auto started = Clock::now();
    if (!folder_.isValid())
        throw std::runtime_error("no temporary folder");
    QDir::setCurrent(folder_.path());
    if (!QFile::copy(QStringLiteral(KRT_DATA_DIR "/KRT-M_language.csv"), QStringLiteral("KRT-M_language.csv")))
        throw std::runtime_error("cannot copy the language file");
    const QDir dir(folder_.path());
    simPorts_ = dir.filePath(QStringLiteral("simports")).toStdString();
    statePath_ = dir.filePath(QStringLiteral("sim.state")).toStdString();
    const std::string ports = dir.filePath(QStringLiteral("ports")).toStdString();
    qputenv("KRT_PORTS_DIR", QByteArray::fromStdString(ports));
    tap_ = std::make_unique<chaos::LineTap>(std::filesystem::path(ports) / ("COM" + std::to_string(Com)));
    startSim(false, false);

    TForm1::Services services;
    services.dialogs = &dialogs_;
    services.files = &files_;
    services.pause = &pause_;
    services.exitProcess = [] {};
    model_.permit(IdentifyBytes);
    model_.permit(IdentifyBytes);
    window_ = std::make_unique<TForm1>(std::move(services));
    wizard_ = krt::app::MakeCalibrationWindow(*window_);
    window_->show();
    makeActive();
    waitForRead("at start");
    stopSim();
    startSim(true, false);
    model_.forgetPermits();

    int total = 0;
    for (const int w : ActionWeights)
        total += w;
    for (action_ = 1; action_ <= o_.actions; ++action_) {
        Action a = Idle;
        do {
            int r = pick(0, total - 1);
            a = Idle;
            while (r >= ActionWeights[a])
                r -= ActionWeights[a], a = static_cast<Action>(a + 1);
        } while (!possible(a));
        const auto begin = Clock::now();
        act(a);
        spin(std::chrono::milliseconds(pick(0, 20)));
        seconds_[a] += std::chrono::duration<double>(Clock::now() - begin).count();
        if (action_ % o_.settleEvery == 0 || action_ == o_.actions) {
            const auto begin = Clock::now();
            settle(pick(0, 3) == 0);
            settleSeconds_ += std::chrono::duration<double>(Clock::now() - begin).count();
            if (o_.verbose || action_ % 1000 == 0)
                std::printf("actions %d, violations %d, %.0f s\n", action_, violationCount_,
                            std::chrono::duration<double>(Clock::now() - started).count());
            std::fflush(stdout);
        }
    }
    action_ = o_.actions;

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("\nbench_chaos: seed %u; krt-sim faults: noise %d %%, split %d %%, dropped %d %%, wrong rate %d %%; "
                "pauses divided by %d\n",
                o_.seed, o_.noise, o_.split, o_.drop, o_.wrongRate, o_.pauseDivisor);
    std::printf("actions (count, seconds):");
    for (int a = 0; a < ActionCount; ++a)
        std::printf(" %s %ld %.1f%s", ActionNames[a], counts_[a], seconds_[a], a + 1 < ActionCount ? "," : "\n");
    std::printf("quiet reads %ld, %.1f s\n", settles_, settleSeconds_);
    std::printf("frames %ld, no-reply reports %ld, reads completed %d, pauses %d, time %.1f s\n", frames_,
                noReplyBoxes_, model_.readsCompleted(), pause_.count, seconds);
    for (const auto& [kind, entry] : violations_)
        std::printf("  %5d  %s (first: %s)\n", entry.first, kind.c_str(), entry.second.c_str());
    std::printf("actions %d, violations %d\n", o_.actions, violationCount_);
    std::fflush(stdout);

    window_->SerialPort.SetOpen(false);
    wizard_.reset();
    window_.reset();
    stopSim();
    tap_.reset();
    return violationCount_ == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    const auto number = [&](int& i) { return i + 1 < argc ? std::stoi(argv[++i]) : -1; };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc)
            o.seed = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--settle-every")
            o.settleEvery = std::max(1, number(i));
        else if (arg == "--pause-divisor")
            o.pauseDivisor = std::max(1, number(i));
        else if (arg == "--noise")
            o.noise = std::clamp(number(i), 0, 100);
        else if (arg == "--split")
            o.split = std::clamp(number(i), 0, 100);
        else if (arg == "--drop")
            o.drop = std::clamp(number(i), 0, 100);
        else if (arg == "--wrong-rate")
            o.wrongRate = std::clamp(number(i), 0, 100);
        else if (arg == "--verbose")
            o.verbose = true;
        else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0])))
            o.actions = std::max(1, std::stoi(arg));
        else {
            std::fprintf(stderr, "usage: bench_chaos [ACTIONS] [--seed N] [--settle-every N] [--pause-divisor N]\n"
                                 "                   [--noise P] [--split P] [--drop P] [--wrong-rate P] [--verbose]\n");
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("bench_chaos: %d actions, seed %u\n", o.actions, o.seed);
    std::fflush(stdout);
    try {
        Bench bench(o);
        return bench.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_chaos: %s\n", error.what());
        return 1;
    }
}
