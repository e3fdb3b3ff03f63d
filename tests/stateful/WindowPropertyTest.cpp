// Random sequences of the user's actions in the main window and the
// calibration window, interleaved with the controller's answers (whole, late,
// in pieces, behind stray bytes, two at once, lost) and the supervision timers,
// checked against the model after every step. A failure is shrunk to its
// shortest sequence; the sequences found so are kept below as plain rows.
#include "WindowRig.h"

#include <gtest/gtest.h>

#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

namespace krt::stateful {
namespace {

// What rc::state needs to choose applicable actions: where the calibration
// window stands and how many files were saved. The rig holds the rest of the model.
struct Model {
    // Goes from 0 to 2 on Calibrate, from 2 to 3 on Maximum and back to 0 on Minimum or
    // CloseWizard; the preconditions read it so that a calibration action is only generated in the
    // window state that offers it.
    int wizardStep = 0; // 0 hidden, 2, 3
    // Counts every generated Save, including one the rig refuses for lack of a calibration read;
    // it only gates Load, and the rig ignores a Load while it has nothing saved.
    int saved = 0;
};

using Command = rc::state::Command<Model, WindowRig>;

// One Action wrapped as an rc::state command; UserStep and LineStep differ only in how their
// constructors draw the action.
struct Step : Command {
    explicit Step(Action a) : action(a) {}
    Action action;

    // A rejected action is discarded while generating and dropped while shrinking, so no sequence
    // presses a calibration button while that window is hidden or uses the main window while it is
    // open. Line and timer kinds fall to the default branch and are always allowed.
    void checkPreconditions(const Model& m) const override {
        switch (action.kind) {
        case Kind::Maximum:
            RC_PRE(m.wizardStep == 2);
            break;
        case Kind::Minimum:
            RC_PRE(m.wizardStep == 3);
            break;
        case Kind::CloseWizard:
            RC_PRE(m.wizardStep != 0);
            break;
        case Kind::Load:
            RC_PRE(m.wizardStep == 0 && m.saved > 0);
            break;
        case Kind::Type:
        case Kind::Leave:
        case Kind::Pick:
        case Kind::HostBaud:
        case Kind::Default:
        case Kind::Read:
        case Kind::Save:
        case Kind::Calibrate:
            RC_PRE(m.wizardStep == 0);
            break;
        default:
            break;
        }
    }
    // Mirrors only the changes that the preconditions read; the rig tracks everything else itself.
    void apply(Model& m) const override {
        switch (action.kind) {
        case Kind::Calibrate:
            m.wizardStep = 2;
            break;
        case Kind::Maximum:
            m.wizardStep = 3;
            break;
        case Kind::Minimum:
        case Kind::CloseWizard:
            m.wizardStep = 0;
            break;
        case Kind::Save:
            ++m.saved;
            break;
        default:
            break;
        }
    }
    // The model is unused here: the rig keeps its own, checks it at the end of every perform and
    // holds on to the first broken invariant, so the property fails right after the step that
    // broke it.
    void run(const Model&, WindowRig& rig) const override {
        rig.perform(action);
        if (!rig.violation().empty())
            RC_FAIL(rig.violation());
    }
    void show(std::ostream& out) const override { out << Describe(action); }
};

// Half the draws fall in -180..180 and half in 0..5000 (inRange excludes its upper bound), which
// covers the entries' ranges; type() wraps each value into its entry's own range.
rc::Gen<int> Value() {
    return rc::gen::oneOf(rc::gen::inRange(-180, 181), rc::gen::inRange(0, 5001));
}

// The weights sum to 23, so about 4 draws in 23 are a Type. For Type, a chooses one of the 5
// entries and c is 1 when the entry is left straight after; for Pick, a is the list and b the
// item, which the rig wraps into that list's length.
struct UserStep : Step {
    UserStep()
        : Step(*rc::gen::weightedOneOf<Action>({
              {4, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Type)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(0, 5)),
                                         rc::gen::set(&Action::b, Value()),
                                         rc::gen::set(&Action::c, rc::gen::inRange(0, 2)))},
              {1, rc::gen::just(Action{Kind::Leave})},
              {3, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Pick)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(0, 5)),
                                         rc::gen::set(&Action::b, rc::gen::inRange(0, 4)))},
              {1, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::HostBaud)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(0, 2)))},
              {1, rc::gen::just(Action{Kind::Default})},
              {2, rc::gen::just(Action{Kind::Read})},
              {2, rc::gen::just(Action{Kind::Save})},
              {2, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Load)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(0, 4)))},
              {2, rc::gen::just(Action{Kind::Calibrate})},
              {2, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Maximum)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(0, 360)))},
              {2, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Minimum)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(0, 360)))},
              {1, rc::gen::just(Action{Kind::CloseWizard})},
          })) {}
};

// Serve is drawn 6 times in 15 with a from 1 to 59, Split with a from 1 to 7 and Junk with a from
// 1 to 3; the two ticks fire the window's timers.
struct LineStep : Step {
    LineStep()
        : Step(*rc::gen::weightedOneOf<Action>({
              {6, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Serve)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(1, 60)))},
              {2, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Split)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(1, 8)))},
              {2, rc::gen::build<Action>(rc::gen::set(&Action::kind, rc::gen::just(Kind::Junk)),
                                         rc::gen::set(&Action::a, rc::gen::inRange(1, 4)))},
              {2, rc::gen::just(Action{Kind::Together})},
              {1, rc::gen::just(Action{Kind::Drop})},
              {1, rc::gen::just(Action{Kind::ReplyTick})},
              {1, rc::gen::just(Action{Kind::IdentifyTick})},
          })) {}
};

// Each run draws the controller's rate, 4800 or 9600, and a point count from 0 to 3. LineStep is
// listed twice, which doubles its share of the drawn commands against UserStep.
RC_GTEST_PROP(WindowModel, EveryActionAtAnyMomentKeepsTheInvariants, ()) {
    const RigOptions options{*rc::gen::element(4800, 9600), *rc::gen::inRange(0, 4)};
    WindowRig rig(options);
    // Start-up is checked on its own, before any command runs.
    if (!rig.violation().empty())
        RC_FAIL(rig.violation());
    rc::state::check(Model{}, rig,
                     rc::state::gen::execOneOfWithArgs<UserStep, LineStep, LineStep>());
    // After the last command the rig closes the calibration window, lets the line answer and reads
    // once more; the window must then show exactly what the controller holds.
    rig.settle();
    if (!rig.violation().empty())
        RC_FAIL(rig.violation());
}

// Sequences RapidCheck found and shrank, replayed as they are.
struct Sequence {
    const char* name;
    RigOptions options;
    std::vector<Action> actions;
};

// Each row is replayed on a fresh rig with the options it names; the fields an Action row leaves
// out take their defaults, so {Kind::Read} carries no arguments.
const Sequence sequences[] = {
    {"a whole read, then the same again",
     {9600, 2},
     {{Kind::IdentifyTick}, {Kind::Serve, 60}, {Kind::Read}, {Kind::Serve, 60}}},
    {"a lost read step is reported once, also when a later acknowledgement comes",
     {4800, 0},
     {{Kind::Serve, 1}, {Kind::Drop}, {Kind::Pick, 0, 0}, {Kind::ReplyTick}}},
    {"a write acknowledged while the identify's answer is lost",
     {9600, 0},
     {{Kind::Type, 0, 0, 0}, {Kind::IdentifyTick}, {Kind::Drop}}},
    {"the calibration opened while the identify's answer is lost",
     {9600, 0},
     {{Kind::IdentifyTick}, {Kind::Drop}, {Kind::Calibrate}}},
    {"a host baud chosen before the first read", {4800, 0}, {{Kind::HostBaud, 0}}},
    {"a file saved before the first read", {9600, 0}, {{Kind::Save}, {Kind::Load, 0}}},
    {"a host baud chosen after a whole read",
     {9600, 0},
     {{Kind::IdentifyTick}, {Kind::Serve, 60}, {Kind::HostBaud, 0}}},
    {"the answer to the calibration's first frame lost",
     {9600, 0},
     {{Kind::IdentifyTick},
      {Kind::Serve, 60},
      {Kind::Calibrate},
      {Kind::Maximum, 0},
      {Kind::Drop}}},
    {"a read step asked again after a write, and the first asking's answer heard before the write's",
     {4800, 0},
     {{Kind::Serve, 1},
      {Kind::Type, 1, -180, 0},
      {Kind::Type, 0, -180, 0},
      {Kind::ReplyTick},
      {Kind::Together}}},
};

// Runs without RapidCheck, so these sequences are checked on every run even when generation never
// draws them again. Because perform does nothing after the first violation, checking the final
// violation once is enough.
TEST(WindowModel, FoundSequencesKeepTheInvariants) {
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        WindowRig rig(s.options);
        for (const Action& action : s.actions)
            rig.perform(action);
        rig.settle();
        EXPECT_EQ(rig.violation(), "") << s.name;
    }
}

} // namespace
} // namespace krt::stateful
