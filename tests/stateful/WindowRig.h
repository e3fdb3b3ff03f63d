#pragma once
// The main window and the calibration window on a real pseudo-terminal, with
// a model controller on its other side, driven one action at a time. After
// every action the rig checks the invariants against its model and keeps the
// first violation it finds.
//
// The model is the controller (krt-sim's frame handling, fed with the frames
// the window logged) plus the picture the window must show, the frames still
// awaited and the answers lost. Timers are fired by hand only; pauses are fakes.
// The bytes of one controller action reach the window's data-available handler
// as one event, however the pseudo-terminal cuts them, so a sequence replays
// the same way every time.

#include "Actions.h"
#include "Rules.h"
#include "app/AppTestSupport.h"
#include "app/TForm1.h"
#include "calibration/TForm2.h"
#include "fixtures/PtyPair.h"
#include "sim/Controller.h"

#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krt::stateful {

using app::test::RecordingDialogs;

class CountingPause final : public protocol::Pauser {
  public:
    void Pause(int milliseconds) override { total += milliseconds; }
    long total = 0;
};

class AnsweringFiles final : public app::FileDialogs {
  public:
    [[nodiscard]] QString Ask(const app::FileRequest&) override { return answer; }
    QString answer;
};

struct RigOptions {
    int hostBaud = 9600; // the controller's
    int pointCount = 1;
};

class WindowRig {
  public:
    explicit WindowRig(RigOptions options);
    ~WindowRig();
    WindowRig(const WindowRig&) = delete;
    WindowRig& operator=(const WindowRig&) = delete;

    void perform(const Action& action);
    // The line answers everything still due, the calibration window goes and
    // a fault-free read follows: the window must then show the controller.
    void settle();
    // The first invariant broken so far, with the log's last lines; empty while none is.
    [[nodiscard]] const std::string& violation() const { return violation_; }

  private:
    struct Awaited {
        int id;
        Bytes frame;
        bool watched; // a lost answer must be reported
        bool step = false; // the running read's or chained write's own frame
    };
    struct Answer {
        Bytes bytes;
        int baud;
        int awaitedId;
    };
    // Bytes waiting in the port since the handler last read: a whole answer,
    // the first piece of one, or stray bytes.
    struct Piece {
        enum Kind { Stray, Whole, First, Second };
        Bytes bytes;
        int awaitedId = -1; // the frame it answers; -1: noise
        Kind kind = Stray;  // an answer heard at the wrong rate is noise too
    };
    struct Expected {
        Bytes frame;
        bool watched;
        bool step = false;   // a step of a read or chained write: asked again when its answer is lost
        bool resend = false; // such a step asked again
    };

    // User actions.
    void type(int entry, int value, bool leave);
    void leaveEntry();
    void expectLeave();
    void pick(int list, int item);
    void hostBaud(int index);
    void clickMain(QWidget* button, std::vector<Expected> frames, bool backingUp = false);
    // Inside the window's wait for the read its backup needs: the controller
    // answers everything it heard, and a read that stops short ends with its time-out.
    void serveBackupRead();
    [[nodiscard]] bool readRunning() const;
    void userFrame(const Expected& frame);
    void save();
    void load(int which);
    void calibrate();
    void confirmMaximum(int bearing);
    void confirmMinimum(int bearing);
    void closeWizard();
    // Controller actions.
    void serve(int count);
    void split(int first);
    void junk(int count);
    void together();
    void drop();
    void deliver(std::vector<Piece> pieces);
    [[nodiscard]] Piece nextAnswer();
    // Timers.
    void replyTick();
    void identifyTick();

    // Bookkeeping and checks.
    void portOpened();
    void syncLog();
    void frameSent(const Bytes& frame, int baud);
    void lose(int awaitedId);
    void endStep(const std::string& what);
    void checkFrames(const std::string& what);
    void checkReports(const std::string& what);
    void checkPicture(const std::string& what);
    void fail(const std::string& message);
    [[nodiscard]] bool mainUsable() const;
    [[nodiscard]] int count(const QString& message) const;

    QTemporaryDir folder_;
    QString previousFolder_;
    std::unique_ptr<krt::test::PtyPair> pty_;
    RecordingDialogs dialogs_;
    CountingPause pause_;
    AnsweringFiles files_;
    std::unique_ptr<app::TForm1> window_;
    std::unique_ptr<calibration::TForm2> wizard_;
    sim::Controller controller_;
    sim::Time now_{0};

    // The line.
    std::deque<Answer> answers_; // the controller's answers not yet on the line
    std::optional<Piece> rest_;  // the second piece of a split answer
    std::vector<Piece> waiting_; // in the port, unread
    int gateCount_ = 1 << 20;    // the count the next event must report
    bool gatePassed_ = false;

    // The model.
    std::deque<Awaited> awaited_;
    int nextId_ = 0;
    bool lossUnreported_ = false;
    config::DeviceConfig picture_;
    bool identified_ = false;
    // The window holds a whole read of the controller: its backups need no read first.
    bool readComplete_ = false;
    // Nothing but the read was sent since the last read began: a backup waits for it.
    bool readAlone_ = false;
    // The running exchange's step whose answer is awaited, and how often it was asked again.
    Bytes stepFrame_;
    bool stepOpen_ = false;
    int resends_ = 0;
    bool userLost_ = false; // a watched user frame's answer is lost: the time-out reports, it does not resend
    bool groupsVisible_ = true;
    bool speedVisibilityKnown_ = false;
    int focusedEntry_ = -1;
    std::optional<QString>
        typed_; // the text typed into the focused entry, when it differs from the shown one
    int typedValue_ = 0;
    bool mainVisible_ = true;
    int wizardStep_ = 0; // 0 hidden, 2, 3
    int maximum_ = 0;
    std::vector<std::pair<QString, config::DeviceConfig>> saved_;

    // This step.
    std::vector<Expected> expected_;
    std::vector<Bytes> sent_;
    std::vector<bool> sentWatched_;
    int logSeen_ = 0;          // blocks of the log pane read
    std::vector<QString> log_; // its messages so far
    int expectedErrors_ = 0;
    int timeouts1_ = 0;
    std::string violation_;
};

} // namespace krt::stateful
