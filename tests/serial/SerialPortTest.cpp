// SerialPort against real pseudo-terminals: the test plays the device on the
// master side and the window program's user-interface thread with UiThread.

#include "serial/SerialPort.h"

#include "fixtures/PtyPair.h"
#include "fixtures/UiThread.h"
#include "serial/Tty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using krt::serial::ErrNoPortAvailable;
using krt::serial::ErrNoPortChosen;
using krt::serial::ErrNothingToRead;
using krt::serial::ErrOutputFull;
using krt::serial::ErrPortInUse;
using krt::serial::ErrPortNotFound;
using krt::serial::PortState;
using krt::serial::SerialError;
using krt::serial::SerialPort;
using krt::test::Gate;
using krt::test::PtyPair;
using krt::test::UiThread;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Every wait in this file is bounded by Patience: the Recorder waits, the eventually polls and the
// pty reads with a time-out. A broken port therefore fails a test after this long instead of
// hanging it.
constexpr auto Patience = 10s; // generous: a loaded machine or a sanitizer build is slow

// What the handlers saw, in order; waits for it with a generous time-out.
class Recorder {
public:
    // Called from the OnTriggerAvail handler. It records the announced count and the thread it ran
    // on under the lock, then wakes the waiters after the lock is released.
    void add(std::uint16_t count, std::thread::id thread) {
        {
            std::lock_guard lock(mutex_);
            counts_.push_back(count);
            threads_.push_back(thread);
        }
        cv_.notify_all();
    }
    // Called from the OnDeviceError handler with the error's code.
    void addError(int code) {
        {
            std::lock_guard lock(mutex_);
            errors_.push_back(code);
        }
        cv_.notify_all();
    }
    // Counts accumulate over the whole test, so callers pass the total expected so far, e.g. 2 for
    // the second notification. The predicate form also accepts notifications that arrived before
    // the call. It returns false when Patience runs out first.
    bool waitCounts(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, Patience, [&] { return counts_.size() >= n; });
    }
    // Errors accumulate too, which is why a test running several rounds passes its baseline plus
    // one.
    bool waitErrors(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, Patience, [&] { return errors_.size() >= n; });
    }
    // The getters return copies, so a test can compare them while a handler may still be
    // appending.
    std::vector<std::uint16_t> counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::vector<int> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::uint16_t> counts_;
    std::vector<std::thread::id> threads_;
    std::vector<int> errors_;
};

// Polls done about once a millisecond until it holds. It returns false once Patience has passed,
// which is why callers wrap it in ASSERT_TRUE.
template <typename Predicate> bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The port has taken everything the device sent from the driver. The grace
// covers the kernel's hand-over from the pty to the line discipline.
void waitTaken(const PtyPair& pty) {
    // A pending input of zero means the port has drained the pty; the fixed sleep after it is the
    // grace described above.
    ASSERT_TRUE(eventually([&] { return pty.pendingInput() == 0; }));
    std::this_thread::sleep_for(200ms);
}

// Turns a thrown SerialError into its code, and returns 0 when the action throws nothing. Any
// other exception escapes and fails the test.
int errorCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const SerialError& e) {
        return e.code();
    }
    return 0;
}

// A port on a pty with its notifications posted to a UiThread. Every call into
// the port goes through ui.call, as the window program makes them on its thread.
class Harness : public ::testing::Test {
protected:
    // The poster is installed first, so notifications run on the UiThread. Each notification
    // records its count and thread id before calling the test's optional onData, so a waitCounts
    // can return while onData is still running.
    Harness() {
        port.SetPoster(ui.poster());
        port.OnTriggerAvail = [this](SerialPort& sender, std::uint16_t count) {
            EXPECT_EQ(&sender, &port);
            rec.add(count, std::this_thread::get_id());
            if (onData) {
                onData(count);
            }
        };
        port.OnDeviceError = [this](SerialPort&, const SerialError& e) { rec.addError(e.code()); };
    }

    // The number and the rate are set before SetOpen(true), so the port opens on this pty at the
    // requested rate, as the raw 8N1 test checks.
    void open(int baud = 4800) {
        ui.call([&] {
            port.SetComNumber(pty.comNumber());
            port.SetBaud(baud);
            port.SetOpen(true);
        });
    }
    // Makes n single reads in order inside one UI-thread call. Reading past the last unread byte
    // throws ErrNothingToRead.
    Bytes readOnUi(std::size_t n) {
        return ui.call([&] {
            Bytes got;
            for (std::size_t i = 0; i < n; ++i) {
                got.push_back(port.ReadByte());
            }
            return got;
        });
    }

    // The argument is the port number the pty is reachable under; PortNumberZeroAsksTheChooser
    // answers the same 5.
    PtyPair pty{5};
    Recorder rec;
    std::function<void(std::uint16_t)> onData; // runs in the handler
    UiThread ui;
    // Declared last, so it is destroyed first, while the UiThread and the pty it uses still exist.
    SerialPort port;
};

TEST(SerialPortCreation, StartsClosedWithTheDefaults) {
    SerialPort port;
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.State(), PortState::Closed);
    EXPECT_EQ(port.ComNumber(), 0);
    EXPECT_EQ(port.Baud(), 19200);
    EXPECT_TRUE(port.PromptForPort);
    EXPECT_TRUE(port.AutoOpen);
    EXPECT_EQ(port.InSize, 4096);
    EXPECT_EQ(port.OutSize, 4096);
    EXPECT_FALSE(port.DeviceError());
}

// The settings are read through the master, which reports the line settings the port applied to
// the pty.
TEST_F(Harness, OpenAppliesRaw8N1AtTheBaudOnEveryOpen) {
    open(4800);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.masterFd(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(pty.baud(), 4800);

    // Whatever a previous user left on the line is replaced at the next open.
    ui.call([&] { port.SetOpen(false); });
    // Turns on parity, two stop bits, canonical mode, echo, XON flow control and CR mapping while
    // the port is closed; the reopen must clear each of them.
    t.c_cflag |= PARENB | CSTOPB;
    t.c_lflag |= ICANON | ECHO;
    t.c_iflag |= IXON | ICRNL;
    ASSERT_EQ(tcsetattr(pty.masterFd(), TCSANOW, &t), 0);
    ui.call([&] { port.SetOpen(true); });
    ASSERT_EQ(tcgetattr(pty.masterFd(), &t), 0);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
}

// Counts are running totals of unread bytes: 5 after the first chunk, then 5 + 3 = 8, not 3,
// because nothing was read in between.
TEST_F(Harness, ReplyInTwoPiecesRaisesTheRunningTotal) {
    open();
    pty.write({1, 2, 3, 4, 5});
    ASSERT_TRUE(rec.waitCounts(1));
    pty.write({6, 7, 8});
    ASSERT_TRUE(rec.waitCounts(2));
    EXPECT_EQ(rec.counts(), (std::vector<std::uint16_t>{5, 8}));
    EXPECT_EQ(readOnUi(8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(errorCode([&] { ui.call([&] { port.ReadByte(); }); }), ErrNothingToRead);
}

TEST_F(Harness, UnreadBytesAreReportedAgainOnlyWhenMoreArrive) {
    // The handler reads bytes 1 and 2 and leaves 3 and 4 unread. When byte 5 arrives, the
    // announced total is 2 + 1 = 3.
    onData = [this](std::uint16_t count) {
        if (count == 4) { // takes two, leaves two
            port.ReadByte();
            port.ReadByte();
        }
    };
    open();
    pty.write({1, 2, 3, 4});
    ASSERT_TRUE(rec.waitCounts(1));
    waitTaken(pty);
    EXPECT_EQ(rec.counts().size(), 1u) << "nothing new arrived, nothing is announced";
    pty.write({5});
    ASSERT_TRUE(rec.waitCounts(2));
    EXPECT_EQ(rec.counts(), (std::vector<std::uint16_t>{4, 3}));
    EXPECT_EQ(readOnUi(3), (Bytes{3, 4, 5}));
}

// Close and reopen happen in one UI call, so bytes 1 to 4 are dropped. The next count is 2, not 6.
TEST_F(Harness, ClosingDiscardsUnreadBytes) {
    open();
    pty.write({1, 2, 3, 4});
    ASSERT_TRUE(rec.waitCounts(1));
    ui.call([&] {
        port.SetOpen(false);
        port.SetOpen(true);
    });
    EXPECT_EQ(errorCode([&] { ui.call([&] { port.ReadByte(); }); }), ErrNothingToRead);
    pty.write({9, 8});
    ASSERT_TRUE(rec.waitCounts(2));
    EXPECT_EQ(rec.counts().back(), 2);
    EXPECT_EQ(readOnUi(2), (Bytes{9, 8}));
}

// The handler runs on the user-interface thread; while it runs the dispatcher
// posts nothing, and the chunks that came meanwhile give one notification.
TEST_F(Harness, DispatcherWaitsForTheHandlerAndFoldsChunksIntoOneNotification) {
    // Holds the first handler call (count 3) on the UI thread until release.open().
    Gate release;
    onData = [&](std::uint16_t count) {
        if (count == 3) {
            release.wait();
        }
    };
    open();
    // The baseline is taken after open, so only posts caused by the writes below are counted.
    const int postedBefore = ui.postedCount();
    pty.write({1, 2, 3});
    ASSERT_TRUE(rec.waitCounts(1));
    // Both later chunks arrive while the handler is blocked; waitTaken makes sure the port holds
    // each one before the posts are counted.
    pty.write({4, 5});
    waitTaken(pty);
    pty.write({6, 7, 8, 9});
    waitTaken(pty);
    EXPECT_EQ(ui.postedCount(), postedBefore + 1) << "posted while the handler ran";
    release.open();
    ASSERT_TRUE(rec.waitCounts(2));
    // The second notification folds everything unread: the 3 from before, plus 2, plus 4, gives 9.
    EXPECT_EQ(rec.counts(), (std::vector<std::uint16_t>{3, 9}));
    // Every notification, including the folded one, ran on the UI thread.
    for (auto id : rec.threads()) {
        EXPECT_EQ(id, ui.id());
    }
    EXPECT_EQ(readOnUi(9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// After 3000 ms the dispatcher stops waiting and may post again; a notification
// that runs late then announces only bytes still unread, so a handler that reads
// exactly the announced count never runs dry.
TEST_F(Harness, LateNotificationsAnnounceOnlyUnreadBytes) {
    Bytes got;
    // Reads exactly the announced count. A throw would mean a notification announced bytes that
    // were already read.
    onData = [&](std::uint16_t count) {
        try {
            for (int i = 0; i < count; ++i) {
                got.push_back(port.ReadByte());
            }
        } catch (const SerialError& e) {
            ADD_FAILURE() << "announced " << count << " bytes: " << e.what();
        }
    };
    open();
    const int postedBefore = ui.postedCount();
    Gate release;
    // This task occupies the UI thread, so the notification for the first chunk is queued but
    // cannot run.
    ui.post([&] { release.wait(); }); // the window is busy
    const auto firstBytes = std::chrono::steady_clock::now();
    pty.write({1, 2, 3, 4, 5});
    waitTaken(pty);
    pty.write({6, 7, 8});
    // Three posts beyond the baseline: the busy task, the first notification, and the one posted
    // after the dispatcher stopped waiting.
    ASSERT_TRUE(eventually([&] { return ui.postedCount() >= postedBefore + 3; }))
        << "the dispatcher gave up waiting and posted again";
    // A lower bound only: a busy machine makes the gap longer, never shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - firstBytes, std::chrono::milliseconds(3000))
        << "the dispatcher waits 3000 ms for the handler before it posts again";
    release.open();
    ASSERT_TRUE(rec.waitCounts(2));
    // rec.add runs before onData, so waitCounts can return while the second handler is still
    // reading. This empty call on the UI thread waits for that handler before got is compared.
    ui.call([] {});
    // The first notification, run late, takes all 5 bytes. The second then announces only the 3
    // still unread.
    EXPECT_EQ(rec.counts(), (std::vector<std::uint16_t>{5, 3}));
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Harness, ReceiveRingFillsWrapsAndLosesNothing) {
    constexpr std::size_t total = 20000;
    Bytes sent(total);
    for (std::size_t i = 0; i < total; ++i) {
        // The values i % 251 do not repeat at any power-of-two boundary, so a chunk placed at the
        // wrong offset after a wrap changes the comparison.
        sent[i] = static_cast<std::uint8_t>(i % 251);
    }
    Bytes got;
    bool sawFull = false;
    onData = [&](std::uint16_t count) {
        // Leave bytes unread until the ring is full, then take part of them.
        std::size_t take = 0;
        // A count of 8192 is taken as the ring being full. Reading 5000 of them frees room, and
        // 3192 stay unread.
        if (count == 8192) {
            sawFull = true;
            take = 5000;
        } else if (got.size() + count == total) {
            take = count;
        }
        for (std::size_t i = 0; i < take; ++i) {
            got.push_back(port.ReadByte());
        }
    };
    open(115200);
    // The device writes on its own thread so this thread can keep polling while the 20000 bytes
    // are sent.
    std::thread device([&] { pty.write(sent); });
    // got is read through ui.call because the handler appends to it on the UI thread.
    ASSERT_TRUE(eventually([&] { return ui.call([&] { return got.size(); }) == total; }));
    device.join();
    EXPECT_TRUE(ui.call([&] { return sawFull; }));
    EXPECT_EQ(ui.call([&] { return got; }), sent);
}

// There is no UiThread or poster here; every call is made directly from the test thread.
TEST(SerialPortSending, FullOutputBufferRefusesBytesAndKeepsTheOrder) {
    PtyPair pty{5};
    SerialPort port;
    port.OutSize = 64;
    port.SetComNumber(pty.comNumber());
    port.SetOpen(true);
    // The device reads nothing, so the pty fills up, then the output ring.
    std::size_t accepted = 0;
    int code = 0;
    // The ten-million cap ends the loop if the output ring never reports full.
    while (code == 0 && accepted < 10'000'000) {
        try {
            port.WriteByte(static_cast<std::uint8_t>(accepted % 251));
            ++accepted;
        } catch (const SerialError& e) {
            code = e.code();
        }
    }
    ASSERT_EQ(code, ErrOutputFull);
    // Every accepted byte must arrive in order and no refused one may slip in, so exactly accepted
    // bytes are read and each is checked against i % 251.
    const Bytes got = pty.read(accepted, Patience);
    ASSERT_EQ(got.size(), accepted);
    for (std::size_t i = 0; i < accepted; ++i) {
        ASSERT_EQ(got[i], i % 251) << "at " << i;
    }
}

TEST_F(Harness, FrameWrittenBeforeABitRateChangeLeavesAtTheOldRate) {
    // 300 baud: the 600 ms pause after the drain leaves the device side ample
    // time to see the old rate when the frame arrives.
    constexpr int oldBaud = 300;
    const Bytes frame{'O', 1, 2, 3, 4, 5, 6, 13};
    open(oldBaud);
    std::vector<int> ratesSeen;
    Bytes got;
    std::thread device([&] {
        // The device reads one byte at a time so that the pty's rate is sampled before each byte.
        // It stops on a full frame or after Patience without data.
        while (got.size() < frame.size() && pty.waitReadable(Patience)) {
            ratesSeen.push_back(pty.baud()); // before taking the bytes
            for (auto b : pty.read(1, 0ms)) {
                got.push_back(b);
            }
        }
    });
    // The writes and the rate change happen in one UI call; only SetBaud is timed.
    const auto elapsed = ui.call([&] {
        for (auto b : frame) {
            port.WriteByte(b);
        }
        const auto start = std::chrono::steady_clock::now();
        port.SetBaud(9600);
        return std::chrono::steady_clock::now() - start;
    });
    device.join();
    EXPECT_EQ(got, frame);
    for (int rate : ratesSeen) {
        EXPECT_EQ(rate, oldBaud);
    }
    EXPECT_EQ(pty.baud(), 9600);
    EXPECT_EQ(ui.call([&] { return port.Baud(); }), 9600);
    // SetBaud must have waited at least the settle time computed for the old rate before
    // switching.
    EXPECT_GE(elapsed, std::chrono::milliseconds(krt::serial::SettleMilliseconds(oldBaud)));
}

// A read starts by reopening the port while the running chain's last step may
// still wait in the output queue: that frame must leave whole, not cut short
// and glued to the next one.
TEST_F(Harness, AFrameWrittenJustBeforeACloseLeavesWhole) {
    // Each of the 20 rounds writes the 6-byte frame and then closes and reopens the port.
    const Bytes frame{'Q', 4, 0, 0, 0, 13};
    constexpr int rounds = 20;
    open(9600);
    Bytes got;
    std::thread device([&] {
        while (got.size() < frame.size() * rounds && pty.waitReadable(Patience)) {
            for (auto b : pty.read(64, 0ms)) {
                got.push_back(b);
            }
        }
    });
    ui.call([&] {
        for (int round = 0; round < rounds; ++round) {
            for (auto b : frame) {
                port.WriteByte(b);
            }
            port.SetOpen(false);
            port.SetOpen(true);
        }
    });
    device.join();
    Bytes expected;
    for (int round = 0; round < rounds; ++round)
        expected.insert(expected.end(), frame.begin(), frame.end());
    // All 20 frames must arrive back to back; a frame cut short by a close would leave got shorter
    // than this.
    EXPECT_EQ(got, expected);
}

TEST_F(Harness, OpenAndBaudSetToTheirCurrentValuesDoNothing) {
    // At 50 baud a real change would pause 3.6 s and a reopen would drop bytes.
    open(50);
    pty.write({1, 2, 3});
    ASSERT_TRUE(rec.waitCounts(1));
    const auto elapsed = ui.call([&] {
        const auto start = std::chrono::steady_clock::now();
        port.SetOpen(true);
        port.SetBaud(50);
        return std::chrono::steady_clock::now() - start;
    });
    EXPECT_LT(elapsed, std::chrono::milliseconds(krt::serial::SettleMilliseconds(50)));
    pty.write({4});
    ASSERT_TRUE(rec.waitCounts(2));
    EXPECT_EQ(rec.counts(), (std::vector<std::uint16_t>{3, 4})) << "the first bytes were kept";
    EXPECT_EQ(pty.baud(), 50);

    // A closed port only stores the rate, for the next open.
    ui.call([&] {
        port.SetOpen(false);
        port.SetBaud(9600);
    });
    EXPECT_EQ(pty.baud(), 50);
    ui.call([&] { port.SetOpen(true); });
    EXPECT_EQ(pty.baud(), 9600);
}

// The link's read chain closes, reopens and writes from inside the reply
// handler; with and without a poster (handler on the dispatcher thread).
class CloseInsideHandler : public ::testing::TestWithParam<bool> {};

TEST_P(CloseInsideHandler, ReopensAFreshPortAndItsWritesGoOut) {
    // True routes the handler through the UiThread; false runs it on the port's dispatcher thread.
    const bool withPoster = GetParam();
    PtyPair pty{5};
    UiThread ui;
    SerialPort port;
    if (withPoster) {
        port.SetPoster(ui.poster());
    }
    // These are atomics because without a poster the handler runs on another thread than the
    // checks below.
    std::atomic<int> rounds{0};
    std::atomic<int> failures{0};
    port.OnTriggerAvail = [&](SerialPort& p, std::uint16_t count) {
        try {
            const std::uint8_t b = p.ReadByte(); // leaves count - 1 bytes unread
            (void)count;
            p.SetOpen(false);
            if (p.State() != PortState::Closed) {
                ++failures;
            }
            p.SetOpen(true);
            p.WriteByte(static_cast<std::uint8_t>(b + 1));
            p.WriteByte(0xEE);
            ++rounds;
        } catch (const SerialError&) {
            ++failures;
        }
    };
    // With a poster, calls go through the UI thread as the window program makes them; without one,
    // they are made directly.
    auto run = [&](auto f) { withPoster ? ui.call(f) : f(); };
    run([&] {
        port.SetComNumber(pty.comNumber());
        port.SetOpen(true);
    });
    for (int i = 0; i < 20; ++i) {
        // Three bytes; the handler reads one and its close drops the other two.
        pty.write({static_cast<std::uint8_t>(10 * i), 0xAA, 0xBB});
        const Bytes reply = pty.read(2, Patience);
        ASSERT_EQ(reply, (Bytes{static_cast<std::uint8_t>(10 * i + 1), 0xEE})) << "round " << i;
    }
    EXPECT_EQ(rounds.load(), 20);
    EXPECT_EQ(failures.load(), 0);
    bool open = false;
    run([&] { open = port.Open(); });
    EXPECT_TRUE(open);
}

INSTANTIATE_TEST_SUITE_P(PosterOrNot, CloseInsideHandler, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "WithPoster" : "OnDispatcherThread";
                         });

TEST_F(Harness, UnplugIsReportedOnceOnTheUiThreadAndNothingHangs) {
    // The first notification shows the reader is running before the master is closed.
    open();
    pty.write({1});
    ASSERT_TRUE(rec.waitCounts(1));
    EXPECT_FALSE(ui.call([&] { return port.DeviceError(); }));
    pty.closeMaster();
    ASSERT_TRUE(rec.waitErrors(1));
    // The pause gives the reader time to report a second time, which must not happen.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.errors().size(), 1u);
    const auto recorded = ui.call([&] { return port.DeviceError(); });
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->code(), rec.errors().front());
    // A device error carries a negative code, and a later write throws that same code.
    EXPECT_LT(recorded->code(), 0);
    // The device is gone: a write says so instead of vanishing.
    EXPECT_EQ(errorCode([&] { ui.call([&] { port.WriteByte(1); }); }), recorded->code());
    ui.call([&] { port.SetOpen(false); });
    EXPECT_EQ(ui.call([&] { return port.State(); }), PortState::Closed);
}

// A rate change right after the unplug, before or after the reader has
// noticed it, raises nothing of its own: the device-error event is the one report.
TEST_F(Harness, ARateChangeAfterAnUnplugAddsNoSecondReport) {
    // Each round uses a fresh pty. Without noticed, the rate change races the reader's discovery;
    // with it, the event has already been delivered.
    for (const bool noticed : {false, true}) {
        SCOPED_TRACE(noticed ? "after the event" : "before the event");
        PtyPair gone{5};
        ui.call([&] {
            port.SetOpen(false);
            port.SetComNumber(gone.comNumber());
            port.SetBaud(4800);
            port.SetOpen(true);
        });
        // Errors accumulate across rounds, so each round compares against its own baseline.
        const auto before = rec.errors().size();
        gone.closeMaster();
        if (noticed) {
            ASSERT_TRUE(rec.waitErrors(before + 1));
        }
        // SetBaud must neither throw nor add a report, and it still stores 9600.
        EXPECT_EQ(errorCode([&] { ui.call([&] { port.SetBaud(9600); }); }), 0);
        ASSERT_TRUE(rec.waitErrors(before + 1));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(rec.errors().size(), before + 1);
        EXPECT_EQ(ui.call([&] { return port.Baud(); }), 9600);
    }
}

TEST(SerialPortOpen, MissingPortFailsWithNotFoundAndOpensOnceItExists) {
    PtyPair pty{5};
    struct Case {
        const char* name;
        int comNumber;
        std::function<void()> breakIt;
    };
    // A COM6 entry in the ports directory that points at a device path which does not exist.
    const std::string dangling = pty.portsDir() + "/COM6";
    const Case cases[] = {
        {"no entry and no ttyS device", 250, [] {}},
        {"link to a missing device", 6,
         [&] { std::filesystem::create_symlink("/dev/krt-no-such-device", dangling); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        // A fresh port per case; after the failed open, the same object must still open on the
        // pty's number.
        SerialPort port;
        port.SetComNumber(c.comNumber);
        EXPECT_EQ(errorCode([&] { port.SetOpen(true); }), ErrPortNotFound);
        EXPECT_EQ(port.State(), PortState::Closed);
        port.SetComNumber(pty.comNumber());
        EXPECT_NO_THROW(port.SetOpen(true));
        EXPECT_TRUE(port.Open());
    }
}

TEST(SerialPortOpen, PortHeldByAnotherOpenFailsWithInUseAndOpensOnceFreed) {
    PtyPair pty{5};
    auto holder = std::make_unique<SerialPort>();
    holder->SetComNumber(pty.comNumber());
    holder->SetOpen(true);
    SerialPort port;
    port.SetComNumber(pty.comNumber());
    // The second open of a number already held fails without touching the holder.
    EXPECT_EQ(errorCode([&] { port.SetOpen(true); }), ErrPortInUse);
    EXPECT_EQ(port.State(), PortState::Closed);
    holder.reset(); // destroying the holder closes its port
    EXPECT_NO_THROW(port.SetOpen(true));
    port.WriteByte(0x42);
    EXPECT_EQ(pty.read(1), Bytes{0x42});
}

TEST(SerialPortOpen, OtherSystemErrorsGiveTheNegatedErrnoAndItsText) {
    PtyPair pty{5};
    const std::string file = pty.portsDir() + "/COM7";
    // A regular file named COM7; opening it must end with the terminal error ENOTTY.
    std::ofstream(file) << "not a terminal";
    SerialPort port;
    port.SetComNumber(7);
    try {
        port.SetOpen(true);
        FAIL() << "a regular file opened as a port";
    } catch (const SerialError& e) {
        // The code is the negated errno, and what() is that error's standard text.
        EXPECT_EQ(e.code(), -ENOTTY);
        EXPECT_STREQ(e.what(), std::strerror(ENOTTY));
    }
    EXPECT_EQ(port.State(), PortState::Closed);
}

TEST(SerialPortOpen, PortNumberZeroAsksTheChooser) {
    PtyPair pty{5};
    struct Case {
        const char* name;
        bool prompt;
        bool hasChooser;
        std::optional<int> answer;
        // The chooser is asked only when prompting is on and one is set. A declined or missing
        // answer gives ErrNoPortChosen and leaves the number at 0.
        int expected; // 0: opens on the answered port
    };
    const Case cases[] = {
        {"no chooser", true, false, {}, ErrNoPortChosen},
        {"chooser declines", true, true, std::nullopt, ErrNoPortChosen},
        {"prompting off", false, true, 5, ErrNoPortChosen},
        {"chooser answers", true, true, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPort port;
        port.PromptForPort = c.prompt;
        int asked = 0;
        if (c.hasChooser) {
            port.SetPortChooser([&] {
                ++asked;
                return c.answer;
            });
        }
        EXPECT_EQ(errorCode([&] { port.SetOpen(true); }), c.expected);
        EXPECT_EQ(port.Open(), c.expected == 0);
        EXPECT_EQ(port.ComNumber(), c.expected == 0 ? 5 : 0);
        EXPECT_EQ(asked, c.prompt && c.hasChooser ? 1 : 0);
    }
}

TEST(SerialPortOpen, ChangingTheNumberOfAnOpenPortReopensOnTheNewOne) {
    PtyPair first{3};
    // The second pty shares the first one's ports directory, so both numbers resolve side by side.
    PtyPair second{4, first.portsDir()};
    SerialPort port;
    port.SetComNumber(3);
    port.SetOpen(true);
    port.SetComNumber(4);
    EXPECT_TRUE(port.Open());
    port.WriteByte(0x24);
    EXPECT_EQ(second.read(1), Bytes{0x24});
    // A fresh port can open number 3, which shows the renumbering closed the first pty.
    SerialPort other; // the first port was released
    other.SetComNumber(3);
    EXPECT_NO_THROW(other.SetOpen(true));
}

TEST(SerialPortOpen, ReadOrWriteOnAClosedPortOpensItWhenItCan) {
    PtyPair pty{5};
    struct Case {
        const char* name;
        bool autoOpen;
        int comNumber;
        int expected;
    };
    // Each failure reports ErrNoPortAvailable, even the missing port that an explicit open reports
    // as ErrPortNotFound. Prompting is off, so number 0 asks nobody.
    const Case cases[] = {
        {"auto-open with a number", true, 5, 0},
        {"auto-open off", false, 5, ErrNoPortAvailable},
        {"no number", true, 0, ErrNoPortAvailable},
        {"number of a missing port", true, 250, ErrNoPortAvailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPort port;
        port.AutoOpen = c.autoOpen;
        port.PromptForPort = false;
        port.SetComNumber(c.comNumber);
        EXPECT_EQ(errorCode([&] { port.WriteByte(0x31); }), c.expected);
        EXPECT_EQ(port.Open(), c.expected == 0);
        if (c.expected == 0) {
            EXPECT_EQ(pty.read(1), Bytes{0x31});
        }
    }
}

} // namespace
