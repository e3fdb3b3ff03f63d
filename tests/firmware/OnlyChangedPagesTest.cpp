// The real libAVRootloader.so against the emulator's bootloader in-process:
// the line hands every request the library writes to a sim::Controller and
// keeps a record of them, so a test states what the device held, what the
// image holds, and which requests crossed the line.
#include "QueuedLine.h"
#include "TestHost.h"
#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"
#include "firmware/ImageFile.h"
#include "firmware/Link.h"
#include "sim/Controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace krt::firmware::test {
namespace {

namespace fs = std::filesystem;
namespace proto = krt::firmware::proto;
using Bytes = std::vector<std::uint8_t>;

// 30720 bytes in 128-byte pages gives kPages = 240, the page count that the full-write cases
// expect.
constexpr std::size_t kArea = 30720;
constexpr std::uint16_t kPageSize = 128;
constexpr std::size_t kPages = kArea / kPageSize;

// The controller's receive and advance both take this steady-clock time, so requests and answers
// share one time base.
sim::Time now()
{
    return std::chrono::duration_cast<sim::Time>(std::chrono::steady_clock::now().time_since_epoch());
}

// Write hands each request to the controller at once, and Read picks up the answers through
// collect. Every request is tallied by its first byte.
class EmulatedLine final : public QueuedLine {
public:
    explicit EmulatedLine(sim::Controller& controller) : QueuedLine(9600), controller_(controller) {}

    // A request is counted before the loss check, so the request that is lost still counts; that
    // is why the lost-link test expects 2 page-sum requests when loseAtPageSums is 2. After the
    // loss every write and read fails with -1.
    std::int32_t Write(const std::uint8_t* data, std::int32_t count, std::int32_t) override
    {
        if (lost_)
            return -1;
        // std::map::operator[] starts each unseen key at 0, so a test that reads a request which
        // was never sent gets 0.
        requests[data[0]] += 1;
        // The request goes out; the line is gone before its answer comes back.
        if (data[0] == proto::kPageSums && requests[data[0]] == loseAtPageSums) {
            lost_ = true;
            return count;
        }
        // 9600 matches the baud given to QueuedLine, so the controller sees the same line speed
        // that Baud() reports.
        controller_.receive(std::span(data, static_cast<std::size_t>(count)), now(), 9600);
        return count;
    }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t capacity, std::int32_t wait) override
    {
        return lost_ ? -1 : QueuedLine::Read(buffer, capacity, wait);
    }
    // This is the error text that the lost-link test expects after "The connection to the
    // controller is lost: ".
    const char16_t* LastError() override { return lost_ ? u"Input/output error" : u""; }

    std::map<std::uint8_t, int> requests;  // by first byte ('B' is the sign text)
    int loseAtPageSums = 0;                // the page-sum request the line is unplugged at; 0: never

private:
    // The private destructor leaves deletion to release(), through the reference count that
    // QueuedLine starts at 1.
    ~EmulatedLine() override = default;
    bool lost_ = false;
    // The controller is advanced to the current time before its transmissions are taken, so
    // answers that are due by now are queued. They are appended in order behind any bytes that are
    // still unread.
    void collect() override
    {
        controller_.advance(now());
        for (auto& t : controller_.takeTransmissions())
            pending_.insert(pending_.end(), t.bytes.begin(), t.bytes.end());
    }

    sim::Controller& controller_;
};

// Gives the library an EmulatedLine in place of a port opened through OpenCOM.
class EmulatedHost final : public TestHost {
public:
    EmulatedHost(Library& library, sim::Controller& controller) : TestHost(library), controller_(controller) {}
    boot::IBootConnection* OpenConnection() override
    {
        // loseAtPageSums is copied when the connection opens, so a test must set it on the host
        // before the library asks for the line.
        line = new EmulatedLine(controller_);
        line->loseAtPageSums = loseAtPageSums;
        // The new line starts with count 1 and this makes it 2: one reference is dropped by the
        // library, the other by ~EmulatedHost. This keeps the request counts readable after
        // loader->release().
        line->addRef();  // kept for the checks after the library released it
        return line;
    }
    ~EmulatedHost()
    {
        if (line)
            line->release();
    }
    EmulatedLine* line = nullptr;
    int loseAtPageSums = 0;

private:
    sim::Controller& controller_;
};

// An application of `used` bytes at the start of the area, 0xFF after it.
Bytes application(std::uint16_t version, std::size_t used)
{
    Bytes area = sim::makeApplication(version, used);
    area.resize(kArea, 0xFF);
    return area;
}

// The same CRC-16 for another page: x^16 + x^12 + x^5 + 1 added at its end.
Bytes withCollidingLastPage(Bytes area)
{
    // The three XORs flip 17 bits, 0x01 0x10 0x21, which is the generator 0x11021 at the page's
    // end. The last page's CRC-16 stays the same while its bytes differ.
    area[kArea - 3] ^= 0x01;
    area[kArea - 2] ^= 0x10;
    area[kArea - 1] ^= 0x21;
    return area;
}

// One ProgramDevice case: what the device holds and its verified mark, the image to load, and how
// many write, erase and page-sum requests may cross the line.
struct Update {
    const char* name;
    int protocol;
    Bytes held;     // the device's application area
    bool verified;  // its mark
    Bytes image;
    int writes;     // W requests expected
    int erases;     // E requests expected
    int sums;       // C requests expected
    // An optional text that some output line must contain; nullptr skips the check.
    const char* line = nullptr;
};

class OnlyChangedPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, and dir_ copies the result before `name` goes out
        // of scope.
        char name[] = "/tmp/krt-changed-XXXXXX";
        dir_ = ::mkdtemp(name);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::u16string imageFile(const Bytes& file)
    {
        // The counter gives each call its own file, so the cases in one test never overwrite an
        // earlier image.
        const auto path = dir_ / ("image" + std::to_string(++files_) + ".acy");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const std::string s = path.string();
        // The path is widened one char at a time, which holds for the ASCII names built here.
        return {s.begin(), s.end()};
    }

    static sim::Controller controller(int protocol, const Bytes& held, bool verified)
    {
        sim::ControllerOptions options;
        options.boot.protocol = protocol;
        // The held bytes and the verified mark become the device's flash. The factory state comes
        // from the options' seed.
        return sim::Controller(options, sim::factoryState(options.seed), sim::FlashState{held, verified});
    }

    fs::path dir_;
    int files_ = 0;
    Library library_;
};

// Each case runs on a fresh device and host, so the request counts belong to that case alone.
TEST_F(OnlyChangedPages, TheDeviceGetsOnlyWhatDiffersAndEndsWithTheImage)
{
    const Bytes full5 = sim::makeApplication(5, kArea);
    const Bytes full6 = sim::makeApplication(6, kArea);
    const Bytes small5 = application(5, 12288);
    const Bytes small6 = application(6, 12288);
    Bytes cut = full6;  // a transfer of full6 cut after 80 % of its pages
    // The copy starts at 192 * 128 = 24576 bytes, so pages 192 to 239 keep version 5: 48 of the
    // 240 pages, the fifth that the case expects to be written.
    std::copy(full5.begin() + 192 * kPageSize, full5.end(), cut.begin() + 192 * kPageSize);
    // Protocol 1 asks for no page sums, so all 240 pages are written. In the 12 KB case over a
    // full image, 96 pages are written and the 144 pages after them are erased because the device
    // holds data there. In the 12 KB case over a small image, both sides are already 0xFF past
    // page 96, so nothing is erased.
    const Update cases[] = {
        {"the same image: nothing is sent", 2, full6, true, full6, 0, 0, 1, "Programming 0 pages"},
        {"same image, mark cleared: the verify sets it again", 2, full6, false, full6, 0, 0, 1},
        {"a 12 KB application over a full one: its pages written, the rest erased", 2, full5, true, small6, 96, 144, 1},
        {"a 12 KB application over another: only its pages", 2, small5, true, small6, 96, 0, 1},
        {"a transfer cut at 80 %: the missing fifth", 2, cut, false, full6, 48, 0, 1},
        {"a field bootloader: every page as before", 1, small5, true, small6, 240, 0, 0},
        {"a page whose checksum matches by chance is caught by the verify and every page written", 2,
         withCollidingLastPage(full6), true, full6, 240, 0, 1, "writing every page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = controller(c.protocol, c.held, c.verified);
        EmulatedHost host(library_, device);
        // The image is encoded with the signature that the controller reports, going by the
        // refusal test's message.
        host.imageFile = imageFile(encodeImage(kPageSize, c.image, 0x1E950F));
        boot::IAVRootloader* loader = library_.open(&host);
        // host.loader is set only after open, so any StateChanged during open records mode 255.
        host.loader = loader;
        EXPECT_EQ(loader->ProgramDevice(-1, -1), boot::kOk) << ::testing::PrintToString(host.lines);
        ASSERT_NE(host.line, nullptr);
        EXPECT_EQ(host.line->requests[proto::kWritePage], c.writes);
        EXPECT_EQ(host.line->requests[proto::kErasePage], c.erases);
        EXPECT_EQ(host.line->requests[proto::kPageSums], c.sums);
        if (c.line) {
            EXPECT_TRUE(host.said(c.line)) << ::testing::PrintToString(host.lines);
        }
        // The flash checks come after release, when the library has finished and the device should
        // have started its application.
        loader->release();
        EXPECT_EQ(device.bootloader().flash().app, c.image);
        EXPECT_TRUE(device.bootloader().flash().valid);
        EXPECT_FALSE(device.inBootloader());  // started
    }
}

TEST_F(OnlyChangedPages, EraseDeviceErasesOnlyPagesThatHoldSomething)
{
    // 4096 used bytes fill 32 pages. The other 208 pages are already 0xFF and get no erase
    // request.
    auto device = controller(2, application(5, 4096), true);
    EmulatedHost host(library_, device);
    boot::IAVRootloader* loader = library_.open(&host);
    host.loader = loader;
    EXPECT_EQ(loader->EraseDevice(-1, -1), boot::kOk) << ::testing::PrintToString(host.lines);
    EXPECT_EQ(host.line->requests[proto::kErasePage], 32);
    EXPECT_EQ(host.line->requests[proto::kWritePage], 0);
    loader->release();
    EXPECT_EQ(device.bootloader().flash().app, Bytes(kArea, 0xFF));
    EXPECT_FALSE(device.bootloader().flash().valid);
}

// Unplugged while the bootloader tells its page checksums: no page was written
// by this transfer, so the controller's application is whole and nothing may
// say that it needs an update. The link had written a page for an earlier
// update; only this transfer's pages count.
TEST_F(OnlyChangedPages, ALinkLostDuringTheChecksumQueryIsNoUnfinishedUpdate)
{
    const Bytes image = sim::makeApplication(6, kArea);
    Bytes held = image;
    // Flipping byte 0 makes page 0 the only page that differs, so the first run writes exactly one
    // page.
    held[0] ^= 0xFF;  // the first page differs
    auto device = controller(2, held, true);
    EmulatedHost host(library_, device);
    // The second page-sum request is the one lost, which is the first request of the second
    // ProgramDevice.
    host.loseAtPageSums = 2;
    host.imageFile = imageFile(encodeImage(kPageSize, image, 0x1E950F));
    boot::IAVRootloader* loader = library_.open(&host);
    host.loader = loader;
    ASSERT_EQ(loader->ProgramDevice(-1, -1), boot::kOk) << ::testing::PrintToString(host.lines);
    ASSERT_EQ(host.line->requests[proto::kWritePage], 1);
    // Clearing the output lets said() check only the second run.
    host.lines.clear();

    EXPECT_EQ(loader->ProgramDevice(-1, -1), boot::kFailed);
    EXPECT_EQ(host.line->requests[proto::kPageSums], 2);
    EXPECT_TRUE(host.said("The connection to the controller is lost: Input/output error"))
        << ::testing::PrintToString(host.lines);
    EXPECT_FALSE(host.said("needs a firmware update")) << ::testing::PrintToString(host.lines);
    EXPECT_EQ(host.line->requests[proto::kWritePage], 1);
    EXPECT_EQ(host.line->requests[proto::kErasePage], 0);
    loader->release();
    EXPECT_EQ(device.bootloader().flash().app, image);
    EXPECT_TRUE(device.bootloader().flash().valid);
}

struct Refusal {
    const char* name;
    Bytes file;
    const char* line;
};

TEST_F(OnlyChangedPages, ARefusedImageWritesNothingAndStartsTheOldApplicationAgain)
{
    const Bytes held = sim::makeApplication(5, kArea);
    const Bytes image = sim::makeApplication(6, kArea);
    const Refusal cases[] = {
        {"built for another device", encodeImage(kPageSize, image, 0x1E9514),
         "is built for the device with signature 1E9514, the controller has 1E950F"},
        {"another area", encodeImage(kPageSize, Bytes(16384, 0x11), 0x1E950F), "does not fit the device"},
        {"other pages", encodeImage(256, image, 0x1E950F), "does not fit the device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = controller(2, held, true);
        EmulatedHost host(library_, device);
        host.imageFile = imageFile(c.file);
        boot::IAVRootloader* loader = library_.open(&host);
        host.loader = loader;
        EXPECT_EQ(loader->ProgramDevice(-1, -1), boot::kRefused);
        EXPECT_TRUE(host.said(c.line)) << ::testing::PrintToString(host.lines);
        // Before the host's Disconnect: the old application already runs again.
        EXPECT_FALSE(device.inBootloader());
        // One go request and no write, erase or page-sum request show that the refusal comes
        // before any page is touched.
        EXPECT_EQ(host.line->requests[proto::kGo], 1);
        EXPECT_EQ(host.lines.back(), "Nothing was written; the old application runs again");
        EXPECT_EQ(host.line->requests[proto::kWritePage] + host.line->requests[proto::kErasePage]
                      + host.line->requests[proto::kPageSums],
                  0);
        loader->release();
        EXPECT_EQ(device.bootloader().flash().app, held);
        EXPECT_TRUE(device.bootloader().flash().valid);
    }
}

TEST_F(OnlyChangedPages, AVersion1ImageStillLoadsAndSaysItCarriesNoSignature)
{
    const Bytes image = sim::makeApplication(6, kArea);
    auto device = controller(2, sim::makeApplication(5, kArea), true);
    EmulatedHost host(library_, device);
    host.imageFile = imageFile(encodeImageVersion1(kPageSize, image));
    boot::IAVRootloader* loader = library_.open(&host);
    host.loader = loader;
    EXPECT_EQ(loader->ProgramDevice(-1, -1), boot::kOk) << ::testing::PrintToString(host.lines);
    EXPECT_TRUE(host.said("has format version 1: this image carries no device signature; only its sizes are checked"));
    loader->release();
    EXPECT_EQ(device.bootloader().flash().app, image);
}

}  // namespace
}  // namespace krt::firmware::test
