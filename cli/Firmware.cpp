#include "cli/Firmware.h"

#include "cli/Errors.h"
#include "cli/Json.h"
#include "cli/PortTarget.h"
#include "cli/Session.h"
#include "firmware/AVRootloader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <filesystem>

namespace krt::cli {

namespace {

constexpr char LibraryName[] = "libAVRootloader.so";
constexpr int BootloaderBaud = 9600; // a controller without a running application listens here
constexpr int RestartWaitMs = 2500;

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

// The window's answers, printed instead of shown.
class Host final : public boot::IBootloaderHost {
public:
    Host(Library& library, std::ostream& err, bool verbose)
        : library_(library), err_(err), verbose_(verbose), terminal_(::isatty(STDERR_FILENO) != 0) {}

    boot::Result queryInterface(const boot::Iid&, void** object) override {
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }
    void PumpMessages() override {}
    void StateChanged() override {}
    void Output(const char16_t* text, std::int32_t code) override {
        const std::string line = Narrow(text);
        if (code == boot::kOutputError) {
            endProgress();
            lastError = line;
            err_ << line << '\n';
        } else if (code >= 0 && code <= 100 && code != percent_) {
            percent_ = code;
            if (terminal_) {
                const int filled = code * 40 / 100;
                err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                     << std::string(static_cast<std::size_t>(40 - filled), ' ') << "] " << code << "%" << std::flush;
                barShown_ = true;
            } else {
                err_ << code << "%\n";
            }
        } else if (verbose_) {
            endProgress();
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
    }
    boot::IBootConnection* OpenConnection() override {
        const std::u16string name = u"\\\\.\\COM" + Utf16(std::to_string(com));
        boot::IBootConnection* connection = library_.openCom(name.c_str(), this);
        if (connection)
            (void)connection->SetLine(baud, 0, 8, 0, 0);
        return connection;
    }

    void endProgress() {
        if (barShown_) {
            err_ << '\n';
            barShown_ = false;
        }
    }

    std::u16string dataFile;
    std::u16string imageFile;
    int com = 0;
    int baud = BootloaderBaud;
    std::string lastError;

private:
    Library& library_;
    std::ostream& err_;
    bool verbose_;
    bool terminal_;
    bool barShown_ = false;
    int percent_ = -1;
};

// Releases the library object whatever happens.
struct Loader {
    explicit Loader(boot::IAVRootloader* l) : loader(l) {}
    ~Loader() { loader->release(); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    boot::IAVRootloader* loader;
};

} // namespace

void Flash(const CommonOptions& options, const std::string& image, std::ostream& out, std::ostream& err) {
    if (!std::filesystem::is_regular_file(image))
        throw CliError(Exit::Usage, image + ": no such image file");
    Library library = Library::Load();
    const PortTarget target(options.port, options.device);
    Host host(library, err, options.verbose);
    host.com = target.Com();
    host.imageFile = Utf16(std::filesystem::absolute(image).string());
    {
        // A running application listens at its host baud; one that does not
        // answer may be a controller already waiting in its bootloader.
        Session session(target.Com(), target.Name(), options.verbose ? &err : nullptr);
        try {
            session.Connect();
            host.baud = session.PortBaud();
        } catch (const CliError& e) {
            if (e.exit() != Exit::Device)
                throw;
        }
    }
    const Loader loader(library.open(&host));
    const boot::Result connected = loader.loader->Connect(0);
    const boot::Result programmed = connected == boot::kOk ? loader.loader->ProgramDevice(-1, -1) : connected;
    (void)loader.loader->Disconnect();
    host.endProgress();
    if (programmed != boot::kOk)
        throw CliError(Exit::Device, "the firmware was not written" +
                                         (host.lastError.empty() ? std::string() : ": " + host.lastError));

    // The new application needs its start-up before it listens, as the window waits too.
    std::this_thread::sleep_for(std::chrono::milliseconds(RestartWaitMs));
    Session session(target.Com(), target.Name(), options.verbose ? &err : nullptr);
    session.Connect();
    const auto& config = session.Config();
    if (options.json) {
        out << JsonObject()
                   .Text("port", target.Name())
                   .Text("image", image)
                   .Text("firmware", config.FirmwareText)
                   .Number("firmware_version", config.FirmwareVersion)
                   .Str()
            << '\n';
        return;
    }
    out << "KRT-Zara on " << target.Name() << " now runs firmware " << config.FirmwareText << '\n';
}

void Compile(const CommonOptions& options, const std::string& hex, const std::string& image, std::ostream& out,
             std::ostream& err) {
    if (!std::filesystem::is_regular_file(hex))
        throw CliError(Exit::Usage, hex + ": no such HEX file");
    Library library = Library::Load();
    Host host(library, err, options.verbose);
    host.dataFile = Utf16(std::filesystem::absolute(hex).string());
    host.imageFile = Utf16(std::filesystem::absolute(image).string());
    const Loader loader(library.open(&host));
    host.endProgress();
    if (loader.loader->CompileImage(-1, -1) != boot::kOk)
        throw CliError(Exit::Usage, hex + ": no image made" +
                                        (host.lastError.empty() ? std::string() : ": " + host.lastError));
    if (options.json) {
        out << JsonObject().Text("hex", hex).Text("image", image).Str() << '\n';
        return;
    }
    out << image << " made from " << hex << '\n';
}

} // namespace krt::cli
