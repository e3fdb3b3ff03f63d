// krt reaches a controller behind Debian's ser2net, by a ports-folder entry
// that names the server or by --device with its address.
#include <gtest/gtest.h>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"
#include "fixtures/Ser2net.h"

namespace krt::cli::test {
namespace {

class KrtOverNetwork : public KrtAgainstSim {
protected:
    void SetUp() override {
        if (!krt::test::HaveSer2net())
            GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
        KrtAgainstSim::SetUp();
    }
    void TearDown() override {
        server_.reset();
        emulator_.reset();
        KrtAgainstSim::TearDown();
    }

    // The emulator holding `state`, its own link in a folder of its own; COM6 names the server in front of it.
    void Serve(const sim::ControllerState& state, std::vector<std::string> options = {}) {
        fs::create_directories(dir_ / "sim");
        std::ofstream(StateFile(1)) << sim::formatState(state);
        options.insert(options.end(), {"--state", StateFile(1).string()});
        emulator_ = std::make_unique<krt::test::SimProcess>(dir_ / "sim", 1, options);
        server_ = krt::test::ServeAsPort(emulator_->devicePath(), dir_.string(), 6);
    }


    std::unique_ptr<krt::test::SimProcess> emulator_;
    std::unique_ptr<krt::test::Ser2net> server_;
};

TEST_F(KrtOverNetwork, CommandsReachAControllerBehindASerialServer) {
    Serve(Configured(4800));
    const auto found = RunKrt({"-v", "--port", "6", "identify"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_EQ(found.out, "KRT-Zara on COM6: firmware 1.1, 4800 baud\n");
    EXPECT_EQ(Lines(found.err).at(0), "COM6 = " + (dir_ / "COM6").string() + " -> " + server_->address());

    // The host baud switched through the server, and found again at the new rate.
    { const auto b = RunKrt({"-v", "--port", "6", "baud", "9600"}); EXPECT_EQ(b.exitCode, 0) << b.err; }
    EXPECT_EQ(Held(1).parameters[1], 9600);
    const auto direct = RunKrt({"--device", server_->address(), "set", "delay", "300"});
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(Held(1).parameters[4], 300);

    const auto bad = RunKrt({"--device", "rfc2217://mast.example", "identify"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "krt: rfc2217://mast.example is not a network port address (rfc2217://HOST:PORT or "
                       "tcp://HOST:PORT)\n");
}

TEST_F(KrtOverNetwork, TheFirmwareIsReplacedThroughASerialServer) {
    const std::string image = Image();
    Serve(Configured(9600));
    const auto flashed = RunKrt({"--port", "6", "flash", image});
    EXPECT_EQ(flashed.exitCode, 0) << flashed.err;
    EXPECT_EQ(flashed.out, "KRT-Zara on COM6 now runs firmware 1.2\n");
}

TEST_F(KrtOverNetwork, AServerThatStopsMidTransferGivesOneClearLine) {
    const std::string image = Image();
    // Every page sent, at the line's own pace: the transfer takes half a minute.
    Serve(Configured(9600), {"--wire", "--boot-protocol", "1"});
    KrtChild krt({"-v", "--port", "6", "flash", image});
    ASSERT_TRUE(krt.WaitForErr("Written "));
    server_->stop();
    const auto r = krt.Finish();
    EXPECT_EQ(r.exitCode, 1);
    const auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("waits in its bootloader and needs a firmware update"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the connection was"), std::string::npos) << r.err;
}

} // namespace
} // namespace krt::cli::test
