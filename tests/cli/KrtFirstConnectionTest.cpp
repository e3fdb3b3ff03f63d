// The first connection after something went before it: krt started right
// after another krt was stopped in the middle of a read, and a controller that
// does not answer. What krt says must be what happened on the line.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"
#include "fixtures/CatHolder.h"

namespace krt::cli::test {
namespace {

// The replies to the stopped read are still on their way when identify opens
// the port; taken for answers, they put the identify's own answer out of step.
TEST_F(KrtAgainstSim, IdentifyRightAfterAStoppedReadFindsTheControllerEveryTime) {
    // At the line's own pace, so a reply is on the line when the read stops.
    Start(2, Configured(9600), {"--wire"});
    int found = 0;
    for (int run = 0; run < 10; ++run) {
        {
            KrtChild read({"-v", "--port", "2", "read"});
            ASSERT_TRUE(read.WaitForErr("RXD ", 3));
            read.Signal(SIGTERM);
            EXPECT_EQ(read.Finish().exitCode, 128 + SIGTERM);
        }
        const auto identified = RunKrt({"--port", "2", "identify"});
        EXPECT_EQ(identified.err.find("bootloader"), std::string::npos) << identified.err;
        found += identified.exitCode == 0 && identified.out == "KRT-Zara on COM2: firmware 1.1, 9600 baud\n" ? 1 : 0;
    }
    EXPECT_EQ(found, 10);
}

// The bootloader's call makes a running application restart into its
// bootloader, which then answers: that answer says nothing of where the
// controller was. Only a bootloader that waited before the call may be named.
TEST_F(KrtAgainstSim, OnlyABootloaderThatWaitsIsNamedWhenNoControllerAnswers) {
    const struct {
        const char* options;
        std::vector<std::string> simOptions;
        const char* said; // after "no controller answers on COM2 at 4800 or 9600 baud"
    } cases[] = {
        {"an application that never answers", {"--silent"}, ""},
        {"an application at 4800 baud that never answers", {"--silent", "--baud", "4800"}, ""},
        {"no application", {"--erased"},
         ": the controller waits in its bootloader without a complete firmware (an update was cut short); "
         "run krt flash IMAGE to complete it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Start(2, std::nullopt, c.simOptions);
        const auto r = RunKrt({"--port", "2", "identify"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, std::string("krt: no controller answers on COM2 at 4800 or 9600 baud") + c.said + "\n");
        sims_.clear();
        fs::remove(StateFile(2));
    }
}

// Another program reading the port without any lock would take the answers:
// krt does not share the port, and names the program and its pid. The
// emulator, which holds the other end of the same pty, is no such program.
TEST_F(KrtAgainstSim, ACatReadingThePortIsNamedWithItsPid) {
    auto& sim = Start(3, Configured(9600));
    ExpectSuccess(RunKrt({"--port", "3", "identify"})); // the emulator alone holds no port
    auto holder = std::make_unique<krt::test::CatHolder>(sim.devicePath());
    const pid_t cat = holder->pid();
    // Until the cat has the pty open, krt may still find it free.
    KrtResult r;
    for (int i = 0; i < 100 && r.err.find("cat") == std::string::npos; ++i)
        r = RunKrt({"--port", "3", "identify"});
    const auto listed = RunKrt({"ports"});
    holder.reset();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "krt: Port COM3 is in use by another program, which has it open without a lock: " +
                         sim.devicePath() + " is open in cat, pid " + std::to_string(cat) +
                         ": quit that program (or stop its service), then try again\n");
    EXPECT_NE(listed.out.find("In use by cat, pid " + std::to_string(cat)), std::string::npos) << listed.out;
    ExpectSuccess(RunKrt({"--port", "3", "identify"}));
}

} // namespace
} // namespace krt::cli::test
