// krt stopped by Ctrl+C, a closed terminal or kill, at a chosen moment of a
// real run against the emulator: it stops between frames, closes the port,
// removes its temporary folder and says what state the controller is left in.
// The handlers themselves are tried in this process.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"
#include "cli/Interrupt.h"

namespace krt::cli::test {
namespace {

int CountLines(const std::string& text, const std::string& part) {
    int n = 0;
    for (const std::string& line : Lines(text))
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::string LastLine(const std::string& text) {
    const auto lines = Lines(text);
    return lines.empty() ? std::string() : lines.back();
}

// Whether the thread `tid` of this process sleeps (here: in its blocking read).
bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(") ");
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// The handlers in this process: a signal interrupts no system call (the serial
// workers and file writes go on until the command decides to stop), and the
// first signal is the one the command ends with.
TEST(InterruptHandlers, TheFirstSignalIsKeptAndABlockingCallGoesOn) {
    ClearInterrupt();
    {
        const InterruptHandlers handlers;
        int line[2];
        ASSERT_EQ(::pipe(line), 0);
        std::atomic<pid_t> tid{0};
        ssize_t got = 0;
        int error = 0;
        std::thread reader([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            char byte = 0;
            got = ::read(line[0], &byte, 1);
            error = errno;
        });
        while (tid == 0 || !Sleeping(tid))
            std::this_thread::yield();
        ::pthread_kill(reader.native_handle(), SIGINT);
        while (InterruptSignal() == 0)
            std::this_thread::yield();
        ASSERT_EQ(::write(line[1], "x", 1), 1);
        reader.join();
        ::close(line[0]);
        ::close(line[1]);
        EXPECT_EQ(got, 1) << "the read ended with: " << std::strerror(error);

        ::raise(SIGTERM);
        EXPECT_EQ(InterruptSignal(), SIGINT);
        EXPECT_EQ(Interruption(InterruptSignal(), "x").exit(), InterruptExit(SIGINT));
        EXPECT_EQ(static_cast<int>(InterruptExit(SIGINT)), 130);
    }
    ClearInterrupt();
}

TEST_F(KrtAgainstSim, ASignalStopsAReadBetweenFramesAndNothingIsChanged) {
    // Each reply 30 ms late: the read takes seconds, the signal comes in the middle.
    auto& sim = Start(1, Configured(9600), {"--delay", "30"});
    const std::string before = ReadFile(StateFile(1));
    const fs::path file = dir_ / "backup.krt";
    const struct {
        int signal;
        const char* name;
        std::vector<std::string> target;
    } cases[] = {
        {SIGINT, "SIGINT", {"--port", "1"}},
        {SIGTERM, "SIGTERM", {"--device", sim.devicePath()}},
        {SIGHUP, "SIGHUP", {"--port", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.target;
        args.insert(args.end(), {"-v", "read", "-o", file.string()});
        KrtChild krt(args);
        ASSERT_TRUE(krt.WaitForErr("RXD", 8));
        krt.Signal(c.signal);
        const auto r = krt.Finish();
        EXPECT_EQ(r.exitCode, 128 + c.signal);
        const std::string port = c.target[1] == "1" ? "COM1" : sim.devicePath();
        EXPECT_EQ(LastLine(r.err), std::string("krt: interrupted (") + c.name + "): nothing was changed on " + port);
        EXPECT_EQ(r.out, "");
        // Each reply taken sends the next frame; after the signal none is sent.
        EXPECT_LE(CountLines(r.err, "TXD:"), CountLines(r.err, "RXD") + 2) << r.err;
        EXPECT_LT(CountLines(r.err, "RXD"), 22 + 14 + 4 * Points) << "the read went on to its end";
        EXPECT_FALSE(fs::exists(file));
        // The folder that reaches a device by its path is gone.
        EXPECT_TRUE(fs::is_empty(TempDir()));
    }
    EXPECT_EQ(ReadFile(StateFile(1)), before);
    // The port is free again at once.
    ExpectSuccess(RunKrt({"--port", "1", "identify"}));
}

TEST_F(KrtAgainstSim, ARestoreStoppedMidWriteNamesWhatItWroteAndAsksForAnotherRun) {
    const auto source = Configured(9600);
    Start(1, source);
    const auto factory = sim::factoryState({9600, Points, 112, 987});
    Start(2, factory, {"--delay", "30"});
    const fs::path file = dir_ / "backup.krt";
    ExpectSuccess(RunKrt({"--port", "1", "read", "-o", file.string()}));

    KrtChild krt({"-v", "--port", "2", "restore", file.string()});
    // The chained write has reached parameter 6 (the speed angle).
    ASSERT_TRUE(krt.WaitForErr("TXD:51 06 01"));
    krt.Signal(SIGINT);
    const auto r = krt.Finish();
    EXPECT_EQ(r.exitCode, 130);
    const std::string last = LastLine(r.err);
    EXPECT_EQ(last.rfind("krt: interrupted (SIGINT): on COM2 written: host baud, protocol, speed-function, ", 0), 0u)
        << last;
    const std::string advice = "; the controller holds a partial configuration; run the restore again";
    ASSERT_GT(last.size(), advice.size());
    EXPECT_EQ(last.substr(last.size() - advice.size()), advice) << last;
    EXPECT_EQ(last.find("table"), std::string::npos) << last;
    const auto held = Held(2);
    EXPECT_EQ(held.parameters[0], source.parameters[0]);
    EXPECT_EQ(held.parameters[2], source.parameters[2]);
    EXPECT_EQ(held.tables, factory.tables) << "the point tables were not reached";

    // As it says: run the restore again, and the controller holds the file.
    ExpectBackedUp(RunKrt({"--port", "2", "restore", file.string()}), "Restore");
    EXPECT_EQ(Held(2).tables[0][Points - 1], source.tables[0][Points - 1]);
}

TEST_F(KrtAgainstSim, AFlashStoppedMidTransferLeavesTheBootloaderWaitingAndIdentifySaysSo) {
    const std::string image = Image();
    {
        // At the line's own pace the transfer takes half a minute.
        Start(3, Configured(9600), {"--wire"});
        KrtChild krt({"-v", "--port", "3", "flash", image});
        ASSERT_TRUE(krt.WaitForErr("Written "));
        krt.Signal(SIGINT);
        const auto r = krt.Finish();
        EXPECT_EQ(r.exitCode, 130);
        EXPECT_EQ(LastLine(r.err), "krt: interrupted (SIGINT): the transfer to COM3 stopped at a page boundary; "
                                   "the controller waits in its bootloader; run flash again to complete");
        EXPECT_EQ(r.out, "");
        sims_.clear();
    }
    // The same controller (its flash is in the state file), now at full speed.
    Start(3, std::nullopt);
    const auto identified = RunKrt({"--port", "3", "identify"});
    EXPECT_EQ(identified.exitCode, 1);
    EXPECT_EQ(Lines(identified.err).size(), 1u) << identified.err;
    EXPECT_NE(identified.err.find("waits in its bootloader"), std::string::npos) << identified.err;
    EXPECT_NE(identified.err.find("run krt flash IMAGE"), std::string::npos) << identified.err;

    const auto completed = RunKrt({"--port", "3", "flash", image});
    EXPECT_EQ(completed.exitCode, 0) << completed.err;
    EXPECT_EQ(completed.out, "KRT-Zara on COM3 now runs firmware 1.2\n");
}

// A transfer that fails after pages were written ends with the library's own
// word on what the controller needs now, not with "was not written".
TEST_F(KrtAgainstSim, AFlashThatFailsAfterWritingSaysTheControllerNeedsAnUpdate) {
    const std::string image = Image();
    auto& sim = Start(3, Configured(9600), {"--wire"});
    KrtChild krt({"-v", "--port", "3", "flash", image});
    ASSERT_TRUE(krt.WaitForErr("Written "));
    ::kill(sim.pid(), SIGUSR1); // the controller loses its power mid-transfer
    const auto r = krt.Finish();
    EXPECT_EQ(r.exitCode, 1);
    const std::string last = LastLine(r.err);
    EXPECT_EQ(last.find("not written"), std::string::npos) << last;
    EXPECT_NE(last.find("waits in its bootloader and needs a firmware update"), std::string::npos) << last;
}

// An application deaf to the bootloader's call: krt asks for the power cycle
// while it still calls, and the cycle lets the update through.
TEST_F(KrtAgainstSim, AFlashToADeafApplicationAsksForAPowerCycleWhileItRuns) {
    const std::string image = Image();
    auto& sim = Start(3, Configured(9600), {"--deaf-app"});
    const std::string advice = "krt: no bootloader answered; switch the controller off and on while this runs";
    KrtChild krt({"--port", "3", "flash", image});
    ASSERT_TRUE(krt.WaitForErr(advice));
    ::kill(sim.pid(), SIGUSR1); // the user switches it off and on
    const auto r = krt.Finish();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "KRT-Zara on COM3 now runs firmware 1.2\n");
    EXPECT_EQ(CountLines(r.err, "switch the controller off and on"), 1) << r.err;
}

} // namespace
} // namespace krt::cli::test
