// The emulated controller's bootloader side, in-process: bytes in, bytes out.
#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"
#include "sim/Controller.h"

#include <gtest/gtest.h>

#include <optional>

namespace krt::sim {
namespace {

namespace proto = firmware::proto;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every request in this file goes to the controller at this rate through Rig::send.
constexpr int kBaud = 9600;

// Couples a Controller with one ResponseParser that is fed everything the controller transmits.
// The parser persists across sends, so a response split over two calls is still assembled. raw
// keeps the same bytes unparsed, so tests can check the plain frames the application sends, which
// are not bootloader responses.
class Rig {
public:
    // The default options give protocol 2 and a valid application of version 11, as the tests
    // below read back.
    explicit Rig(ControllerOptions options = {}) : c(options) {}

    // Sends bytes at `at` and returns every response parsed from what came back
    // by `settle` later (shorter than the bootloader's listening time).
    std::vector<proto::Response> send(const Bytes& bytes, Time at, Time settle = 50ms)
    {
        // The controller is advanced to at + settle after receiving, so answers it schedules
        // within that span are transmitted before they are collected.
        c.receive(bytes, at, kBaud);
        c.advance(at + settle);
        std::vector<proto::Response> out;
        for (auto& t : c.takeTransmissions()) {
            parser.feed(t.bytes);
            raw.insert(raw.end(), t.bytes.begin(), t.bytes.end());
        }
        // Only complete responses are drained here; trailing partial bytes stay in the parser for
        // the next send.
        while (auto r = parser.next())
            out.push_back(*r);
        return out;
    }
    // The sign text as raw bytes, for sending like any other request.
    Bytes sign() const { return Bytes(proto::kSignText.begin(), proto::kSignText.end()); }

    // Tests reach into the controller directly to check its mode, flash and fault state.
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
    // The second sign comes 100 ms later, to the bootloader woken by the first, and gets the
    // device information. The application version 11 is also the value the factory application
    // gives in its identify reply.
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
    // 30720 bytes are 240 pages of 128 bytes, matching appFlashSize. The version 42 is what the
    // new application's identify reply shows at the end.
    auto app = makeApplication(42, 30720);
    Time t = 200ms;
    // Pages go one per millisecond. Each is acknowledged with its own number as the U16 at payload
    // offset 0. For example, page 239 writes bytes 30592 to 30719.
    for (std::uint16_t page = 0; page < 240; ++page, t += 1ms) {
        const auto r = rig.send(proto::encodeWritePage(page, std::span(app).subspan(page * 128u, 128)), t);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].code, proto::kAck) << page;
        EXPECT_EQ(proto::getU16(r[0].payload, 0), page);
    }
    EXPECT_FALSE(rig.c.bootloader().flash().valid);  // written, not yet verified
    // Go is refused while the flash is not valid. A CRC off by one bit is refused too, and only
    // the exact CRC32 of the whole image makes Go succeed.
    EXPECT_EQ(rig.send(proto::encodeGo(), t += 1ms).at(0).code, proto::kNak);
    EXPECT_EQ(rig.send(proto::encodeVerify(firmware::crc32(app) ^ 1), t += 1ms).at(0).code, proto::kNak);
    EXPECT_EQ(rig.send(proto::encodeVerify(firmware::crc32(app)), t += 1ms).at(0).code, proto::kAck);
    EXPECT_EQ(rig.send(proto::encodeGo(), t += 1ms).at(0).code, proto::kAck);
    EXPECT_FALSE(rig.c.inBootloader());
    // Only bytes sent after Go are compared. The identify reply's value now ends in 42, the
    // version written above, instead of the factory 11.
    rig.raw.clear();
    rig.send({'I', 2, 13}, t += 100ms);
    EXPECT_EQ(rig.raw, (Bytes{'I', 2, 0, 0, 42, 0, 0, 13}));
}

// Builds options that differ from the defaults only in protocol, deafness to the sign and the
// fault that kills the controller at unmarking.
ControllerOptions bootloaderOptions(int protocol, bool deaf = false, bool dieAtUnmark = false)
{
    ControllerOptions o;
    o.boot.protocol = protocol;
    o.boot.deafApplication = deaf;
    o.boot.faults.dieAtUnmark = dieAtUnmark;
    return o;
}

// One power-up scenario. signAfter is measured from the power cycle, and the two flags are what
// the test expects to see.
struct PowerUp {
    const char* name;
    ControllerOptions options;
    std::optional<Time> signAfter;  // after the power comes back; none: nobody calls
    bool answered;                  // with the device information
    bool applicationRuns;           // once the listening time is over
};

TEST(Bootloader, AfterAPowerCycleItListensForTheSignTextBeforeItStartsTheApplication)
{
    // Power returns at 5 s. Every time in a case is relative to this.
    const Time on = 5s;
    const PowerUp cases[] = {
        {"protocol 2, called in time", bootloaderOptions(2), 150ms, true, false},
        {"protocol 2, called in time by a sign heard to its end after it", bootloaderOptions(2),
         proto::kListenWindow - 1ms, true, false},
        {"protocol 2, called too late", bootloaderOptions(2), proto::kListenWindow + 10ms, false, true},
        {"protocol 2, nobody calls", bootloaderOptions(2), std::nullopt, false, true},
        {"protocol 2, an application deaf to the sign", bootloaderOptions(2, true), 100ms, true, false},
        {"protocol 1: a deaf application starts at once and has no way in", bootloaderOptions(1, true), 100ms, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.options);
        rig.c.powerCycle(on);
        // Only protocol 2 listens after power-up. Protocol 1 goes straight to the application.
        EXPECT_EQ(rig.c.inBootloader(), c.options.boot.protocol >= 2);
        std::vector<proto::Response> answer;
        if (c.signAfter)
            answer = rig.send(rig.sign(), on + *c.signAfter, 1ms);
        ASSERT_EQ(answer.size(), c.answered ? 1u : 0u);
        if (c.answered)
            EXPECT_EQ(answer[0].code, proto::kInfo);
        // A second after power-up, the test expects the listening time to be over and the
        // application to run unless the sign was answered.
        rig.c.advance(on + 1s);
        EXPECT_EQ(!rig.c.inBootloader(), c.applicationRuns);
        if (c.applicationRuns) {
            rig.send({13}, on + 2s);  // ends whatever the application heard as noise
            rig.raw.clear();
            // The factory application answers identify with version 11.
            rig.send({'I', 2, 13}, on + 3s);
            EXPECT_EQ(rig.raw, (Bytes{'I', 2, 0, 0, 11, 0, 0, 13}));
        }
    }
}

TEST(Bootloader, ADeafApplicationIgnoresTheSignTextAndAnUnverifiedOneNeverStarts)
{
    // The deaf application does not react to the sign at all. Both signs go unanswered and it
    // never enters the bootloader, unlike the first test, where one sign restarts the application.
    Rig deaf(bootloaderOptions(2, true));
    EXPECT_TRUE(deaf.send(deaf.sign(), 0ms).empty());
    EXPECT_TRUE(deaf.send(deaf.sign(), 100ms).empty());
    EXPECT_FALSE(deaf.c.inBootloader());

    // Erased flash has no verified application. Even 9 s after power-up the controller stays in
    // the bootloader and still answers the sign.
    ControllerOptions erased;
    erased.erased = true;
    Rig rig(erased);
    rig.c.powerCycle(1s);
    rig.c.advance(10s);
    EXPECT_TRUE(rig.c.inBootloader());
    EXPECT_EQ(rig.send(rig.sign(), 11s).at(0).code, proto::kInfo);
}

TEST(Bootloader, Version2GivesPageChecksumsAndErasesPages)
{
    Rig rig;
    rig.send(rig.sign(), 0ms);
    const auto info = rig.send(rig.sign(), 100ms);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(proto::decodeInfo(info[0].payload, nullptr)->protocolVersion, 2);
    const auto& app = rig.c.bootloader().flash().app;
    // Sums for all 240 pages come as two responses of 120. Each payload holds the start page as a
    // U16 and then one U16 per page: 2 + 240 bytes.
    const auto sums = rig.send(proto::encodePageSums(0, 240), 200ms);
    ASSERT_EQ(sums.size(), 2u);  // 120 pages each
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(sums[r].code, proto::kSums);
        ASSERT_EQ(sums[r].payload.size(), 2u + 240u);
        EXPECT_EQ(proto::getU16(sums[r].payload, 0), r * 120);
        for (std::size_t i = 0; i < 120; ++i) {
            const std::size_t page = r * 120 + i;
            // Each sum is the CRC16 of its 128-byte page, at payload offset 2 + 2 × i.
            EXPECT_EQ(proto::getU16(sums[r].payload, 2 + 2 * i),
                      firmware::crc16(std::span(app).subspan(page * 128, 128))) << page;
        }
    }
    // A request for one page, starting at the last page 239, gives a payload of the start page
    // plus one sum: 4 bytes.
    const auto partial = rig.send(proto::encodePageSums(239, 1), 300ms);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].payload.size(), 4u);
    // Pages 200 to 240 are 41 pages, which reaches past the last page 239. The request is refused
    // with the reason as the payload's last byte.
    const auto beyond = rig.send(proto::encodePageSums(200, 41), 400ms);
    ASSERT_EQ(beyond.size(), 1u);
    EXPECT_EQ(beyond[0].code, proto::kNak);
    EXPECT_EQ(beyond[0].payload.back(), static_cast<std::uint8_t>(proto::NakReason::OutOfRange));

    // The erase is acknowledged with the page number as two bytes, 0 and 3.
    const auto erased = rig.send(proto::encodeErasePage(3), 500ms);
    ASSERT_EQ(erased.size(), 1u);
    EXPECT_EQ(erased[0], (proto::Response{proto::kAck, {0, 3}}));
    // Bytes 384 to 511 read as 0xFF. Page 2 next to them still matches the factory application,
    // and erasing clears the valid mark.
    EXPECT_EQ(Bytes(app.begin() + 3 * 128, app.begin() + 4 * 128), Bytes(128, 0xFF));
    EXPECT_EQ(app[2 * 128 + 5], makeApplication(11, 30720)[2 * 128 + 5]);
    EXPECT_FALSE(rig.c.bootloader().flash().valid);
}

TEST(Bootloader, Version1TakesNoChecksumOrEraseRequest)
{
    // Under protocol 1, checksum and erase requests get no response of any kind and change
    // nothing, so the flash stays valid.
    Rig rig(bootloaderOptions(1));
    rig.send(rig.sign(), 0ms);
    ASSERT_EQ(rig.send(rig.sign(), 100ms).size(), 1u);
    EXPECT_TRUE(rig.send(proto::encodePageSums(0, 240), 200ms).empty());
    EXPECT_TRUE(rig.send(proto::encodeErasePage(3), 300ms).empty());
    EXPECT_TRUE(rig.c.bootloader().flash().valid);
    // After silence it takes today's requests as before.
    EXPECT_EQ(rig.send(proto::encodeGo(), 400ms).at(0).code, proto::kAck);
}

TEST(Bootloader, ThePowerFailingBetweenClearingTheMarkAndTheFirstWriteLeavesTheOldApplicationUnverified)
{
    // With dieAtUnmark, the first page write clears the valid mark and the controller dies before
    // writing. No response comes back, and the old bytes remain under a cleared mark.
    Rig rig(bootloaderOptions(2, false, true));
    rig.send(rig.sign(), 0ms);
    rig.send(rig.sign(), 100ms);
    const Bytes old = rig.c.bootloader().flash().app;
    EXPECT_TRUE(rig.send(proto::encodeWritePage(0, Bytes(128, 0x00)), 200ms).empty());
    EXPECT_TRUE(rig.c.dead());
    EXPECT_FALSE(rig.c.bootloader().flash().valid);
    EXPECT_EQ(rig.c.bootloader().flash().app, old);
    EXPECT_TRUE(rig.c.bootloader().flashWritten());  // so the state file keeps the cleared mark
    EXPECT_TRUE(rig.c.takeFlashChanged());
}

}  // namespace
}  // namespace krt::sim
