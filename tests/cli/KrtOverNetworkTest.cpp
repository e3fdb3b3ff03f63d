// krt reaches a controller behind Debian's ser2net, by a ports-folder entry
// that names the server or by --device with its address.
#include <gtest/gtest.h>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"
#include "firmware/ImageFile.h"
#include "fixtures/DelayProxy.h"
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

// The configuration over a path to a mast (150 ms each way, a poor mobile
// link): every answer comes a round trip late, later than the identify's
// 200 ms on a local line, and each command still finds and reads the controller.
TEST_F(KrtOverNetwork, TheConfigurationTravelsASlowPath) {
    using namespace std::chrono_literals;
    Serve(Configured(9600));
    krt::test::DelayProxy path(server_->port(), 150ms);
    const auto found = RunKrt({"--device", path.address(), "identify"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_NE(found.out.find("firmware 1.1, 9600 baud"), std::string::npos) << found.out;
    const auto set = RunKrt({"--device", path.address(), "set", "delay", "300"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(Held(1).parameters[4], 300);
    const auto read = RunKrt({"--device", path.address(), "read"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_NE(read.out.find("Delay before move:  300 ms\n"), std::string::npos) << read.out;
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

// A controller at a remote mast: ser2net in front of it, a path that holds
// every byte `oneWay` in each direction in front of that, and the bootloader
// at the line's pace. Waiting for the answers as on a local line gave up at
// page 0 at 40 ms each way.
TEST_F(KrtOverNetwork, TheFirmwareIsReplacedOverASlowPath) {
    using namespace std::chrono_literals;
    // A small part keeps the transfer short: 32 pages of 128 bytes, none blank,
    // so every page crosses the path; the version word at the end is 1.2.
    constexpr std::size_t AppFlash = 4096;
    std::vector<std::uint8_t> data(AppFlash);
    for (std::size_t i = 0; i < AppFlash; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    data[AppFlash - 2] = 0;
    data[AppFlash - 1] = 12;
    const std::string image = (dir_ / "small.acy").string();
    {
        const auto bytes = firmware::encodeImage(128, data, 0x1E950F);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    for (const auto oneWay : {40ms, 150ms}) {
        SCOPED_TRACE(std::to_string(oneWay.count()) + " ms each way");
        fs::create_directories(dir_ / "sim");
        // Without an application: the controller waits in its bootloader, so
        // krt goes there without a configuration read across the path first.
        krt::test::SimProcess emulator(dir_ / "sim", 1,
                                       {"--wire", "--erased", "--flash", "8192", "--app-flash", "4096"});
        krt::test::Ser2net server(emulator.devicePath());
        krt::test::DelayProxy path(server.port(), oneWay);
        const auto flashed = RunKrt({"-v", "--device", path.address(), "flash", image});
        EXPECT_EQ(flashed.exitCode, 0) << flashed.err;
        EXPECT_NE(flashed.out.find("now runs firmware 1.2\n"), std::string::npos) << flashed.out;
        EXPECT_NE(flashed.err.find("Verified: CRC-32"), std::string::npos) << flashed.err;
    }
}

} // namespace
} // namespace krt::cli::test
