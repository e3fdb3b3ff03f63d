/*
 * Drives the real main and calibration windows through QTest clicks and keystrokes while keeping a
 * model of what they must send and show. The constructor switches into a temporary folder that
 * holds a settings file and the language table, builds the window with fake dialogs, clock, file
 * answers and pauses, parks both timers and wraps the port's data and open handlers. Each perform
 * starts a step with no expected frames, lets the chosen user, line or timer action add the frames
 * it expects and update picture_ and the flags, then hands the step to endStep. The timers are
 * fired by hand, and settle ends a sequence by comparing every shown value with the controller's
 * state.
 */
#include "WindowRig.h"

#include "config/StrToInt.h"
#include "widgets/NumEdit.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace krt::stateful {

namespace {

using app::TForm1;

// A numeric entry in the main window: a pointer to the TForm1 member, the controller parameter
// that the entry writes, and the inclusive range that type() wraps values into.
struct EntrySpec {
    widgets::NumEdit* TForm1::*edit;
    int parameter;
    int min;
    int max;
};
// Indexed 0..4, the same range as Type's a, which type() also wraps.
constexpr EntrySpec Entries[] = {
    {&TForm1::NumEdit2, 4, 0, 5000}, {&TForm1::NumEdit5, 7, -180, 180},
    {&TForm1::NumEdit7, 8, 0, 179},  {&TForm1::NumEdit6, 9, 0, 179},
    {&TForm1::NumEdit9, 10, 0, 10},
};

// A closed list: its TForm1 member, the controller parameter it writes, and how many items it has,
// which bounds the item pick() chooses.
struct ListSpec {
    QComboBox* TForm1::*list;
    int parameter;
    int items;
};
constexpr ListSpec Lists[] = {
    {&TForm1::ComboBox3, 0, 3}, {&TForm1::ComboBox4, 2, 3}, {&TForm1::ComboBox5, 3, 4},
    {&TForm1::ComboBox7, 5, 4}, {&TForm1::ComboBox8, 6, 4},
};

// Maps the host-baud index that picture_.HostBaud holds to the rate carried in a parameter 1
// write: 0 is 4800 and 1 is 9600.
constexpr int Rates[] = {4800, 9600};
// The timers never go off by themselves during a sequence.
constexpr int NeverMs = 24 * 3600 * 1000;

// A user's choice in a closed list: arrow steps to the item, which only show
// it, then Enter, which commits it.
void ChooseWithKeys(QComboBox* box, int item) {
    while (box->currentIndex() != item) {
        const int before = box->currentIndex();
        QTest::keyClick(box, item > before ? Qt::Key_Down : Qt::Key_Up);
        // The arrow key did not move the index, so the box is at its top or bottom; stopping here
        // keeps the loop from spinning.
        if (box->currentIndex() == before)
            break;
    }
    QTest::keyClick(box, Qt::Key_Return);
}

// Maps any integer into min..max inclusive, staying positive for negative inputs. Wrap(-1, 0, 4)
// gives (-1 % 5 + 5) % 5 = 4, and Wrap(200, -180, 180) gives -180 + 380 % 361 = -161.
int Wrap(int value, int min, int max) {
    return min + ((value - min) % (max - min + 1) + (max - min + 1)) % (max - min + 1);
}

// An index that the box cannot show counts as -1, so any pick differs from it and gets written:
// with 2 items, a HostBaud of 2 gives -1.
int Shown(int index, int items) {
    return index >= 0 && index < items ? index : -1;
}

// The keys that type `value` into a numeric entry: the minus key toggles the sign.
QString Keys(int value) {
    // For -45 this gives "45-": the digits first, then the sign key.
    return QString::number(std::abs(value)) + (value < 0 ? QStringLiteral("-") : QString());
}

// Only the host rate and point count are seeded; every other controller option keeps its default.
sim::ControllerOptions ControllerFor(const RigOptions& options) {
    sim::ControllerOptions o;
    o.seed.hostBaud = options.hostBaud;
    o.seed.pointCount = options.pointCount;
    return o;
}

} // namespace

// The current folder is switched to the temporary one before the files are written and before the
// window is built, so that relative paths resolve there; the destructor restores the previous
// folder.
WindowRig::WindowRig(RigOptions options) : controller_(ControllerFor(options)) {
    previousFolder_ = QDir::currentPath();
    QDir::setCurrent(folder_.path());
    pty_ = std::make_unique<krt::test::PtyPair>(1);
    QFile settings(folder_.filePath(QStringLiteral("KRT-M.ini")));
    if (settings.open(QIODevice::WriteOnly))
        settings.write("1\r\nEN\r\n60\r\n70\r\n");
    // A failed open is not reported; the window then starts without the settings file.
    settings.close();
    QFile::copy(QStringLiteral(KRT_DATA_DIR "/KRT-M_language.csv"),
                folder_.filePath(QStringLiteral("KRT-M_language.csv")));

    TForm1::Services services;
    services.dialogs = &dialogs_;
    // A fixed clock keeps every replay's timestamps identical, and exitProcess does nothing so
    // that a request to quit cannot end the test process.
    services.clock = [] { return QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)); };
    services.exitProcess = [] {};
    services.files = &files_;
    services.library = app::BootloaderLibrary{};
    services.pause = &pause_;
    window_ = std::make_unique<TForm1>(std::move(services));
    wizard_ = app::MakeCalibrationWindow(*window_);
    // A day's interval keeps both timers from firing during a sequence; replyTick and identifyTick
    // fire them through invokeMethod instead.
    window_->Timer1.Qt().setInterval(NeverMs);
    window_->Timer2.Qt().setInterval(NeverMs);

    // The events of the port: each controller action is one event with every
    // byte it put on the line, and every opening of the port is noted.
    auto handler = window_->SerialPort.OnTriggerAvail;
    window_->SerialPort.OnTriggerAvail = [this, handler](serial::SerialPort& port,
                                                         std::uint16_t count) {
        // Every event reporting fewer bytes than gateCount_ is swallowed. After one event passes,
        // gateCount_ goes back to 1 << 20, so no further event reaches the window's handler until
        // the gate is lowered again; gatePassed_ tells that the event got through.
        if (count < gateCount_)
            return;
        gatePassed_ = true;
        gateCount_ = 1 << 20;
        handler(port, count);
    };
    auto opened = window_->SerialPort.OnPortOpen;
    // The window's own open handler runs first, then portOpened records the opening for the model.
    window_->SerialPort.OnPortOpen = [this, opened](serial::SerialPort& port) {
        if (opened)
            opened(port);
        portOpened();
    };

    window_->show();
    window_->activateWindow();
    // Fails instead of carrying on, because the clicks and keys below need an active window.
    if (!QTest::qWaitForWindowActive(window_.get(), 5000))
        fail("harness: the main window never became active");
    // The model starts from what the window's link holds after start-up, and the error dialogs
    // already shown are taken as expected, so later checks count only new ones.
    picture_ = window_->link().Config;
    expectedErrors_ = static_cast<int>(dialogs_.errors.size());
    // At start-up only the identify frame is expected, and a lost answer to it must be reported.
    expected_ = {{IdentifyBytes(), true}};
    endStep("start-up");
}

WindowRig::~WindowRig() {
    // The calibration window, made from the main one, is destroyed before it, and the folder is
    // restored only once both are gone.
    wizard_.reset();
    window_.reset();
    QDir::setCurrent(previousFolder_);
}

void WindowRig::perform(const Action& x) {
    // Once an invariant is broken every later action is skipped, so the first violation is the one
    // reported.
    if (!violation_.empty())
        return;
    // The frames expected and sent are kept per step, since endStep compares only what this one
    // action caused.
    expected_.clear();
    sent_.clear();
    switch (x.kind) {
    case Kind::Type:
        type(x.a, x.b, x.c != 0);
        break;
    case Kind::Leave:
        leaveEntry();
        break;
    case Kind::Pick:
        pick(x.a, x.b);
        break;
    case Kind::HostBaud:
        hostBaud(x.a);
        break;
    case Kind::Default:
        if (mainUsable()) {
            clickMain(window_->Button3,
                      {{ParameterBytes(1, 3, 9600), false}, {DefaultsBytes(), true}}, true);
            picture_.HostBaud = 1;
            groupsVisible_ = false;
            readComplete_ = false;
            readAlone_ = false;
        }
        break;
    case Kind::Read:
        if (mainUsable()) {
            // A read sends a single step frame that is watched and asked again when its answer is
            // lost; it starts a read that nothing else has interrupted yet.
            clickMain(window_->Button2, {{ParameterBytes(0, 0, 0), true, true}});
            readComplete_ = false;
            readAlone_ = true;
        }
        break;
    case Kind::Save:
        save();
        break;
    case Kind::Load:
        load(x.a);
        break;
    case Kind::Calibrate:
        calibrate();
        break;
    case Kind::Maximum:
        confirmMaximum(x.a);
        break;
    case Kind::Minimum:
        confirmMinimum(x.a);
        break;
    case Kind::CloseWizard:
        closeWizard();
        break;
    case Kind::Serve:
        serve(x.a);
        break;
    case Kind::Split:
        split(x.a);
        break;
    case Kind::Junk:
        junk(x.a);
        break;
    case Kind::Together:
        together();
        break;
    case Kind::Drop:
        drop();
        break;
    case Kind::ReplyTick:
        replyTick();
        break;
    case Kind::IdentifyTick:
        identifyTick();
        break;
    }
    endStep(Describe(x));
}

bool WindowRig::mainUsable() const {
    return mainVisible_ && wizardStep_ == 0;
}

// ---- the user -------------------------------------------------------------

void WindowRig::type(int entry, int value, bool leave) {
    // Entries can only be typed into while the main window is usable and its groups are visible;
    // otherwise the action changes nothing.
    if (!mainUsable() || !groupsVisible_)
        return;
    entry = Wrap(entry, 0, 4);
    const EntrySpec& spec = Entries[entry];
    value = Wrap(value, spec.min, spec.max);
    widgets::NumEdit* edit = (*window_).*spec.edit;
    // Typing again into the focused entry selects its text instead of clicking, so no leave and no
    // write happen in between.
    if (focusedEntry_ == entry) {
        edit->selectAll();
    } else {
        if (focusedEntry_ >= 0)
            expectLeave(); // the click into this entry leaves the other one
        QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
        edit->selectAll();
    }
    // A harness failure stops the step, because the model would otherwise assume a value the entry
    // never received.
    if (!edit->hasFocus()) {
        fail("harness: the entry did not take the focus");
        return;
    }
    QTest::keyClicks(edit, Keys(value));
    if (edit->IntegerValue() != value) {
        fail("harness: typing " + Keys(value).toStdString() + " gave " +
             edit->text().toStdString());
        return;
    }
    focusedEntry_ = entry;
    typedValue_ = value;
    // typed_ is kept only when the value differs from the one the controller gave, so expectLeave
    // writes nothing for a retyped value; for example, typing 30 into an entry that shows 30
    // writes nothing.
    if (value != EntryValue(picture_, spec.parameter))
        typed_ = edit->text();
    else
        typed_.reset(); // the text it showed: the entry goes on showing the controller's value
    if (leave)
        leaveEntry();
}

// Models the entry losing focus. Only a changed value updates picture_ and expects a parameter
// write, which is not a step and so ends readAlone_; the focus and the typed text are forgotten in
// either case.
void WindowRig::expectLeave() {
    const EntrySpec& spec = Entries[focusedEntry_];
    // Only a value the user changed is written; passing through writes nothing.
    if (typed_) {
        int& value = EntryValue(picture_, spec.parameter);
        value = typedValue_;
        userFrame({ParameterBytes(spec.parameter, 2, value), false});
    }
    focusedEntry_ = -1;
    typed_.reset();
}

void WindowRig::leaveEntry() {
    if (focusedEntry_ < 0)
        return;
    expectLeave();
    // The focus moves to the read button without a click, so leaving the entry starts no read.
    window_->Button2->setFocus(Qt::MouseFocusReason);
}

void WindowRig::pick(int list, int item) {
    if (!mainUsable() || !groupsVisible_)
        return;
    const ListSpec& spec = Lists[Wrap(list, 0, 4)];
    item = Wrap(item, 0, spec.items - 1);
    const int speed = picture_.SpeedFunction;
    // Parameters 3 and 5 are only shown with speed function 1, and parameter 6 only with 1 or 2; a
    // hidden list cannot be picked, so nothing is expected from it.
    if ((spec.parameter == 3 || spec.parameter == 5) && speed != 1)
        return; // hidden
    if (spec.parameter == 6 && speed != 1 && speed != 2)
        return;
    QComboBox* box = (*window_).*spec.list;
    // Focusing the box takes the focus away from an entry, so a pending entry write is expected
    // first.
    if (focusedEntry_ >= 0)
        expectLeave();
    box->setFocus(Qt::MouseFocusReason);
    int& value = ListValue(picture_, spec.parameter);
    // A write is expected only when the pick changes what the box shows. Writes of parameters 0
    // and 2 are watched, and picking parameter 2 makes the speed-dependent lists' visibility
    // known.
    if (Shown(value, spec.items) != item) {
        const bool timed = spec.parameter == 0 || spec.parameter == 2;
        userFrame({ParameterBytes(spec.parameter, spec.parameter == 0 ? 1 : 2, item), timed});
        value = item;
        speedVisibilityKnown_ = speedVisibilityKnown_ || spec.parameter == 2;
    }
    ChooseWithKeys(box, item);
}

void WindowRig::hostBaud(int index) {
    if (!mainUsable() || !groupsVisible_)
        return;
    index = Wrap(index, 0, 1);
    if (focusedEntry_ >= 0)
        expectLeave();
    window_->ComboBox6->setFocus(Qt::MouseFocusReason);
    // A new rate expects its write and then a fresh identify; until that identify is answered, the
    // groups stay hidden and no read is held.
    if (Shown(picture_.HostBaud, 2) != index) {
        userFrame({ParameterBytes(1, 3, Rates[index]), false});
        expected_.push_back({IdentifyBytes(), true});
        picture_.HostBaud = index;
        groupsVisible_ = false;
        identified_ = false;
        readComplete_ = false;
    }
    ChooseWithKeys(window_->ComboBox6, index);
}

void WindowRig::userFrame(const Expected& frame) {
    expected_.push_back(frame);
    // Any user frame that is not a step can come in the middle of a running read, so that read can
    // no longer be taken to show the controller.
    if (!frame.step)
        readAlone_ = false; // a running read may have passed what this changes
}

bool WindowRig::readRunning() const {
    // True only while readAlone_ holds and an awaited frame has one of the two first bytes tested
    // and 0 in its third byte; the size check keeps frame[2] in bounds.
    return readAlone_ && std::any_of(awaited_.begin(), awaited_.end(), [](const Awaited& a) {
               return (a.frame[0] == 0x51 || a.frame[0] == 0x59) && a.frame.size() > 2 && a.frame[2] == 0;
           });
}

void WindowRig::clickMain(QWidget* button, std::vector<Expected> frames, bool backingUp) {
    if (!mainUsable())
        return;
    if (focusedEntry_ >= 0)
        expectLeave(); // the button takes the focus
    syncLog();
    // "Default", "Load" and the calibration keep what the controller holds
    // first; without a whole read at hand they read it, or wait for the read
    // that runs, before their own frames.
    const bool backup = backingUp && !readComplete_ && identified_;
    if (backup) {
        // A read that is already running serves as the backup, so a second one is not expected.
        if (!readRunning()) {
            expected_.push_back({ParameterBytes(0, 0, 0), true, true});
            readAlone_ = true;
        }
        // A zero-delay shot runs serveBackupRead from the event loop that spins while the click is
        // being handled, which answers the backup read before the button's own frames go out.
        QTimer::singleShot(0, window_.get(), [this] { serveBackupRead(); });
    }
    QTest::mouseClick(button, Qt::LeftButton);
    // Its own frames follow the backup's read; they are taken from the log at the end of the step.
    for (const Expected& frame : frames)
        userFrame(frame);
}

// Gives the waiting window, in order, the rest of a split answer, the next queued answer, or a
// reply tick once the answers run out. It stops when the read is whole or the reply timer has
// stopped; the 1000-round cap and the violation check bound the loop.
void WindowRig::serveBackupRead() {
    for (int i = 0; i < 1000 && violation_.empty(); ++i) {
        syncLog();
        if (rest_) {
            Piece rest = *rest_;
            rest_.reset();
            deliver({rest});
        } else if (!answers_.empty()) {
            deliver({nextAnswer()});
        } else if (readComplete_ || !window_->Timer1.Running()) {
            break;
        } else {
            replyTick(); // a lost answer: its step is asked again, or the read ends reported
        }
    }
    syncLog();
}

void WindowRig::save() {
    if (!mainUsable())
        return;
    // Each save gets its own name, saved0.krt, saved1.krt and so on, numbered by how many files
    // were saved before.
    files_.answer = folder_.filePath(QStringLiteral("saved%1.krt").arg(saved_.size()));
    // Without the calibration read there is nothing that could be loaded again: refused.
    const std::string* holders[] = {&picture_.Mux, &picture_.AdcMin, &picture_.AdcMax};
    // The three calibration texts must be non-empty and contain only digits and minus signs. If
    // Mux is still empty, the click raises one error dialog and nothing is recorded as saved.
    const bool read = std::all_of(std::begin(holders), std::end(holders), [](const std::string* t) {
        return !t->empty() && t->find_first_not_of("0123456789-") == std::string::npos;
    });
    clickMain(window_->Button5, {});
    if (!read) {
        ++expectedErrors_;
        return;
    }
    saved_.emplace_back(files_.answer, picture_);
}

void WindowRig::load(int which) {
    if (!mainUsable() || saved_.empty())
        return;
    const auto& [path, file] =
        saved_[static_cast<std::size_t>(Wrap(which, 0, static_cast<int>(saved_.size()) - 1))];
    files_.answer = path;
    std::vector<Expected> frames;
    // A host-rate write is expected only for a stored index of 0 or 1, and a protocol write only
    // for a protocol that is not negative; the speed-function write is always expected, as a
    // watched step.
    if (file.HostBaud == 0 || file.HostBaud == 1)
        frames.push_back({ParameterBytes(1, 3, Rates[file.HostBaud]), false});
    if (file.Protocol >= 0)
        frames.push_back({ParameterBytes(0, 1, file.Protocol), false});
    frames.push_back({ParameterBytes(2, 1, file.SpeedFunction), true, true});
    clickMain(window_->Button6, frames, true);
    readComplete_ = false;
    // The file brings back what was saved; the identity is the controller's.
    config::DeviceConfig loaded = file;
    loaded.FirmwareVersion = picture_.FirmwareVersion;
    loaded.FirmwareText = picture_.FirmwareText;
    loaded.BaudText = picture_.BaudText;
    // A file holds the points of its count; the entries past it keep what the
    // window held, as the backup's read found it.
    int points = 0;
    try {
        // StrToInt can throw on text that is not a number; points then stays 0 and the whole table
        // keeps the window's entries. A count of 2 takes entries 1 and 2 from the file and keeps
        // the rest, with the count clamped to 0..MaxPoints.
        points = std::clamp(config::StrToInt(file.PointCountText), 0, config::MaxPoints);
    } catch (const std::exception&) {
    }
    for (int t = 0; t < 4; ++t)
        for (int i = points + 1; i <= config::MaxPoints; ++i)
            loaded.PointTable[t][i] = picture_.PointTable[t][i];
    // The radius is derived from the loaded values, so it is computed again before the picture
    // changes.
    RecomputeRadius(loaded);
    picture_ = loaded;
    speedVisibilityKnown_ = true;
}

void WindowRig::calibrate() {
    if (!mainUsable())
        return;
    // The button expects a watched item frame, after a backup read when one is needed, and the
    // calibration window must become active before the model switches to it.
    clickMain(window_->Button8, {{ItemBytes(0, 2, 0, 0), true}}, true);
    readComplete_ = false; // its writes change the calibration
    if (!QTest::qWaitForWindowActive(wizard_.get(), 5000))
        fail("harness: the calibration window never became active");
    mainVisible_ = false;
    wizardStep_ = 2;
}

void WindowRig::confirmMaximum(int bearing) {
    if (wizardStep_ != 2)
        return;
    // The bearing is wrapped into 0..359 before it is typed. The maximum is kept so that
    // confirmMinimum can ask Corrected whether it needs writing again.
    bearing = Wrap(bearing, 0, 359);
    QTest::mouseClick(wizard_->NumEdit1, Qt::LeftButton);
    wizard_->NumEdit1->selectAll();
    QTest::keyClicks(wizard_->NumEdit1, Keys(bearing));
    userFrame({CaptureBytes(1), true});
    userFrame({ItemBytes(5, 2, bearing, 0), true});
    QTest::mouseClick(wizard_->Button2, Qt::LeftButton);
    maximum_ = bearing;
    wizardStep_ = 3;
}

void WindowRig::confirmMinimum(int bearing) {
    if (wizardStep_ != 3)
        return;
    bearing = Wrap(bearing, 0, 359);
    QTest::mouseClick(wizard_->NumEdit2, Qt::LeftButton);
    wizard_->NumEdit2->selectAll();
    QTest::keyClicks(wizard_->NumEdit2, Keys(bearing));
    // The minimum's frames are not watched, and item 5 is written again only when Corrected
    // returns a value. A read then follows, so the main window comes back showing the result.
    userFrame({CaptureBytes(0), false});
    userFrame({ItemBytes(4, 2, bearing, 0), false});
    userFrame({ItemBytes(6, 2, 0, 0), false});
    if (const auto corrected = Corrected(maximum_, bearing))
        userFrame({ItemBytes(5, 2, *corrected, 0), false});
    expected_.push_back({ParameterBytes(0, 0, 0), true, true});
    readComplete_ = false;
    readAlone_ = true;
    QTest::mouseClick(wizard_->Button3, Qt::LeftButton);
    wizardStep_ = 0;
    mainVisible_ = true;
}

void WindowRig::closeWizard() {
    if (wizardStep_ == 0)
        return;
    // Closing sends nothing; any frames already sent stay expected and awaited.
    QTest::mouseClick(wizard_->Button1, Qt::LeftButton);
    wizardStep_ = 0;
    mainVisible_ = true;
}

void WindowRig::settle() {
    perform({Kind::CloseWizard});
    perform({Kind::Leave});
    perform({Kind::Serve, 1000});
    // A controller running at another rate than the port cannot be read, so the final comparison
    // is skipped.
    if (controller_.hostBaud() != window_->SerialPort.Baud())
        return; // the controller runs at another rate: no read can show it
    perform({Kind::Read});
    perform({Kind::Serve, 1000});
    if (!violation_.empty())
        return;
    const sim::ControllerState& c = controller_.state();
    // Turns an unsigned 16-bit word into a signed value: 65535 becomes -1 and 32768 becomes
    // -32768, as the signed entries show them.
    const auto word = [](int v) { return v >= 32768 ? v - 65536 : v; };
    std::string wrong;
    const auto same = [&](const char* name, int shown, int held) {
        if (shown != held)
            wrong += std::string(" ") + name + " " + std::to_string(shown) +
                     " where the controller holds " + std::to_string(held) + ";";
    };
    const config::DeviceConfig& p = picture_;
    same("protocol", p.Protocol, c.parameters[0]);
    // The shown index is clamped to 0..1 so that Rates is never indexed out of range.
    same("host baud", Rates[std::clamp(p.HostBaud, 0, 1)], c.parameters[1]);
    same("speed function", p.SpeedFunction, c.parameters[2]);
    same("low speed", p.LowSpeed, c.parameters[3]);
    same("delay", p.Delay, c.parameters[4]);
    same("high speed", p.HighSpeed, c.parameters[5]);
    same("speed angle", p.SpeedAngle, c.parameters[6]);
    same("offset", p.AntennaOffset, word(c.parameters[7]));
    same("end stop CW", p.EndStopCW, word(c.parameters[8]));
    same("end stop CCW", p.EndStopCCW, word(c.parameters[9]));
    same("tolerance", p.Tolerance, c.parameters[10]);
    const std::string* texts[] = {&p.Mux,        &p.AdcMin,    &p.AdcMax,
                                  &p.BearingCCW, &p.BearingCW, &p.PointCountText};
    // Items 1..6 are compared as the texts the window shows against the controller's numbers
    // written in decimal.
    for (int item = 1; item <= 6; ++item)
        if (*texts[item - 1] != std::to_string(c.items[item]))
            wrong += " item " + std::to_string(item) + " shows " + *texts[item - 1] + ";";
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= PointCount(p); ++i)
            same("table entry", p.PointTable[t][i], c.tables[t][i - 1]);
    if (!wrong.empty())
        fail("after a fault-free read the window does not show the controller:" + wrong);
}

// ---- the timers -----------------------------------------------------------

void WindowRig::replyTick() {
    // Does nothing while the reply timer is stopped, just as a real tick could not happen then.
    if (!window_->Timer1.Running())
        return;
    syncLog();
    // The running exchange's step whose answer is lost is asked again as it
    // was, a few times, unless a user's watched frame lost its answer too.
    const bool userAwaited = std::any_of(awaited_.begin(), awaited_.end(), [](const Awaited& a) {
        return a.watched && !a.step && a.frame != IdentifyBytes();
    });
    // An open step is asked again, at most DefaultRetries times, unless a user frame's answer was
    // lost or a watched user frame other than the identify is still awaited; in those cases the
    // time-out reports the loss instead.
    if (stepOpen_ && resends_ < protocol::Link::DefaultRetries && !userLost_ && !userAwaited) {
        ++resends_;
        expected_.push_back({stepFrame_, true, true, true});
        lossUnreported_ = false;
        // A direct connection runs the window's timeout handler before the checks below.
        QMetaObject::invokeMethod(&window_->Timer1.Qt(), "timeout", Qt::DirectConnection);
        if (!window_->Timer1.Running())
            fail("ReplyTimer stopped when the step was asked again: a second loss would stall");
        return;
    }
    stepOpen_ = false;
    userLost_ = false;
    resends_ = 0;
    ++timeouts1_;
    ++expectedErrors_;
    QMetaObject::invokeMethod(&window_->Timer1.Qt(), "timeout", Qt::DirectConnection);
    // Reported: what was lost is told and its exchange is over; an answer
    // still on its way is only late and continues nothing.
    lossUnreported_ = false;
    // After the report, no watched frame other than the identify is awaited any more, so a late
    // answer to one of them cannot count as lost a second time.
    std::erase_if(awaited_, [](const Awaited& a) { return a.watched && a.frame != IdentifyBytes(); });
    if (window_->Timer1.Running())
        fail("ReplyTimer still runs after its report: the same fault would be reported again");
}

void WindowRig::identifyTick() {
    if (!window_->Timer2.Running())
        return;
    syncLog();
    const int before = count(QStringLiteral("Timeout 2"));
    // While unidentified, a port below 9600 expects the identify to be sent again. At 9600 the
    // window gives up: one error, the groups shown, and every frame still awaited no longer
    // watched.
    if (!identified_) {
        if (window_->SerialPort.Baud() < 9600) {
            expected_.push_back({IdentifyBytes(), true});
        } else {
            ++expectedErrors_;
            groupsVisible_ = true;
            lossUnreported_ = false;
            stepOpen_ = false;
            userLost_ = false;
            for (Awaited& a : awaited_)
                a.watched = false;
        }
    }
    QMetaObject::invokeMethod(&window_->Timer2.Qt(), "timeout", Qt::DirectConnection);
    syncLog();
    // Each tick must log "Timeout 2" exactly once, counted before and after the tick.
    if (count(QStringLiteral("Timeout 2")) != before + 1)
        fail("IdentifyTimer's tick did not log \"Timeout 2\" once");
}

} // namespace krt::stateful
