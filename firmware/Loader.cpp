/*
 * Carries out the host's requests (connect, program, erase, verify, compile, start, disconnect)
 * against the bootloader through a Link. Every public operation goes through run, which refuses
 * re-entry, holds a reference on this object and turns exceptions into Output lines; flash
 * operations also pass through onFlash, which reaches the bootloader with ensureBootloader first.
 * connectBody creates the connection, the Link and the device, and closeLink drops all three
 * together. setMode tells the host only of real mode changes, and say sends each line with the
 * current percentage. A Disconnect during an operation only sets flags, and run closes the link
 * once the operation's body has returned.
 */
#include "firmware/Loader.h"

#include "firmware/Compile.h"
#include "firmware/Files.h"
#include "firmware/SerialConnection.h"
#include "firmware/Text.h"

#include <algorithm>
#include <exception>

namespace krt::firmware {

namespace {

// A HEX file of a full 16 MiB part stays well below this.
constexpr std::size_t kMaxHexFile = 64u << 20;

}  // namespace

Loader::Loader(boot::IBootloaderHost* host) : RefCounted(boot::kIidAVRootloader), host_(host)
{
    // Held for this object's whole life and released in the destructor.
    host_->addRef();
}

Loader::~Loader()
{
    // The link, connection and device are dropped while the host reference is still held.
    closeLink();
    host_->release();
}

template <typename Body>
boot::Result Loader::run(Body body)
{
    // A call made from inside a host callback while an operation runs (for example from
    // PumpMessages) gets kBusy instead of running a second operation.
    if (busy_) {
        say("Another bootloader operation is running", true);
        return boot::kBusy;
    }
    addRef();  // the host may release us from inside a callback
    busy_ = true;
    stop_ = false;
    percent_ = 0;
    // Stays kFailed when the body throws.
    boot::Result result = boot::kFailed;
    try {
        result = body();
    } catch (const std::exception& e) {
        say(std::string("Internal error: ") + e.what(), true);
    } catch (...) {
        say("Internal error", true);
    }
    // Both flags are cleared before the deferred disconnect, so a stop request never carries over
    // into the next operation.
    busy_ = false;
    stop_ = false;
    // Set by Disconnect while an operation ran; exceptions here are swallowed so that release
    // below still balances the addRef.
    if (disconnectAfter_) {
        disconnectAfter_ = false;
        try {
            closeLink();
            setMode(boot::kModeIdle);
        } catch (...) {
        }
    }
    // This may destroy the object, so only the local result is used after it.
    release();
    return result;
}

void Loader::say(const std::string& line, bool error)
{
    try {
        // A non-error line carries the current percentage as its level; an error line carries
        // kOutputError instead.
        host_->Output(toUtf16(line).c_str(), error ? boot::kOutputError : percent_);
    } catch (...) {
        // A host that throws from Output loses the line, not the transfer.
    }
}

void Loader::setMode(std::uint8_t mode)
{
    // Only a real change reaches StateChanged, so repeated setMode calls with the same mode are
    // silent.
    if (mode == mode_)
        return;
    mode_ = mode;
    try {
        host_->StateChanged();
    } catch (...) {
    }
}

LinkHooks Loader::hooks()
{
    // The lambdas capture this; they live in the Link, which link_ owns, so they cannot outlive
    // the Loader. The stop hook reads stop_, which Abort and Disconnect set from inside
    // PumpMessages.
    return {
        [this] { host_->PumpMessages(); },
        [this] { return stop_; },
        [this](const std::string& line, bool error) { say(line, error); },
    };
}

void Loader::closeLink()
{
    // The Link holds a reference to *connection_, so it goes first, before the connection it
    // refers to is closed and released.
    link_.reset();
    if (connection_) {
        connection_->Close();
        connection_->release();
        connection_ = nullptr;
    }
    if (device_) {
        device_->release();
        device_ = nullptr;
    }
}

boot::Result Loader::finish(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok:
        return boot::kOk;
    case Outcome::Stopped:
        say("Stopped", true);
        return boot::kStopped;
    case Outcome::LinkLost:
        // The connection's error text is read before closeLink destroys link_.
        say("The connection to the controller is lost: " + (link_ ? link_->connectionError() : std::string()), true);
        closeLink();
        setMode(boot::kModeIdle);
        return boot::kFailed;
    case Outcome::Failed:
    // Failed and Mismatch give kFailed with no line of their own here.
    case Outcome::Mismatch:
        break;
    case Outcome::Refused:
        // Refused gives kRefused without closing the link.
        return boot::kRefused;
    }
    return boot::kFailed;
}

boot::Result Loader::refuseUntouched()
{
    // Nothing was written, so the application the controller holds is whole:
    // it runs again, as after a connect without programming.
    if (link_ && link_->bootloaderActive() && link_->go() == Outcome::Ok)
        say(std::string(kNothingWrittenLine));
    return boot::kRefused;
}

boot::Result Loader::failAfterWriting(Outcome outcome, std::size_t requestsBefore)
{
    // Computed before finish, because finish closes the link (and resets link_) on LinkLost.
    const bool wrote = link_ && link_->pageRequestsSent() > requestsBefore;
    const auto result = finish(outcome);
    if (wrote)
        say("The controller now waits in its bootloader and needs a firmware update", true);
    return result;
}

boot::Result Loader::connectBody(std::int32_t attempts)
{
    // An existing link is reused; only the sign-text exchange below is repeated.
    if (!link_) {
        setMode(boot::kModeBusyNoDevice);
        boot::IBootConnection* connection = host_->OpenConnection();
        if (!connection) {
            say("No connection to the controller", true);
            setMode(boot::kModeIdle);
            return boot::kNotConnected;
        }
        if (!connection->IsOpen()) {
            // OpenCOM has given the host the reason already when it had the host.
            const auto* own = dynamic_cast<SerialConnection*>(connection);
            if (!own || !own->reasonTold)
                say(toUtf8(connection->LastError()), true);
            // A connection that did not open is released here and never stored in connection_.
            connection->release();
            setMode(boot::kModeIdle);
            return boot::kNotConnected;
        }
        connection_ = connection;
        // Zero-filled, so any setting the host leaves unwritten reads as zero before
        // fromTransferSettings brings it into range.
        std::int32_t values[boot::kTransferSettingCount] = {};
        host_->TransferSettings(values);
        settings_ = LinkSettings::fromTransferSettings(values);
        // Answers over a serial server on the network come a round trip late;
        // the line's set-up measured it. A host's own connection is taken as local.
        if (const auto* own = dynamic_cast<SerialConnection*>(connection); own && own->overNetwork()) {
            settings_.networkPath = true;
            settings_.roundTrip = own->roundTrip();
        }
        link_ = std::make_unique<Link>(*connection_, settings_, hooks());
    }
    const std::u16string signText = [&] {
        const char16_t* s = host_->SignText();
        // A null sign text counts as empty; at most 64 UTF-16 units are used.
        return std::u16string(s ? s : u"").substr(0, 64);
    }();
    std::string sign;
    for (char16_t c : signText) {
        // Each unit is sent as one byte, so only units up to 0xFF pass: u'é' (0xE9) goes out as
        // byte 0xE9, while u'€' (0x20AC) refuses the connect.
        if (c > 0xFF) {
            say("The sign text holds a character that cannot be sent", true);
            closeLink();
            setMode(boot::kModeIdle);
            return boot::kNotConnected;
        }
        sign += static_cast<char>(c);
    }
    if (sign.empty()) {
        say("No sign text to wake the bootloader with", true);
        closeLink();
        setMode(boot::kModeIdle);
        return boot::kNotConnected;
    }
    say("Connecting at " + std::to_string(connection_->Baud()) + " baud");
    proto::DeviceInfo info;
    // An attempts value of zero or less takes the count from the host's transfer settings.
    const Outcome outcome = link_->connect(sign, attempts > 0 ? attempts : settings_.connectAttempts, info);
    if (outcome != Outcome::Ok) {
        const auto result = finish(outcome);
        closeLink();
        setMode(boot::kModeIdle);
        // Every failure except Stopped and Refused is reported as kNotConnected, and the link is
        // closed in each case.
        return result == boot::kStopped || result == boot::kRefused ? result : boot::kNotConnected;
    }
    // The same BootDevice object survives reconnects, its information replaced in place.
    if (device_)
        device_->update(info);
    else
        device_ = new BootDevice(info);
    say("Connected to " + info.name + (info.appValid ? ", " + firmwareText(info.appVersion)
                                                      : ", no verified application"));
    // A connect made while the mode is Working leaves it Working.
    if (mode_ != boot::kModeWorking)
        setMode(boot::kModeConnected);
    return boot::kOk;
}

boot::Result Loader::ensureBootloader()
{
    if (link_ && link_->bootloaderActive())
        return boot::kOk;
    // Zero selects the attempt count from the transfer settings.
    return connectBody(0);
}

boot::Result Loader::Connect(std::int32_t attempts)
{
    return run([&] {
        if (link_ && link_->bootloaderActive()) {
            say("Already connected");
            return boot::kOk;
        }
        return connectBody(attempts);
    });
}

boot::Result Loader::Disconnect()
{
    if (busy_) {
        // Called from inside PumpMessages: the running operation ends at its
        // next step and then closes the link.
        stop_ = true;
        disconnectAfter_ = true;
        return boot::kOk;
    }
    // Not busy: leave the bootloader if it is active, then close the link whether or not go
    // succeeded.
    return run([&] {
        if (link_ && link_->bootloaderActive()) {
            // Leave the bootloader; it starts only a verified application.
            if (link_->go() == Outcome::Ok)
                say("Application started");
        }
        closeLink();
        setMode(boot::kModeIdle);
        return boot::kOk;
    });
}

void Loader::Abort()
{
    // Outside an operation this does nothing; run clears stop_ when the next operation starts
    // anyway.
    if (busy_)
        stop_ = true;
}

std::optional<Image> Loader::loadImage()
{
    // Called only after ensureBootloader succeeded, so device_ is set. The image must match the
    // device's page size and application flash size, and its signature when it has one.
    const std::string name = toUtf8(host_->ImageFileName());
    if (name.empty()) {
        say("No image file given", true);
        return std::nullopt;
    }
    auto bytes = readFileBounded(name, kImageHeaderSize + kMaxImageData);
    if (auto* why = std::get_if<std::string>(&bytes)) {
        say("Image file " + name + ": " + *why, true);
        return std::nullopt;
    }
    auto decoded = decodeImage(std::get<std::vector<std::uint8_t>>(bytes));
    if (auto* why = std::get_if<std::string>(&decoded)) {
        say("Image file " + name + ": " + *why, true);
        return std::nullopt;
    }
    auto image = std::get<Image>(std::move(decoded));
    const auto& d = device_->info();
    if (image.pageSize != d.pageSize || image.data.size() != d.appFlashSize) {
        say("Image file " + name + " does not fit the device: it is built for " + std::to_string(image.data.size())
                + " bytes of application flash in " + std::to_string(image.pageSize) + "-byte pages, the device has "
                + std::to_string(d.appFlashSize) + " bytes in " + std::to_string(d.pageSize)
                + "-byte pages. Nothing was written.",
            true);
        return std::nullopt;
    }
    if (!image.signature) {
        say("Image file " + name + " has format version 1: " + std::string(kSizesOnlyNote));
    } else if (*image.signature != d.signature) {
        say("Image file " + name + " is built for the device with signature " + hex24(*image.signature)
                + ", the controller has " + hex24(d.signature) + ". Nothing was written.",
            true);
        return std::nullopt;
    }
    return image;
}

boot::Result Loader::programBody(bool erase)
{
    percent_ = 0;
    const auto& d = device_->info();
    std::optional<Image> image;
    if (erase) {
        // Erasing is programming an image of nothing but 0xFF, with CRC 0; it is never verified.
        image = Image{d.pageSize, std::vector<std::uint8_t>(d.appFlashSize, 0xFF), 0, std::nullopt};
    } else {
        image = loadImage();
        if (!image)
            return refuseUntouched();
        if (d.cryptoFlags & 0x02) {
            say("The device takes only encrypted flash data; this library's images are not encrypted. Nothing was written.",
                true);
            return refuseUntouched();
        }
    }
    const std::size_t pages = image->pageCount();
    // The baseline that lets failAfterWriting warn only about page requests sent by this call.
    const std::size_t requestsBefore = link_->pageRequestsSent();
    // A bootloader that gives page checksums gets only the pages that differ;
    // pages of nothing but 0xFF are erased without their data.
    std::vector<std::optional<std::uint16_t>> sums;
    if (d.hasPageSums()) {
        // A failure here comes before any page request, so the warning about the waiting
        // bootloader is not added.
        if (auto o = link_->pageSums(pages, sums); o != Outcome::Ok)
            return failAfterWriting(o, requestsBefore);
    }
    std::vector<PageJob> jobs;
    std::vector<PageJob> every;
    for (std::size_t p = 0; p < pages; ++p) {
        const auto page = std::span(image->data).subspan(p * image->pageSize, image->pageSize);
        // Blank pages become erase jobs only when the bootloader gives page checksums; otherwise
        // they are written like any other page.
        const bool blank = d.hasPageSums() && std::all_of(page.begin(), page.end(), [](auto b) { return b == 0xFF; });
        const PageJob job{static_cast<std::uint16_t>(p), blank};
        // every keeps all pages for the full rewrite after a verify mismatch.
        every.push_back(job);
        // sums stays empty when the bootloader gives no checksums, so every page is then sent; a
        // page without a heard checksum is sent too.
        if (!sums.empty() && sums[p] && *sums[p] == proto::pageChecksum(page))
            continue;
        jobs.push_back(job);
    }
    const std::size_t unchanged = pages - jobs.size();
    say(std::string(erase ? "Erasing " : "Programming ") + std::to_string(jobs.size()) + " pages of "
        + std::to_string(image->pageSize) + " bytes"
        + (unchanged ? "; " + std::to_string(unchanged) + " of " + std::to_string(pages) + " pages are unchanged" : ""));
    int reported = 0;
    auto progress = [&](std::size_t done, std::size_t total) {
        // Scaled to 99 so that 100 is reached only after the verify: 37 of 120 pages gives 3663 /
        // 120 = 30. A line is said each time the tens digit rises (30 to 40, not 30 to 39) and at
        // the last page.
        percent_ = static_cast<int>(done * 99 / total);
        if (percent_ / 10 > reported / 10 || done == total) {
            reported = percent_;
            say("Written " + std::to_string(done) + " of " + std::to_string(total) + " pages");
        }
    };
    if (!jobs.empty()) {
        // The application is marked unverified before the first page request goes out.
        device_->setAppValid(false);
        if (auto o = link_->writePages(jobs, image->data, image->pageSize, progress); o != Outcome::Ok)
            return failAfterWriting(o, requestsBefore);
    }
    if (erase) {
        percent_ = 100;
        say("Application erased; the controller stays in its bootloader");
        return boot::kOk;
    }
    // A mismatch is said as a failure only when no page was skipped; otherwise it leads to the
    // full rewrite below.
    auto verified = link_->verify(image->crc, unchanged == 0);
    if (verified == Outcome::Mismatch && unchanged > 0) {
        // A page whose checksum matched by chance: the verify covers the whole
        // area, so it is caught here, and every page is written.
        say("The application area still differs from the image; writing every page");
        device_->setAppValid(false);
        // Progress lines start again from zero for the second pass.
        reported = 0;
        if (auto o = link_->writePages(every, image->data, image->pageSize, progress); o != Outcome::Ok)
            return failAfterWriting(o, requestsBefore);
        verified = link_->verify(image->crc);
    }
    if (verified != Outcome::Ok)
        return failAfterWriting(verified, requestsBefore);
    auto info = device_->info();
    info.appValid = true;
    // The version is the image's last two bytes, high byte first: an image ending in 0x01 0x23
    // gives 0x0123.
    info.appVersion = static_cast<std::uint16_t>(image->data[image->data.size() - 2] << 8 | image->data.back());
    device_->update(info);
    percent_ = 100;
    say("Verified: CRC-32 " + hex32(image->crc) + ", " + firmwareText(info.appVersion));
    // The link stays active, so later operations need no new connect.
    if (!settings_.startAfterProgram) {
        say("The controller waits in its bootloader");
        return boot::kOk;
    }
    if (auto o = link_->go(); o != Outcome::Ok)
        return finish(o);
    say("Application started");
    return boot::kOk;
}

template <typename Body>
boot::Result Loader::onFlash(std::int32_t flash, const char* nothingSelected, Body body)
{
    return run([&] {
        // The bootloader is reached even when nothing is selected.
        if (auto r = ensureBootloader(); r != boot::kOk)
            return r;
        if (flash == 0) {
            if (nothingSelected)
                say(nothingSelected);
            return boot::kOk;
        }
        setMode(boot::kModeWorking);
        const auto r = body();
        // A LinkLost inside the body leaves the mode Idle through finish, and then it stays Idle.
        if (mode_ == boot::kModeWorking)
            setMode(boot::kModeConnected);
        return r;
    });
}

boot::Result Loader::ProgramDevice(std::int32_t flash, std::int32_t)
{
    return onFlash(flash, "Nothing selected to program", [this] { return programBody(false); });
}

boot::Result Loader::EraseDevice(std::int32_t flash, std::int32_t)
{
    return onFlash(flash, nullptr, [this] { return programBody(true); });
}

boot::Result Loader::verifyBody()
{
    const auto image = loadImage();
    // An image that cannot be loaded fails the verify instead of refusing it.
    if (!image)
        return boot::kFailed;
    if (auto o = link_->verify(image->crc); o != Outcome::Ok)
        return finish(o);
    // The matching CRC also marks the application as verified on the device object.
    device_->setAppValid(true);
    say("The device holds the image (CRC-32 " + hex32(image->crc) + ")");
    return boot::kOk;
}

boot::Result Loader::VerifyDevice(std::int32_t flash, std::int32_t)
{
    return onFlash(flash, nullptr, [this] { return verifyBody(); });
}

boot::Result Loader::StartApplication()
{
    return run([&] {
        if (auto r = ensureBootloader(); r != boot::kOk)
            return r;
        if (auto o = link_->go(); o != Outcome::Ok)
            return finish(o);
        say("Application started");
        return boot::kOk;
    });
}

boot::Result Loader::compileBody(std::int32_t flash, std::int32_t eeprom)
{
    // EEPROM is refused only when it is selected and a second file name is given.
    if (eeprom != 0 && !toUtf8(host_->SecondFileName()).empty()) {
        say("EEPROM files are not part of this library's images; nothing was compiled", true);
        return boot::kFailed;
    }
    if (flash == 0) {
        say("Nothing selected to compile");
        return boot::kOk;
    }
    const std::string hexName = toUtf8(host_->DataFileName());
    const std::string imageName = toUtf8(host_->ImageFileName());
    if (hexName.empty() || imageName.empty()) {
        say(hexName.empty() ? "No HEX file given" : "No image file name given", true);
        return boot::kFailed;
    }
    FlashLayout layout;
    // With a device, the image is laid out for its page size, flash size and signature; without
    // one, FlashLayout's defaults are used.
    if (device_)
        layout = {device_->info().pageSize, device_->info().appFlashSize, device_->info().signature};
    auto text = readFileBounded(hexName, kMaxHexFile);
    if (auto* why = std::get_if<std::string>(&text)) {
        say("HEX file " + hexName + ": " + *why, true);
        return boot::kFailed;
    }
    // Keeps the host responsive after reading a file of up to 64 MiB.
    host_->PumpMessages();
    const auto& bytes = std::get<std::vector<std::uint8_t>>(text);
    auto compiled = compileHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), layout);
    if (auto* why = std::get_if<std::string>(&compiled)) {
        say("HEX file " + hexName + ", " + *why + "; no image written", true);
        return boot::kFailed;
    }
    const auto& file = std::get<std::vector<std::uint8_t>>(compiled);
    // replaceFile returns an error text only on failure.
    if (auto error = replaceFile(imageName, file)) {
        say("Image file " + imageName + ": " + *error, true);
        return boot::kFailed;
    }
    percent_ = 100;
    say("Image file " + imageName + " written: " + std::to_string(layout.appFlashSize) + " bytes in "
        + std::to_string(layout.appFlashSize / layout.pageSize) + " pages of " + std::to_string(layout.pageSize)
        + " bytes");
    return boot::kOk;
}

boot::Result Loader::CompileImage(std::int32_t flash, std::int32_t eeprom)
{
    return run([&] {
        // Compiling needs no connection; the mode only shows whether a device is known.
        const bool connected = device_ != nullptr;
        percent_ = 0;
        setMode(connected ? boot::kModeWorking : boot::kModeBusyNoDevice);
        const auto r = compileBody(flash, eeprom);
        setMode(device_ ? boot::kModeConnected : boot::kModeIdle);
        return r;
    });
}

}  // namespace krt::firmware
