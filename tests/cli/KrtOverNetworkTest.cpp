// krt reaches a controller behind Debian's ser2net, by a ports-folder entry
// that names the server or by --device with its address.
#include <gtest/gtest.h>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"
#include "fixtures/Ser2net.h"

namespace krt::cli::test {
namespace {

TEST_F(KrtAgainstSim, CommandsReachAControllerBehindASerialServer) {
    if (!krt::test::HaveSer2net())
        GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
    fs::create_directories(dir_ / "sim");
    // The emulator's own link goes to a folder of its own; COM6 names the server.
    std::ofstream(StateFile(1)) << sim::formatState(Configured(4800));
    krt::test::SimProcess emulator(dir_ / "sim", 1, {"--state", StateFile(1).string()});
    const auto server = krt::test::ServeAsPort(emulator.devicePath(), dir_.string(), 6);

    const auto found = RunKrt({"-v", "--port", "6", "identify"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_EQ(found.out, "KRT-Zara on COM6: firmware 1.1, 4800 baud\n");
    EXPECT_EQ(Lines(found.err).at(0), "COM6 = " + (dir_ / "COM6").string() + " -> " + server->address());

    // The host baud switched through the server, and found again at the new rate.
    ExpectSuccess(RunKrt({"--port", "6", "baud", "9600"}));
    EXPECT_EQ(Held(1).parameters[1], 9600);
    const auto direct = RunKrt({"--device", server->address(), "set", "delay", "300"});
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(Held(1).parameters[4], 300);

    const auto bad = RunKrt({"--device", "rfc2217://mast.example", "identify"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "krt: rfc2217://mast.example is not a network port address (rfc2217://HOST:PORT or "
                       "tcp://HOST:PORT)\n");
}

TEST_F(KrtAgainstSim, TheFirmwareIsReplacedThroughASerialServer) {
    if (!krt::test::HaveSer2net())
        GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
    const std::string hex = (dir_ / "app12.hex").string();
    const std::string image = (dir_ / "app12.acy").string();
    ASSERT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
    ExpectSuccess(RunKrt({"compile", hex, image}));
    fs::create_directories(dir_ / "sim");
    std::ofstream(StateFile(1)) << sim::formatState(Configured(9600));
    krt::test::SimProcess emulator(dir_ / "sim", 1, {"--state", StateFile(1).string()});
    const auto server = krt::test::ServeAsPort(emulator.devicePath(), dir_.string(), 6);

    const auto flashed = RunKrt({"--port", "6", "flash", image});
    EXPECT_EQ(flashed.exitCode, 0) << flashed.err;
    EXPECT_EQ(flashed.out, "KRT-Zara on COM6 now runs firmware 1.2\n");
}

TEST_F(KrtAgainstSim, AServerThatStopsMidTransferGivesOneClearLine) {
    if (!krt::test::HaveSer2net())
        GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
    const std::string hex = (dir_ / "app12.hex").string();
    const std::string image = (dir_ / "app12.acy").string();
    ASSERT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
    ExpectSuccess(RunKrt({"compile", hex, image}));
    fs::create_directories(dir_ / "sim");
    std::ofstream(StateFile(1)) << sim::formatState(Configured(9600));
    // Every page sent, at the line's own pace: the transfer takes half a minute.
    krt::test::SimProcess emulator(dir_ / "sim", 1,
                                   {"--state", StateFile(1).string(), "--wire", "--boot-protocol", "1"});
    auto server = krt::test::ServeAsPort(emulator.devicePath(), dir_.string(), 6);

    KrtChild krt({"-v", "--port", "6", "flash", image});
    ASSERT_TRUE(krt.WaitForErr("Written "));
    server->stop();
    const auto r = krt.Finish();
    EXPECT_EQ(r.exitCode, 1);
    const auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("waits in its bootloader and needs a firmware update"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the connection was"), std::string::npos) << r.err;
}

} // namespace
} // namespace krt::cli::test
