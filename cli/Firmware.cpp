#include "cli/Firmware.h"

#include "cli/Backup.h"
#include "cli/Errors.h"
#include "cli/Interrupt.h"
#include "cli/Json.h"
#include "cli/PortTarget.h"
#include "cli/Progress.h"
#include "firmware/Link.h"
#include "firmware/TimeLeft.h"
#include "cli/Session.h"
#include "firmware/AVRootloader.h"
#include "firmware/ImageFile.h"
#include "firmware/Text.h"

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>
#include <vector>

namespace krt::cli {

namespace {

constexpr char LibraryName[] = "libAVRootloader.so";
constexpr int BootloaderBaud = 9600; // a controller without a running application listens here
// How long a new application may take to answer after the bootloader started
// it; it is asked at once and again after each unanswered identify meanwhile.
constexpr auto StartUpLimit = std::chrono::milliseconds(3000);
// The application listens at 4800 or 9600 baud only, and restarts into its
// bootloader when it hears the sign text at its own rate. Called at a rate it
// never listens at, only a bootloader that waits already can answer (it takes
// its rate from the sign text): the answer then tells where the controller was,
// not where the call put it.
constexpr int ProbeBaud = 38400;
constexpr int ProbeAnswerWaitMs = 200;

std::u16string Utf16(const std::string& text) {
    std::u16string wide;
    for (unsigned char c : text)
        wide += static_cast<char16_t>(c); // paths and names are passed through byte for byte
    return wide;
}

std::string Narrow(const char16_t* text) {
    std::string narrow;
    for (; text && *text; ++text)
        narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    return narrow;
}

struct Library {
    OpenAVRootloaderFunction open = nullptr;
    OpenCOMFunction openCom = nullptr;

    // Found as the window finds it; it stays loaded.
    static Library Load() {
        // Beside the program, where the package puts it, where a build tree has it;
        // spelled out because a run path does not reach dlopen under a sanitizer.
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        void* handle = nullptr;
        for (const char* place : {"", "../lib/krt-zara", "../firmware"}) {
            if (ec || handle)
                break;
            handle = ::dlopen((self.parent_path() / place / LibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (!handle)
            handle = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw CliError(Exit::Device, std::string("the bootloader library is not available: ") + ::dlerror());
        Library library;
        library.open = reinterpret_cast<OpenAVRootloaderFunction>(::dlsym(handle, "OpenAVRootloader"));
        library.openCom = reinterpret_cast<OpenCOMFunction>(::dlsym(handle, "OpenCOM"));
        if (!library.open || !library.openCom)
            throw CliError(Exit::Device, std::string(LibraryName) + " lacks OpenAVRootloader or OpenCOM");
        return library;
    }
};

// The window's answers, printed instead of shown. Failures are kept for the
// one error line the command ends with; with -v the other lines go to `err`.
class Host final : public boot::IBootloaderHost {
public:
    Host(Library& library, std::ostream& err, const CommonOptions& options)
        : library_(library), err_(err), verbose_(options.verbose), quiet_(options.quiet),
          bar_(err, options.progress()) {}

    boot::Result queryInterface(const boot::Iid&, void** object) override {
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }
    void PumpMessages() override {
        // The library stops at its next step and keeps the link, so the state is known.
        if (InterruptSignal() != 0 && loader && !aborted) {
            aborted = true;
            loader->Abort();
        }
    }
    void StateChanged() override {}
    void Output(const char16_t* text, std::int32_t code) override {
        const std::string line = Narrow(text);
        if (code == boot::kOutputError) {
            // Advice the user must act on while the command still runs goes out at once, and only then.
            if (line == firmware::kPowerCycleLine) {
                // A question, not an update: no answer is the answer.
                if (probing) {
                    if (loader)
                        loader->Abort();
                    return;
                }
                bar_.End();
                err_ << "krt: " << line << '\n' << std::flush;
                return;
            }
            errors += (errors.empty() ? "" : "; ") + line;
            return;
        }
        if (code >= 0 && code <= 100) {
            timeLeft_.report(code, firmware::TimeLeft::Clock::now());
            const auto left = timeLeft_.remaining();
            bar_.Show(code, left ? firmware::timeLeftText(*left) : std::string());
        }
        if (line == firmware::kNothingWrittenLine)
            nothingWritten = true;
        // What a user must know of an update that goes ahead is said without -v too.
        const bool needed = line.find(firmware::kSizesOnlyNote) != std::string::npos && !quiet_;
        if (verbose_ || needed) {
            bar_.End();
            err_ << line << '\n';
        }
    }
    const char16_t* DataFileName() override { return dataFile.c_str(); }
    const char16_t* SecondFileName() override { return u""; }
    const char16_t* ImageFileName() override { return imageFile.c_str(); }
    const char16_t* Password() override { return u"3A9D0C71E58B24F6A0D7C3B91E46F852"; }
    const char16_t* SignText() override { return u"BOOTLOADER>\x1E"; }
    void TransferSettings(std::int32_t values[boot::kTransferSettingCount]) override {
        static constexpr std::array<std::int32_t, boot::kTransferSettingCount> settings = {50, 20, 25, 20, 1, 0, 0};
        for (int i = 0; i < boot::kTransferSettingCount; ++i)
            values[i] = settings[static_cast<std::size_t>(i)];
        // A question asked a few times only: each call waits long enough for a
        // busy machine (or a network line) to carry the answer.
        if (probing)
            values[1] = ProbeAnswerWaitMs;
    }
    boot::IBootConnection* OpenConnection() override {
        const std::u16string name = u"\\\\.\\COM" + Utf16(std::to_string(com));
        boot::IBootConnection* connection = library_.openCom(name.c_str(), this);
        if (connection)
            (void)connection->SetLine(baud, 0, 8, 0, 0);
        return connection;
    }

    void endProgress() { bar_.End(); }
    // ": why", from what the library reported, or nothing.
    [[nodiscard]] std::string why() const { return errors.empty() ? std::string() : ": " + errors; }

    std::u16string dataFile;
    std::u16string imageFile;
    int com = 0;
    int baud = BootloaderBaud;
    std::string errors;
    boot::IAVRootloader* loader = nullptr; // set while an operation may be stopped
    bool aborted = false;
    bool probing = false; // only asking whether a bootloader waits: nobody is told to power-cycle
    bool nothingWritten = false; // the library said the old application runs again

private:
    Library& library_;
    std::ostream& err_;
    bool verbose_;
    bool quiet_;
    ProgressBar bar_;
    firmware::TimeLeft timeLeft_;
};

// Releases the library object whatever happens.
struct Loader {
    explicit Loader(boot::IAVRootloader* l) : loader(l) {}
    ~Loader() { loader->release(); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    boot::IAVRootloader* loader;
};

// A file that is no image is refused before the port is touched.
void CheckImage(const std::string& image) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec))
        throw CliError(Exit::Usage, image + ": no such image file");
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() > firmware::kImageHeaderSize + firmware::kMaxImageData)
            throw CliError(Exit::Usage, image + ": too large for an image file");
    }
    if (in.bad())
        throw CliError(Exit::Usage, image + ": cannot be read");
    const auto decoded = firmware::decodeImage(bytes);
    if (const auto* why = std::get_if<std::string>(&decoded))
        throw CliError(Exit::Usage, image + ": " + *why); // each reason says it is no usable image
}

// The window's word for the same action, so both list it alike.
constexpr char FirmwareAction[] = "Firmware";

// The configuration of the running application, read before its bootloader is called.
void BackUpRunning(const CommonOptions& options, const PortTarget& target, Session& session, std::ostream& err) {
    try {
        ProgressBar bar(err, options.progress());
        session.OnReadProgress([&bar](int percent) { bar.Show(percent); });
        session.Read();
        session.OnReadProgress(nullptr);
    } catch (const CliError& e) {
        session.OnReadProgress(nullptr);
        // A signal ends the command before anything was written; a failed read costs only the backup.
        if (e.exit() != Exit::Device)
            throw;
        NoBackupBefore(FirmwareAction, "the controller could not be read: " + std::string(e.what()), err);
        return;
    }
    (void)BackUpBefore(FirmwareAction, options, target, session.Config(), err);
}

constexpr char RunFlashAgain[] = "the controller waits in its bootloader; run flash again to complete";

} // namespace

void Flash(const CommonOptions& options, const std::string& image, std::ostream& out, std::ostream& err) {
    CheckImage(image);
    Library library = Library::Load();
    const PortTarget target(options, err);
    Host host(library, err, options);
    host.com = target.Com();
    host.imageFile = Utf16(std::filesystem::absolute(image).string());
    {
        // A running application listens at its host baud; one that does not
        // answer may be a controller already waiting in its bootloader.
        Session session(target.Com(), target.Name(), options.verbose ? &err : nullptr);
        session.SetDeviceLine(target.DeviceLine());
        session.SetRetries(options.retries);
        try {
            session.Find();
            host.baud = session.PortBaud();
        } catch (const CliError& e) {
            if (e.exit() != Exit::Device)
                throw;
            NoBackupBefore(FirmwareAction, "no application answered (the controller may wait in its bootloader)",
                           err);
        }
        if (session.Identified())
            BackUpRunning(options, target, session, err);
    }
    const Loader loader(library.open(&host));
    host.loader = loader.loader;
    const boot::Result connected = loader.loader->Connect(0);
    const boot::Result programmed = connected == boot::kOk ? loader.loader->ProgramDevice(-1, -1) : connected;
    // Asked before the link ends: Disconnect starts a verified application, and only that.
    boot::IBootDevice* device = loader.loader->Device();
    const bool verified = device && device->AppValid() != 0;
    host.loader = nullptr;
    (void)loader.loader->Disconnect();
    host.endProgress();
    if (const int signal = InterruptSignal(); signal != 0 && programmed != boot::kOk) {
        if (connected != boot::kOk)
            throw Interruption(signal, "nothing was written to " + target.Name() +
                                           "; if the controller heard the bootloader's call, " + RunFlashAgain);
        if (!verified)
            throw Interruption(signal, "the transfer to " + target.Name() + " stopped at a page boundary; " +
                                           RunFlashAgain);
    }
    // After pages were written the library's own last line says what the controller needs now.
    if (programmed != boot::kOk && host.errors.find("needs a firmware update") != std::string::npos)
        throw CliError(Exit::Device, host.errors);
    // An image made for another device is a bad input file, as a damaged one is;
    // so is a device whose bootloader this tool cannot speak to.
    const std::string untouched = host.nothingWritten ? "; " + std::string(firmware::kNothingWrittenLine) : "";
    if (programmed == boot::kRefused)
        throw CliError(Exit::Usage, image + " does not fit the controller on " + target.Name() + host.why() + untouched);
    if (programmed != boot::kOk)
        throw CliError(Exit::Device, "the firmware was not written" + host.why() + untouched);

    // The bootloader has started the new application: it is asked at the rate
    // the controller answered at before, at once and until it answers.
    const std::string written = "the new firmware was written to " + target.Name() + "; ";
    if (InterruptSignal() != 0)
        throw Interruption(InterruptSignal(), written + "it was not identified again (krt identify does that)");
    Session session(target.Com(), target.Name(), options.verbose ? &err : nullptr);
    try {
        session.FindWhileStarting(host.baud, StartUpLimit);
    } catch (const CliError& e) {
        if (const int signal = InterruptSignal())
            throw Interruption(signal, written + "it was not identified again (krt identify does that)");
        if (e.exit() != Exit::Device)
            throw;
        // Written and verified is done: only the start of the new application is in question.
        throw CliError(Exit::Device, "the firmware was written to " + target.Name() +
                                         " and verified; the new application does not answer (" + e.what() + ")");
    }
    const auto& config = session.Config();
    if (options.json) {
        out << JsonLine({{"port", target.Name()},
                         {"image", image},
                         {"firmware", config.FirmwareText},
                         {"firmware_version", config.FirmwareVersion}})
            << '\n';
        return;
    }
    if (!options.quiet)
        out << "KRT-Zara on " << target.Name() << " now runs firmware " << config.FirmwareText << '\n';
}

void Compile(const CommonOptions& options, const std::string& hex, const std::string& image, std::ostream& out,
             std::ostream& err) {
    if (!std::filesystem::is_regular_file(hex))
        throw CliError(Exit::Usage, hex + ": no such HEX file");
    Library library = Library::Load();
    Host host(library, err, options);
    host.dataFile = Utf16(std::filesystem::absolute(hex).string());
    host.imageFile = Utf16(std::filesystem::absolute(image).string());
    const Loader loader(library.open(&host));
    const boot::Result compiled = loader.loader->CompileImage(-1, -1);
    host.endProgress();
    if (compiled != boot::kOk)
        throw CliError(Exit::Usage, hex + ": no image made" + host.why());
    if (options.json) {
        out << JsonLine({{"hex", hex}, {"image", image}}) << '\n';
        return;
    }
    if (!options.quiet)
        out << image << " made from " << hex << '\n';
}

std::optional<std::string> BootloaderWaiting(const CommonOptions& options, const PortTarget& target,
                                             std::ostream& err) {
    std::optional<Library> library;
    try {
        library = Library::Load();
    } catch (const CliError&) {
        return std::nullopt; // without the library the question cannot be asked
    }
    CommonOptions silent = options;
    silent.terminal = false;
    Host host(*library, err, silent);
    host.com = target.Com();
    host.baud = ProbeBaud;
    host.probing = true;
    const Loader loader(library->open(&host));
    host.loader = loader.loader;
    constexpr int Calls = 3;
    if (loader.loader->Connect(Calls) != boot::kOk) {
        (void)loader.loader->Disconnect();
        return std::nullopt;
    }
    const bool verified = loader.loader->Device() && loader.loader->Device()->AppValid() != 0;
    (void)loader.loader->Disconnect(); // starts a verified application, and nothing else
    if (verified)
        return "the controller waited in its bootloader and has been started again; run krt identify again";
    return "the controller waits in its bootloader without a complete firmware (an update was cut short); "
           "run krt flash IMAGE to complete it";
}

} // namespace krt::cli
