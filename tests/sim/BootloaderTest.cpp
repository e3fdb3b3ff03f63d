// The emulated controller's bootloader side, in-process: bytes in, bytes out.
#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"
#include "sim/Controller.h"

#include <gtest/gtest.h>

namespace krt::sim {
namespace {

namespace proto = firmware::proto;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBaud = 9600;

class Rig {
public:
    explicit Rig(ControllerOptions options = {}) : c(options) {}

    // Sends bytes at `at` and returns every response parsed from what came back
    // by `settle` later (shorter than the bootloader's listening time).
    std::vector<proto::Response> send(const Bytes& bytes, Time at, Time settle = 50ms)
    {
        c.receive(bytes, at, kBaud);
        c.advance(at + settle);
        std::vector<proto::Response> out;
        for (auto& t : c.takeTransmissions()) {
            parser.feed(t.bytes);
            raw.insert(raw.end(), t.bytes.begin(), t.bytes.end());
        }
        while (auto r = parser.next())
            out.push_back(*r);
        return out;
    }
    Bytes sign() const { return Bytes(proto::kSignText.begin(), proto::kSignText.end()); }

    Controller c;
    proto::ResponseParser parser;
    Bytes raw;
};

TEST(Bootloader, TheSignTextRestartsTheApplicationIntoTheBootloader)
{
    Rig rig;
    EXPECT_FALSE(rig.c.inBootloader());
    EXPECT_TRUE(rig.send(rig.sign(), 0ms).empty());  // restarting: the first sign only wakes it
    EXPECT_TRUE(rig.c.inBootloader());
    const auto answer = rig.send(rig.sign(), 100ms);
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(answer[0].code, proto::kInfo);
    const auto info = proto::decodeInfo(answer[0].payload, nullptr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->signature, 0x1E950Fu);
    EXPECT_EQ(info->appFlashSize, 30720u);
    EXPECT_TRUE(info->appValid);
    EXPECT_EQ(info->appVersion, 11);
}

TEST(Bootloader, PagesVerifyAndGoStartTheNewApplication)
{
    Rig rig;
    rig.send(rig.sign(), 0ms);
    rig.send(rig.sign(), 100ms);
    auto app = makeApplication(42, 30720);
    Time t = 200ms;
    for (std::uint16_t page = 0; page < 240; ++page, t += 1ms) {
        const auto r = rig.send(proto::encodeWritePage(page, std::span(app).subspan(page * 128u, 128)), t);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].code, proto::kAck) << page;
        EXPECT_EQ(proto::getU16(r[0].payload, 0), page);
    }
    EXPECT_FALSE(rig.c.bootloader().flash().valid);  // written, not yet verified
    EXPECT_EQ(rig.send(proto::encodeGo(), t += 1ms).at(0).code, proto::kNak);
    EXPECT_EQ(rig.send(proto::encodeVerify(firmware::crc32(app) ^ 1), t += 1ms).at(0).code, proto::kNak);
    EXPECT_EQ(rig.send(proto::encodeVerify(firmware::crc32(app)), t += 1ms).at(0).code, proto::kAck);
    EXPECT_EQ(rig.send(proto::encodeGo(), t += 1ms).at(0).code, proto::kAck);
    EXPECT_FALSE(rig.c.inBootloader());
    rig.raw.clear();
    rig.send({'I', 2, 13}, t += 100ms);
    EXPECT_EQ(rig.raw, (Bytes{'I', 2, 0, 0, 42, 0, 0, 13}));
}

}  // namespace
}  // namespace krt::sim
