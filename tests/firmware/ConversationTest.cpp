// The real libAVRootloader.so against a scripted bootloader: each request the
// library writes is answered with the bytes a row gives for it, so the table
// can put answers where a device never would.
#include "QueuedLine.h"
#include "TestHost.h"
#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"
#include "firmware/ImageFile.h"
#include "firmware/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace krt::firmware::test {
namespace {

namespace fs = std::filesystem;
namespace proto = krt::firmware::proto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPageSize = 16;
constexpr std::size_t kPages = 4;

// Answers one request (the sign text or a whole frame) with the bytes to hear next.
using Responder = std::function<Bytes(const Bytes& request)>;

class ScriptedLine final : public QueuedLine {
public:
    explicit ScriptedLine(Responder answer) : QueuedLine(115200), answer_(std::move(answer)) {}

    std::int32_t Write(const std::uint8_t* data, std::int32_t count, std::int32_t) override
    {
        const Bytes answer = answer_(Bytes(data, data + count));
        pending_.insert(pending_.end(), answer.begin(), answer.end());
        return count;
    }

private:
    ~ScriptedLine() override = default;

    Responder answer_;
};

class ScriptedHost final : public TestHost {
public:
    using TestHost::TestHost;
    boot::IBootConnection* OpenConnection() override { return new ScriptedLine(answer); }
    Responder answer;
};

Bytes Image()
{
    Bytes data;
    for (std::size_t i = 0; i < kPages * kPageSize; ++i)
        data.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return data;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes VerifyAck(std::uint32_t crc)
{
    Bytes payload;
    proto::putU32(payload, crc);
    return proto::encodeResponse(proto::kAck, payload);
}

// A device as the protocol describes it: the information block for the sign
// text, "K" for each page, the verify (with the area's CRC-32) and the go.
// `change` may replace the answer to a request.
Responder Device(std::function<std::optional<Bytes>(const Bytes& request)> change = nullptr)
{
    return [change](const Bytes& request) -> Bytes {
        if (change)
            if (auto answer = change(request))
                return *answer;
        if (request == Bytes(proto::kSignText.begin(), proto::kSignText.end())) {
            proto::DeviceInfo info;
            info.signature = 0x1E950F;
            info.flashSize = 4096;
            info.appFlashSize = kPages * kPageSize;
            info.pageSize = kPageSize;
            info.name = "scripted";
            return proto::encodeInfo(info);
        }
        switch (request[0]) {
        case proto::kWritePage: return proto::encodePageAck(proto::getU16(request, 1));
        case proto::kVerify: return VerifyAck(crc32(Image()));
        case proto::kGo: return proto::encodeResponse(proto::kAck, {});
        default: return {};
        }
    };
}

bool IsPage(const Bytes& request, std::uint16_t page)
{
    return request[0] == proto::kWritePage && proto::getU16(request, 1) == page;
}

struct Conversation {
    const char* name;
    Responder device;
    int window;              // pages in flight
    boot::Result result;     // of ProgramDevice
    const char* line;        // a line the library says
    int retries = 0;         // transfer setting 3
    const char* lastLine = nullptr;  // the line it ends with, when the row says
};

constexpr char kWaitsInBootloader[] = "The controller now waits in its bootloader and needs a firmware update";

// Refuses page `page` (as damaged on the way) the first `times` times it comes.
Responder RefusingPage(std::uint16_t page, int times)
{
    auto refused = std::make_shared<int>(0);
    return Device([page, times, refused](const Bytes& r) -> std::optional<Bytes> {
        if (IsPage(r, page) && (*refused)++ < times)
            return proto::encodePageNak(page, proto::NakReason::BadChecksum);
        return std::nullopt;
    });
}

TEST(Conversation, SuccessOnlyForWhatTheDeviceAnsweredAfterHearingIt)
{
    const std::uint32_t crc = crc32(Image());
    const Conversation cases[] = {
        {"every request answered in turn", Device(), 3, boot::kOk, "Application started"},
        {"the verify's answer heard with the last page's, before the verify went out",
         Device([crc](const Bytes& r) -> std::optional<Bytes> {
             if (IsPage(r, kPages - 1))
                 return proto::encodePageAck(kPages - 1) + VerifyAck(crc);
             if (r[0] == proto::kVerify)
                 return Bytes{};
             return std::nullopt;
         }),
         3, boot::kFailed, "No answer from the bootloader"},
        {"page 1's answer heard with page 0's, before page 1 went out",
         Device([](const Bytes& r) -> std::optional<Bytes> {
             if (IsPage(r, 0))
                 return proto::encodePageAck(0) + proto::encodePageAck(1);
             if (IsPage(r, 1))
                 return Bytes{};
             return std::nullopt;
         }),
         1, boot::kFailed, "Page 1: no acknowledgement after 1 attempts; transfer given up"},
        {"verify refused", Device([crc](const Bytes& r) -> std::optional<Bytes> {
             if (r[0] != proto::kVerify)
                 return std::nullopt;
             Bytes payload;
             proto::putU32(payload, ~crc);
             payload.push_back(static_cast<std::uint8_t>(proto::NakReason::Mismatch));
             return proto::encodeResponse(proto::kNak, payload);
         }),
         3, boot::kFailed, "Verify failed", 0, kWaitsInBootloader},
        // Two retries: a page may go out three times.
        {"page 2 taken at its last retry", RefusingPage(2, 2), 3, boot::kOk, "Application started", 2},
        {"page 2 refused once more than it may be", RefusingPage(2, 3), 3, boot::kFailed,
         "Page 2: damaged on the line after 3 attempts; transfer given up", 2, kWaitsInBootloader},
        // Both buffers full: the refusal of page 2 comes at once, before the
        // acknowledgements of pages 0 and 1 that wait in the buffers.
        {"page 2 refused as buffers full before pages 0 and 1 are acknowledged",
         Device([refused = std::make_shared<bool>(false)](const Bytes& r) -> std::optional<Bytes> {
             if (IsPage(r, 0) || IsPage(r, 1))
                 return *refused ? std::nullopt : std::optional<Bytes>(Bytes{});
             if (IsPage(r, 2) && !*refused) {
                 *refused = true;
                 return proto::encodePageNak(2, proto::NakReason::Overrun) + proto::encodePageAck(0)
                        + proto::encodePageAck(1);
             }
             return std::nullopt;
         }),
         3, boot::kOk, "Page 2: bootloader buffers full; sending it again", 1},
        {"the first page taken at its last retry, one page in flight", RefusingPage(0, 2), 1, boot::kOk,
         "Application started", 2},
    };

    char folder[] = "/tmp/krt-conversation-XXXXXX";
    const fs::path dir = ::mkdtemp(folder);
    const fs::path imageFile = dir / "app.acy";
    const Bytes file = encodeImage(kPageSize, Image(), 0x1E950F);
    std::ofstream(imageFile, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                     static_cast<std::streamsize>(file.size()));
    Library library;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host(library);
        host.answer = c.device;
        const std::string name = imageFile.string();
        host.imageFile.assign(name.begin(), name.end());
        // One sign text, short waits, no retries unless the row has them: a missing answer fails at once.
        const std::int32_t settings[boot::kTransferSettingCount] = {1, 5, 5, c.retries, 1, c.window, 0};
        std::copy_n(settings, boot::kTransferSettingCount, host.settings);
        boot::IAVRootloader* loader = library.open(&host);
        host.loader = loader;
        EXPECT_EQ(loader->ProgramDevice(-1, -1), c.result);
        EXPECT_TRUE(host.said(c.line)) << ::testing::PrintToString(host.lines);
        if (c.lastLine) {
            ASSERT_FALSE(host.lines.empty());
            EXPECT_EQ(host.lines.back(), c.lastLine);
        }
        loader->release();
    }
    fs::remove_all(dir);
}

TEST(Conversation, AnUnusableDeviceBlockWritesNothingAndStartsTheApplicationAgain)
{
    // A block with impossible sizes is a fault of the device; a protocol
    // version this library does not know is a device it is not made for.
    const struct {
        const char* name;
        std::uint8_t protocolVersion;
        std::uint32_t appFlashSize;
        boot::Result result;
        const char* line;
    } cases[] = {
        {"application area not whole pages", 2, 1000, boot::kNotConnected, "implausible application flash size"},
        {"protocol version 0", 0, 1024, boot::kRefused, "bootloader speaks another protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        ScriptedHost host(library);
        std::vector<Bytes> heard;
        host.answer = Device([&heard, &c](const Bytes& r) -> std::optional<Bytes> {
            heard.push_back(r);
            if (r != Bytes(proto::kSignText.begin(), proto::kSignText.end()))
                return std::nullopt;
            proto::DeviceInfo info;
            info.signature = 0x1E950F;
            info.flashSize = 4096;
            info.appFlashSize = c.appFlashSize;
            info.pageSize = kPageSize;
            info.protocolVersion = c.protocolVersion;
            return proto::encodeInfo(info);
        });
        const std::int32_t settings[boot::kTransferSettingCount] = {1, 5, 5, 0, 1, 3, 0};
        std::copy_n(settings, boot::kTransferSettingCount, host.settings);
        boot::IAVRootloader* loader = library.open(&host);
        host.loader = loader;
        EXPECT_EQ(loader->Connect(0), c.result);
        EXPECT_TRUE(host.said(c.line)) << ::testing::PrintToString(host.lines);
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[1], proto::encodeGo());
        EXPECT_TRUE(host.said(std::string(kNothingWrittenLine))) << ::testing::PrintToString(host.lines);
        loader->release();
    }
}

}  // namespace
}  // namespace krt::firmware::test
