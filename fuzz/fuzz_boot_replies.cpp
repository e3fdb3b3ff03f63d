// The bootloader library as it hears the controller: the library object runs
// against a line whose answers are the fuzzer's bytes, in any pieces, while it
// connects, lists the device and programs a small image. The line is the host's
// own connection (IBootloaderHost::OpenConnection), as the window and the tests
// hand one in; everything from the library object down is compiled in.
//
// Input: byte 0 the transfer settings, byte 1 the operations, then pieces for
// the library's reads: a byte below 0xF6 and that many (modulo 32) bytes;
// 0xF6 and 0xF7 ask the next pump for Abort and Disconnect (the window's stop
// and close); 0xF8 and above are a quiet read that lasts its whole wait (up to
// 20 ms, and only the first 8 of an input take time). When the pieces run out,
// the line is gone.
//
// Checked: the library writes only the sign text and whole, intact requests;
// a listed device has the sizes a part can have; and an operation that answers
// success was acknowledged by the device: each page by a "K" to that page (or,
// left out, by an "S" that gave its checksum), the verify by a "K" with the
// image's CRC-32, the start by a "K", each heard after its request went out.
#include "firmware/AVRootloader.h"
#include "firmware/BootProtocol.h"
#include "firmware/Crc.h"
#include "firmware/ImageFile.h"
#include "firmware/Loader.h"
#include "firmware/RefCounted.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace krt;
using namespace krt::firmware;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPageSize = 16;
constexpr std::size_t kPages = 4;
constexpr int kMaxQuietReads = 8;

// What crossed the line, for the checks after each operation.
struct Transcript {
    struct Request {
        Bytes bytes;
        std::size_t writes; // the number of writes once it was out
    };
    std::vector<Request> requests;
    Bytes heard;                    // every byte the library read
    std::vector<std::size_t> after; // per byte heard: the number of writes before it was read
};

struct Script {
    const std::uint8_t* at;
    const std::uint8_t* end;
    int quietReads = 0;
    enum class Action { None, Abort, Disconnect } onPump = Action::None;
};

class FuzzLine final : public RefCounted<boot::IBootConnection> {
public:
    FuzzLine(Script& script, Transcript& transcript)
        : RefCounted(boot::kIidBootConnection), script_(script), transcript_(transcript)
    {
    }

    const char16_t* PortName() override { return u"\\\\.\\COM3"; }
    std::int32_t IsOpen() override { return open_ ? 1 : 0; }
    void Close() override { open_ = false; }
    boot::Result SetLine(std::int32_t baud, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override
    {
        baud_ = baud;
        return boot::kOk;
    }
    std::int32_t Baud() override { return baud_; }
    std::int32_t OneWire() override { return 0; }
    std::int32_t Write(const std::uint8_t* data, std::int32_t count, std::int32_t) override
    {
        if (!open_)
            return boot::kFailed;
        if (count <= 0)
            return 0;
        transcript_.requests.push_back({Bytes(data, data + count), transcript_.requests.size() + 1});
        return count;
    }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t capacity, std::int32_t timeoutMs) override
    {
        if (!open_ || script_.at == script_.end) {
            error_ = u"the line is gone";
            return boot::kFailed;
        }
        // A read that may not wait (its caller's time is up within the
        // millisecond) hears nothing: the pieces go to reads that wait, so the
        // same input takes the same course.
        if (timeoutMs <= 0)
            return 0;
        const std::uint8_t piece = *script_.at;
        if (piece >= 0xF8) {
            ++script_.at;
            if (++script_.quietReads <= kMaxQuietReads)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
            return 0;
        }
        ++script_.at;
        if (piece == 0xF6 || piece == 0xF7) {
            script_.onPump = piece == 0xF6 ? Script::Action::Abort : Script::Action::Disconnect;
            return 0;
        }
        const auto left = static_cast<std::size_t>(script_.end - script_.at);
        const auto n = std::min({static_cast<std::size_t>(piece % 32), left, static_cast<std::size_t>(capacity)});
        std::copy_n(script_.at, n, buffer);
        transcript_.heard.insert(transcript_.heard.end(), script_.at, script_.at + n);
        transcript_.after.insert(transcript_.after.end(), n, transcript_.requests.size());
        script_.at += n;
        return static_cast<std::int32_t>(n);
    }
    void Purge() override {}
    const char16_t* LastError() override { return error_.c_str(); }

private:
    ~FuzzLine() override = default;

    Script& script_;
    Transcript& transcript_;
    bool open_ = true;
    int baud_ = 115200;
    std::u16string error_;
};

class FuzzHost final : public boot::IBootloaderHost {
public:
    FuzzHost(Script& script, Transcript& transcript, const std::u16string& image)
        : script_(script), transcript_(transcript), image_(image)
    {
    }

    boot::Result queryInterface(const boot::Iid&, void** object) override
    {
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return ++refs; }
    std::uint32_t release() override { return --refs; }

    void PumpMessages() override
    {
        const auto action = std::exchange(script_.onPump, Script::Action::None);
        if (action == Script::Action::Abort)
            loader->Abort();
        else if (action == Script::Action::Disconnect && loader->Disconnect() != boot::kOk)
            std::abort(); // a close from inside a pump is always taken
    }
    void StateChanged() override {}
    void Output(const char16_t* text, std::int32_t code) override
    {
        if (text == nullptr || code < boot::kOutputError || code > 100)
            std::abort();
        // KRT_FUZZ_TRACE=1 shows what the library tells the user, to follow a reproducer.
        static const bool trace = std::getenv("KRT_FUZZ_TRACE") != nullptr;
        if (trace) {
            std::string line;
            for (; *text; ++text)
                line += *text < 128 ? static_cast<char>(*text) : '?';
            std::fprintf(stderr, "[%d] %s\n", code, line.c_str());
        }
    }
    const char16_t* DataFileName() override { return u""; }
    const char16_t* SecondFileName() override { return u""; }
    const char16_t* ImageFileName() override { return image_.c_str(); }
    const char16_t* Password() override { return u""; }
    const char16_t* SignText() override { return u"BOOTLOADER>\x1E"; }
    void TransferSettings(std::int32_t values[boot::kTransferSettingCount]) override
    {
        std::copy_n(settings, boot::kTransferSettingCount, values);
    }
    boot::IBootConnection* OpenConnection() override { return new FuzzLine(script_, transcript_); }

    boot::IAVRootloader* loader = nullptr;
    std::int32_t settings[boot::kTransferSettingCount] = {};
    std::uint32_t refs = 1;

private:
    Script& script_;
    Transcript& transcript_;
    std::u16string image_;
};

// The small image every input programs, in a file of its own.
struct ImageOnDisk {
    Bytes data;
    std::uint32_t crc;
    std::u16string path;

    ImageOnDisk()
    {
        for (std::size_t i = 0; i < kPages * kPageSize; ++i)
            data.push_back(static_cast<std::uint8_t>(i * 7 + 1));
        crc = crc32(data);
        const auto dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                             : std::filesystem::temp_directory_path();
        static std::filesystem::path file;
        file = dir / ("krt-fuzz-image-" + std::to_string(::getpid()) + ".acy");
        const auto bytes = encodeImage(kPageSize, data, 0x1E950F);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        const std::string name = file.string();
        path.assign(name.begin(), name.end());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        });
    }
};

struct Heard {
    std::uint8_t code;
    Bytes payload;
    std::size_t after; // writes before its last byte was read
};

// Every intact response in what the library read, found without its parser.
std::vector<Heard> Responses(const Transcript& t)
{
    std::vector<Heard> found;
    const Bytes& h = t.heard;
    for (std::size_t i = 0; i + 4 <= h.size(); ++i) {
        if (h[i] != proto::kInfo && h[i] != proto::kAck && h[i] != proto::kNak && h[i] != proto::kSums)
            continue;
        const std::size_t end = i + 2 + h[i + 1] + 2;
        if (end > h.size())
            continue;
        const auto body = std::span(h).subspan(i, end - i - 2);
        if (crc16(body) != (h[end - 2] << 8 | h[end - 1]))
            continue;
        found.push_back({h[i], Bytes(h.begin() + static_cast<long>(i) + 2, h.begin() + static_cast<long>(end) - 2),
                         t.after[end - 1]});
    }
    return found;
}

bool Acknowledged(const Transcript& t, const Bytes& request, std::uint8_t code, const Bytes& payload)
{
    const auto responses = Responses(t);
    for (const auto& r : t.requests) {
        if (r.bytes != request)
            continue;
        for (const auto& a : responses)
            if (a.code == code && a.payload == payload && a.after >= r.writes)
                return true;
    }
    return false;
}

void CheckRequests(const Transcript& t)
{
    for (const auto& r : t.requests) {
        const Bytes& b = r.bytes;
        if (std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == proto::kSignText)
            continue;
        const bool whole = (b[0] == proto::kWritePage && b.size() >= 5 + 16) || (b[0] == proto::kVerify && b.size() == 7)
                           || (b[0] == proto::kGo && b.size() == 3) || (b[0] == proto::kPageSums && b.size() == 7)
                           || (b[0] == proto::kErasePage && b.size() == 5);
        if (!whole || !proto::requestIntact(b))
            std::abort(); // the library sent something no bootloader takes
    }
}

// The device said, after a checksum request went out, that page p holds `sum`.
bool SumHeard(const Transcript& t, std::size_t p, std::uint16_t sum)
{
    std::size_t asked = 0; // writes once the first checksum request was out
    for (const auto& r : t.requests)
        if (r.bytes[0] == proto::kPageSums) {
            asked = r.writes;
            break;
        }
    if (asked == 0)
        return false;
    for (const auto& a : Responses(t)) {
        if (a.code != proto::kSums || a.after < asked || a.payload.size() < 4)
            continue;
        const std::size_t first = proto::getU16(a.payload, 0);
        const std::size_t count = (a.payload.size() - 2) / 2;
        if (p >= first && p < first + count && proto::getU16(a.payload, 2 + 2 * (p - first)) == sum)
            return true;
    }
    return false;
}

// A successful write of these pages was acknowledged page by page, or the
// device's checksum showed the page needed nothing.
void CheckPagesAcknowledged(const Transcript& t, const Bytes& data, std::size_t pageSize)
{
    if (data.size() / pageSize > t.heard.size())
        std::abort(); // more pages acknowledged than frames could have been heard
    for (std::size_t p = 0; p * pageSize < data.size(); ++p) {
        const auto page = static_cast<std::uint16_t>(p);
        const Bytes payload{static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)};
        const auto bytes = std::span(data).subspan(p * pageSize, pageSize);
        const bool blank = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
        if (Acknowledged(t, proto::encodeWritePage(page, bytes), proto::kAck, payload))
            continue;
        if (blank && Acknowledged(t, proto::encodeErasePage(page), proto::kAck, payload))
            continue;
        if (SumHeard(t, p, proto::pageChecksum(bytes)))
            continue;
        std::abort(); // success for a page the device never acknowledged
    }
}

void CheckVerified(const Transcript& t, std::uint32_t crc)
{
    Bytes payload;
    proto::putU32(payload, crc);
    if (!Acknowledged(t, proto::encodeVerify(crc), proto::kAck, payload))
        std::abort(); // success for a verify the device never acknowledged
}

void CheckStarted(const Transcript& t)
{
    if (!Acknowledged(t, proto::encodeGo(), proto::kAck, {}))
        std::abort(); // "started" without the device's word
}

void CheckListing(boot::IAVRootloader& loader)
{
    boot::IBootDevice* d = loader.Device();
    if (d == nullptr || loader.Connection() == nullptr)
        std::abort();
    const auto page = d->PageSize();
    const auto app = d->AppFlashSize();
    if (page < 16 || page > 1024 || (page & (page - 1)) != 0 || app <= 0 || app > d->FlashSize() || app % page != 0
        || std::u16string(d->Name()).size() > proto::kMaxNameLength
        || std::u16string(d->Info()).size() > proto::kMaxInfoLength)
        std::abort();
    (void)d->Signature(), (void)d->EepromSize(), (void)d->SramSize(), (void)d->SramStart(), (void)d->AppVersion();
    (void)d->Version(), (void)d->BootSection(), (void)d->CryptoFlags();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ImageOnDisk image;
    if (size < 2)
        return 0;
    Script script{data + 2, data + size};
    Transcript transcript;
    FuzzHost host(script, transcript, image.path);
    // Few attempts and short waits, so that a quiet line costs little time.
    const std::uint8_t s = data[0];
    const std::int32_t settings[boot::kTransferSettingCount] = {1 + (s & 1), 5, 5, (s >> 1) & 3, (s >> 3) & 1,
                                                                1 + ((s >> 4) & 7), 0};
    std::copy_n(settings, boot::kTransferSettingCount, host.settings);
    const std::uint8_t ops = data[1];

    auto* loader = new Loader(&host);
    host.loader = loader;
    if (ops & 1) {
        const auto r = loader->Connect(0);
        CheckRequests(transcript);
        if (r == boot::kOk) {
            if (std::none_of(transcript.requests.begin(), transcript.requests.end(), [](const auto& q) {
                    return q.bytes == Bytes(proto::kSignText.begin(), proto::kSignText.end());
                }))
                std::abort();
            CheckListing(*loader);
        }
    }
    const auto programmed = loader->ProgramDevice(-1, -1);
    CheckRequests(transcript);
    if (programmed == boot::kOk) {
        CheckPagesAcknowledged(transcript, image.data, kPageSize);
        CheckVerified(transcript, image.crc);
        if (settings[4] != 0)
            CheckStarted(transcript);
        if (loader->Device() == nullptr || loader->Device()->AppValid() == 0)
            std::abort();
    }
    // Then one more operation on what the device listed.
    switch ((ops >> 1) & 3) {
    case 1:
        if (loader->VerifyDevice(-1, -1) == boot::kOk)
            CheckVerified(transcript, image.crc);
        break;
    case 2:
        if (loader->EraseDevice(-1, -1) == boot::kOk) {
            // The erase is sized by the device (at most 64 KiB of pages here, as
            // the pieces run out long before).
            auto* d = loader->Device();
            if (d == nullptr)
                std::abort();
            CheckPagesAcknowledged(transcript, Bytes(static_cast<std::size_t>(d->AppFlashSize()), 0xFF),
                                   static_cast<std::size_t>(d->PageSize()));
        }
        break;
    case 3:
        if (loader->StartApplication() == boot::kOk)
            CheckStarted(transcript);
        break;
    default: break;
    }
    CheckRequests(transcript);
    (void)loader->Disconnect();
    CheckRequests(transcript);
    loader->release();
    if (host.refs != 1)
        std::abort(); // the library keeps the host only while it lives
    return 0;
}
