// The rig's line: the controller's answers on their way, the frames the window
// sent as its log shows them, and the checks made after every step.
#include "WindowRig.h"

#include "widgets/NumEdit.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <chrono>

namespace krt::stateful {

namespace {

// Fill byte for everything the port cannot read as an answer: answers sent at a rate other than
// the port's, and the extra bytes junk() puts in front of an answer.
constexpr int Noise = 0xAA;
constexpr int ReplyLength = 8;

// Maps an index to what a combo box with items entries should show: an index inside the list stays
// as it is, and anything else becomes -1, no selection. For example, Shown(1, 3) is 1 and Shown(3,
// 3) is -1.
int Shown(int index, int items) {
    return index >= 0 && index < items ? index : -1;
}

// Writes each frame as hex followed by "|" inside brackets, so failure messages show where one
// frame ends and the next begins; an empty list gives "[ ]".
std::string Frames(const std::vector<Bytes>& frames) {
    std::string text = "[";
    for (const Bytes& f : frames)
        text += " " + Hex(f) + "|";
    return text + " ]";
}

} // namespace

// ---- the controller ---------------------------------------------------------

WindowRig::Piece WindowRig::nextAnswer() {
    // Callers check that answers_ is not empty before calling. The answer keeps its byte count and
    // awaitedId either way, so a rate mismatch still feeds the handler the same number of bytes,
    // but as Stray noise that can never match a frame.
    const Answer answer = answers_.front();
    answers_.pop_front();
    // Sent at another rate than the port runs at, an answer is noise to it.
    if (answer.baud != window_->SerialPort.Baud())
        return {Bytes(answer.bytes.size(), Noise), answer.awaitedId, Piece::Stray};
    return {answer.bytes, answer.awaitedId, Piece::Whole};
}

void WindowRig::serve(int count) {
    // Runs at least once even when count is zero or negative, and stops early on the first
    // violation or when nothing is left to send. Each delivery is followed by its own endStep, so
    // the checks run after every answer.
    for (int i = 0; i < std::max(count, 1) && violation_.empty(); ++i) {
        // A pending second half goes out before any new answer, so the two halves of a split
        // answer are never separated by another answer.
        if (rest_) {
            Piece rest = *rest_;
            rest_.reset();
            deliver({rest});
        } else if (!answers_.empty()) {
            deliver({nextAnswer()});
        } else {
            return;
        }
        endStep("{Kind::Serve} answer " + std::to_string(i + 1));
    }
}

void WindowRig::split(int first) {
    // Falls back to a plain serve when a half is already pending, when unread bytes are waiting (a
    // cut answer would then join them), or when nothing is queued.
    if (rest_ || !waiting_.empty() || answers_.empty()) {
        serve(1);
        return;
    }
    // Keeps the cut strictly inside an 8-byte reply, so both halves are non-empty. For example,
    // first = -10 gives 1 + 10 % 7 = 4: four bytes now and four later.
    first = 1 + std::abs(first) % (ReplyLength - 1);
    Piece answer = nextAnswer();
    // Noise from a rate mismatch is sent whole, because only a readable answer has halves that can
    // be joined.
    if (answer.kind != Piece::Whole) {
        deliver({answer});
        return;
    }
    const auto cut = answer.bytes.begin() + first;
    // The second half waits in rest_ as Second and goes out on the next serve; deliver joins it to
    // its First only if that First is still the last waiting piece.
    rest_ = Piece{Bytes(cut, answer.bytes.end()), answer.awaitedId, Piece::Second};
    deliver({Piece{Bytes(answer.bytes.begin(), cut), answer.awaitedId, Piece::First}});
}

void WindowRig::junk(int count) {
    if (rest_ || answers_.empty()) {
        serve(1);
        return;
    }
    // Between one and three noise bytes, for example count 5 gives 1 + 5 % 3 = 3. They carry
    // awaitedId -1, which lose() finds in no frame, and they go in the same write as the next
    // answer.
    count = 1 + std::abs(count) % 3;
    deliver({Piece{Bytes(static_cast<std::size_t>(count), Noise), -1, Piece::Stray}, nextAnswer()});
}

void WindowRig::together() {
    // Needs two queued answers and no pending half; otherwise this step is a plain serve.
    if (rest_ || answers_.size() < 2) {
        serve(1);
        return;
    }
    Piece first = nextAnswer();
    deliver({first, nextAnswer()});
}

void WindowRig::drop() {
    // The answer is removed without sending anything. lose() only records a loss when its frame is
    // still awaited and watched, and with nothing queued the call does nothing.
    if (rest_) {
        lose(rest_->awaitedId);
        rest_.reset();
    } else if (!answers_.empty()) {
        lose(answers_.front().awaitedId);
        answers_.pop_front();
    }
}

// What the handler must do with the waiting bytes is decided before they go:
// every whole answer among them is taken in turn when it answers a frame still
// awaited, and its chain goes on; noise is passed over.
void WindowRig::deliver(std::vector<Piece> pieces) {
    // bytes is what this call writes to the port. waiting_ is different: it keeps pieces across
    // calls until the handler is treated as having read them.
    std::vector<std::uint8_t> bytes;
    for (Piece& piece : pieces) {
        bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
        // A Second joins a waiting First only when that First is the last waiting piece and
        // answers the same frame; the joined piece is then a Whole answer.
        if (piece.kind == Piece::Second) {
            if (!waiting_.empty() && waiting_.back().kind == Piece::First &&
                waiting_.back().awaitedId == piece.awaitedId) {
                waiting_.back().bytes.insert(waiting_.back().bytes.end(), piece.bytes.begin(),
                                             piece.bytes.end());
                waiting_.back().kind = Piece::Whole;
                continue;
            }
            piece.kind = Piece::Stray; // its first piece went with a closed port
        }
        waiting_.push_back(piece);
    }
    // Counts every waiting byte, including pieces left over from earlier deliveries, so short
    // pieces add up until they reach one reply's length.
    std::size_t total = 0;
    for (const Piece& piece : waiting_)
        total += piece.bytes.size();

    // Below ReplyLength bytes, nothing is decided and waiting_ keeps everything for the next
    // delivery; the write and the wait for the event below still happen.
    if (total >= ReplyLength) {
        const int baud = window_->SerialPort.Baud();
        // Which whole answers the handler takes is decided from the newest
        // back: each answers a frame sent before the one the answer after it
        // answers. An answer heard before the answer to a later frame is no
        // answer to a step asked again after that frame, however alike.
        std::vector<bool> taken(waiting_.size(), false);
        // limit starts past the newest awaited frame. Each Whole answer, newest first, searches
        // backwards below limit, and a match lowers limit, so an older answer can only match an
        // earlier frame. For example, with frames A, B awaited and two answers that both fit only
        // B, the newer takes B and the older finds nothing below B, so it is lost.
        auto limit = awaited_.end();
        for (std::size_t i = waiting_.size(); i-- > 0;) {
            if (waiting_[i].kind != Piece::Whole)
                continue;
            for (auto it = limit; it != awaited_.begin();) {
                --it;
                if (Answers(waiting_[i].bytes, it->frame)) {
                    taken[i] = true;
                    limit = it;
                    break;
                }
            }
        }
        // The second pass goes in arrival order. Noise, broken halves and untaken answers all
        // count as lost for the frame they were sent for.
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            const Piece& piece = waiting_[i];
            if (piece.kind != Piece::Whole || !taken[i]) {
                lose(piece.awaitedId);
                continue;
            }
            // The answer is applied to the earliest frame still awaited that it fits; frames
            // erased by answers earlier in this pass can no longer be found.
            const auto match =
                std::find_if(awaited_.begin(), awaited_.end(),
                             [&](const Awaited& a) { return Answers(piece.bytes, a.frame); });
            if (match == awaited_.end()) {
                lose(piece.awaitedId);
                continue;
            }
            // The controller answers in order: frames before the one answered lost their answers.
            bool identifyLost = false;
            for (auto it = awaited_.begin(); it != match; ++it) {
                lossUnreported_ = lossUnreported_ || it->watched;
                userLost_ = userLost_ || (it->watched && !it->step && it->frame != IdentifyBytes());
                identifyLost = identifyLost || it->frame == IdentifyBytes();
            }
            // Copied before the erase, because erasing up to match invalidates the iterator.
            const Bytes answered = match->frame;
            if (match->step)
                stepOpen_ = false; // answered: what it leads to is a new step
            // Removes the matched frame and every frame sent before it, since the skipped ones
            // will never be answered.
            awaited_.erase(awaited_.begin(), match + 1);
            const Bytes& r = piece.bytes;
            ApplyReply(picture_, r, baud);
            // These flags only change from false to true in this function; the bytes compared are
            // read from the reply as the code shows them.
            identified_ = identified_ || (r[0] == 0x49 && r[1] == 2);
            groupsVisible_ = groupsVisible_ || (r[0] == 0x59 && r[1] == 17 && r[2] == 0);
            speedVisibilityKnown_ = speedVisibilityKnown_ || (r[0] == 0x51 && r[2] == 0);
            // NextStep picks the frame the window should send next, judged from the reply, the
            // frame it answered and the updated picture.
            const Next next = NextStep(r, answered, picture_);
            if (next.requestRead) {
                awaited_.clear(); // answers still on their way belong to no exchange now
                lossUnreported_ = false;
                readComplete_ = false;
                readAlone_ = true;
            }
            // The last entry of table 17 ends a whole read.
            if (answered[0] == 0x59 && answered[1] == 17 && answered[2] == 0 && !next.frame)
                readComplete_ = true;
            // The follow-up is expected to be sent, watched and marked as a step, so frameSent
            // will mark it as the open exchange.
            if (next.frame)
                expected_.push_back({*next.frame, true, true});
            // Heard at this rate while the identify's answer is lost: it is asked again.
            if (identifyLost && !identified_ &&
                std::none_of(awaited_.begin(), awaited_.end(), [](const Awaited& a) { return a.frame == IdentifyBytes(); }))
                expected_.push_back({IdentifyBytes(), true});
        }
        // The handler has taken every waiting byte, used or not, so the next delivery starts
        // empty.
        waiting_.clear();
    }

    // gatePassed_ is cleared before the write. The loop then pumps events in 5 ms slices until the
    // flag is set or 5000 ms pass, and a timeout counts as a harness failure rather than a failure
    // of the window.
    gateCount_ = static_cast<int>(total);
    gatePassed_ = false;
    pty_->write(bytes);
    QElapsedTimer waited;
    waited.start();
    while (!gatePassed_ && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!gatePassed_)
        fail("harness: the data-available event for " + std::to_string(total) +
             " bytes never came");
}

void WindowRig::lose(int awaitedId) {
    // An id not found among the awaited frames does nothing, for example -1 from junk or a frame
    // already erased by a later answer; unwatched frames also record no loss.
    const auto it = std::find_if(awaited_.begin(), awaited_.end(),
                                 [&](const Awaited& a) { return a.id == awaitedId; });
    if (it != awaited_.end() && it->watched) {
        lossUnreported_ = true;
        userLost_ = userLost_ || (!it->step && it->frame != IdentifyBytes());
    }
}

// ---- the window's side --------------------------------------------------------

void WindowRig::portOpened() {
    syncLog(); // frames sent before the port closed were sent
    // Everything awaited before the reopen is forgotten, together with the loss and step flags
    // that depended on it.
    awaited_.clear();
    lossUnreported_ = false;
    stepOpen_ = false;
    userLost_ = false;
    waiting_.clear(); // closing discards unread bytes
}

int WindowRig::count(const QString& message) const {
    // Counts whole log messages that are equal to message, not lines that merely contain it.
    return static_cast<int>(std::count(log_.begin(), log_.end(), message));
}

// The log pane's new lines, without date and time; a sent frame is taken
// from its log line, with the rate it went out at.
void WindowRig::syncLog() {
    // Group 1 captures the rate and group 2 the hex bytes after TXD:.
    static const QRegularExpression sentLine(QStringLiteral("^COM\\d+ (\\d+)Baud TXD:(.*)$"));
    const QTextDocument& document = *window_->Memo1->document();
    const int blocks = document.blockCount();
    // logSeen_ carries over between calls, so each block is read once and frames are never counted
    // twice.
    for (; logSeen_ < blocks; ++logSeen_) {
        const QString text = document.findBlockByNumber(logSeen_).text();
        if (text.isEmpty())
            continue;
        // Drops the first two space-separated fields. For example, "d t COM3 9600Baud TXD: 01 02"
        // becomes "COM3 9600Baud TXD: 01 02", which gives rate 9600 and the frame {0x01, 0x02}.
        const QString message = text.section(u' ', 2);
        log_.push_back(message);
        const auto match = sentLine.match(message);
        if (!match.hasMatch())
            continue;
        Bytes frame;
        // SkipEmptyParts absorbs the space after the colon and any doubled spaces between bytes.
        for (const QString& hex : match.captured(2).split(u' ', Qt::SkipEmptyParts))
            frame.push_back(hex.toInt(nullptr, 16));
        frameSent(frame, match.captured(1).toInt());
    }
}

void WindowRig::frameSent(const Bytes& frame, int baud) {
    // Frames are matched to expectations by position within the step: the k-th sent frame counts
    // as expected only if it equals expected_[k].
    const std::size_t k = sent_.size();
    const bool as = k < expected_.size() && expected_[k].frame == frame;
    const bool watched = as && expected_[k].watched;
    const bool step = as && expected_[k].step;
    sent_.push_back(frame);
    const int id = nextId_++;
    if (step) {
        // One exchange runs at a time: its new step (or the same asked again) replaces the one before.
        std::erase_if(awaited_, [](const Awaited& a) { return a.step; });
        stepFrame_ = frame;
        stepOpen_ = true;
        // The resend count starts over for a new step, but keeps counting when the same step is
        // asked again as a resend.
        if (!expected_[k].resend)
            resends_ = 0;
    }
    awaited_.push_back({id, frame, watched, step});
    // Each frame advances the controller's clock by 1 ms, so its timings always see time moving
    // forward.
    now_ += std::chrono::milliseconds(1);
    const std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
    controller_.receive(bytes, now_, baud);
    const auto transmissions = controller_.takeTransmissions();
    // A frame the controller did not answer is lost at once, so a watched frame raises
    // lossUnreported_ right away.
    if (transmissions.empty())
        lose(id); // not heard, or not answered
    for (const sim::Transmission& t : transmissions)
        answers_.push_back({Bytes(t.bytes.begin(), t.bytes.end()), t.baud, id});
}

void WindowRig::endStep(const std::string& what) {
    // Lets the window handle pending events and write its log before the sent frames are read from
    // it.
    QCoreApplication::processEvents();
    syncLog();
    // Each check runs only while no violation exists, so the first failure found is the one
    // reported.
    if (violation_.empty())
        checkReports(what);
    if (violation_.empty())
        checkFrames(what);
    if (violation_.empty())
        checkPicture(what);
    // The expectations and sent frames belong to this step only.
    expected_.clear();
    sent_.clear();
    (void)pty_->read(1 << 16,
                     std::chrono::milliseconds(0)); // what the window sent is known from its log
}

void WindowRig::checkFrames(const std::string& what) {
    std::vector<Bytes> expected;
    for (const Expected& e : expected_)
        expected.push_back(e.frame);
    // Passes only when the same frames were sent in the same order; a missing, extra or reordered
    // frame fails.
    if (sent_ != expected)
        fail(what + ": the window sent " + Frames(sent_) + " where " + Frames(expected) +
             " was asked for");
}

void WindowRig::checkReports(const std::string& what) {
    if (static_cast<int>(dialogs_.errors.size()) != expectedErrors_) {
        fail(what + ": " + std::to_string(dialogs_.errors.size()) + " error boxes where " +
             std::to_string(expectedErrors_) + " were due; the last: \"" +
             (dialogs_.errors.empty() ? std::string() : dialogs_.errors.back()) + "\"");
        return;
    }
    if (count(QStringLiteral("Timeout 1")) != timeouts1_) {
        fail(what + ": \"Timeout 1\" logged " + std::to_string(count(QStringLiteral("Timeout 1"))) +
             " times where " + std::to_string(timeouts1_) + " were due");
        return;
    }
    const bool timing = window_->Timer1.Running() || window_->Timer2.Running();
    // A loss is acceptable only while one of the two timers runs, so that it will still be
    // reported.
    if (lossUnreported_ && !timing) {
        fail(what +
             ": an answer was lost and no time-out runs: the exchange stalls without a report");
        return;
    }
    // The identify's supervision runs until the controller is found or reported missing.
    const bool watching =
        std::any_of(awaited_.begin(), awaited_.end(), [](const Awaited& a) { return a.watched; });
    // A running ReplyTimer is accepted while a loss waits to be reported or a watched frame is
    // still awaited.
    if (window_->Timer1.Running() && !lossUnreported_ && !watching)
        fail(what + ": ReplyTimer runs with no answer awaited: it would report a fault that did "
                    "not happen");
    if (window_->Timer2.Running() && identified_)
        fail(what + ": IdentifyTimer runs after the controller was found");
}

void WindowRig::checkPicture(const std::string& what) {
    const config::DeviceConfig& p = picture_;
    std::string wrong;
    // Records each mismatch in wrong instead of failing at once, so one failure message lists
    // every wrong field.
    const auto label = [&](const char* name, const QLabel* l, const std::string& text) {
        if (l->text() != QString::fromStdString(text))
            wrong += std::string(" ") + name + " shows \"" + l->text().toStdString() +
                     "\", not \"" + text + "\";";
    };
    app::TForm1& w = *window_;
    label("firmware", w.Label2, p.FirmwareText);
    label("Info baud", w.Label4, p.BaudText);
    label("mux", w.Label8, p.Mux);
    label("ADC min", w.Label10, p.AdcMin);
    label("ADC max", w.Label11, p.AdcMax);
    label("bearing CCW", w.Label13, p.BearingCCW);
    label("bearing CW", w.Label14, p.BearingCW);
    label("point count", w.Label16, p.PointCountText);
    label("radius", w.Label6, p.RadiusText);
    const auto list = [&](const char* name, const QComboBox* box, int value, int items) {
        if (box->currentIndex() != Shown(value, items))
            wrong += std::string(" list ") + name + " shows " +
                     std::to_string(box->currentIndex()) + ", not " +
                     std::to_string(Shown(value, items)) + ";";
    };
    list("protocol", w.ComboBox3, p.Protocol, 3);
    list("host baud", w.ComboBox6, p.HostBaud, 2);
    list("speed function", w.ComboBox4, p.SpeedFunction, 3);
    list("low speed", w.ComboBox5, p.LowSpeed, 4);
    list("high speed", w.ComboBox7, p.HighSpeed, 4);
    list("speed angle", w.ComboBox8, p.SpeedAngle, 4);
    const std::pair<widgets::NumEdit*, int> entries[] = {
        {w.NumEdit2, 4}, {w.NumEdit5, 7}, {w.NumEdit7, 8}, {w.NumEdit6, 9}, {w.NumEdit9, 10}};
    for (int e = 0; e < 5; ++e) {
        const auto [edit, parameter] = entries[e];
        // While the user is typing in a focused entry, its text must stay exactly as typed, and it
        // is not compared with the picture.
        if (e == focusedEntry_ && typed_) {
            if (edit->text() != *typed_)
                wrong += " the text typed into the entry of parameter " +
                         std::to_string(parameter) + " (\"" + typed_->toStdString() +
                         "\") was replaced by \"" + edit->text().toStdString() + "\";";
            continue;
        }
        const int value = EntryValue(picture_, parameter);
        int shown = 0;
        try {
            shown = edit->IntegerValue();
        } catch (const std::exception&) {
            shown = value + 1;
        }
        if (shown != value)
            wrong += " entry of parameter " + std::to_string(parameter) + " shows \"" +
                     edit->text().toStdString() + "\", not " + std::to_string(value) + ";";
    }
    const auto& tables = w.link().Config.PointTable;
    // Compares points 1 to MaxPoints of the four tables, named 14 + t (so t = 3 is table 17). At
    // the first difference, t = 4 and the break end both loops, so only one point is reported.
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= config::MaxPoints; ++i)
            if (tables[t][i] != p.PointTable[t][i]) {
                wrong += " point " + std::to_string(i) + " of table " + std::to_string(14 + t) +
                         " is " + std::to_string(tables[t][i]) + ", not " +
                         std::to_string(p.PointTable[t][i]) + ";";
                t = 4;
                break;
            }
    for (const QGroupBox* group : {w.GroupBox2, w.GroupBox4, w.GroupBox5, w.GroupBox7})
        if (group->isHidden() == groupsVisible_) {
            wrong += std::string(" the configuration groups are ") +
                     (groupsVisible_ ? "hidden;" : "shown;");
            break;
        }
    if (speedVisibilityKnown_) {
        const int s = p.SpeedFunction;
        // ComboBox5 must be hidden exactly when the speed function is 1, and ComboBox8 exactly
        // when it is 1 or 2.
        if (w.ComboBox5->isHidden() == (s == 1) || w.ComboBox8->isHidden() == (s == 1 || s == 2))
            wrong += " the speed lists do not follow speed function " + std::to_string(s) + ";";
    }
    if (w.isVisible() != mainVisible_ || wizard_->isVisible() != (wizardStep_ != 0))
        wrong += " the wrong window is shown;";
    if (!wrong.empty())
        fail(what + ":" + wrong);
}

void WindowRig::fail(const std::string& message) {
    // Only the first violation is kept; later ones are dropped.
    if (!violation_.empty())
        return;
    violation_ = message + "\nthe log's last lines:";
    syncLog();
    // Appends up to the last 30 log messages; for example, with 45 messages it appends those with
    // indexes 15 to 44.
    for (std::size_t i = log_.size() > 30 ? log_.size() - 30 : 0; i < log_.size(); ++i)
        violation_ += "\n  " + log_[i].toStdString();
}

} // namespace krt::stateful
