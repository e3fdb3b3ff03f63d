/*
 * Fakes of the bootloader interfaces that let the window run its firmware flows without a device,
 * plus the fixture that builds a window wired to them. The window's host receives a FakeLibrary
 * through the fixture's openAVRootloader hook. Each of Connect, ProgramDevice and CompileImage
 * marks the library busy, reports mode changes through set(), and runs the test's hook and the
 * host's event pump in pump(), so user actions land in the middle of an operation. A Disconnect
 * made from there only raises stopped, which the running operation reads after its pump. The
 * calls, opened file names and line settings are recorded for the tests to compare. window()
 * dereferences library right after makeWindow, so it relies on makeWindow having called
 * openAVRootloader.
 */
#pragma once
// A recording fake of the bootloader library (library, connection, device)
// and the fixture of the window tests that use it.

#include "AppTestSupport.h"

#include "app/FirmwareHost.h"

#include <QProgressBar>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krt::app::test {

// queryInterface never hands out an object, and the reference count is only a counter that starts
// at 1: release never deletes, so each fake lives as long as its owner (a FakeLibrary member or
// the fixture's unique_ptr).
template <class Interface>
class Fake : public Interface {
public:
    boot::Result queryInterface(const boot::Iid&, void** object) override
    {
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return ++count; }
    std::uint32_t release() override { return --count; }
    std::uint32_t count = 1;
};

class FakeDevice final : public Fake<boot::IBootDevice> {
public:
    // Fixed answers describe one device; only the fields below them can be changed by a test.
    std::int32_t Signature() override { return 0x1E950F; }
    const char16_t* Name() override { return u"ATmega328P"; }
    const char16_t* Info() override { return info.c_str(); }
    std::int32_t FlashSize() override { return 32768; }
    std::int32_t AppFlashSize() override { return 30720; }
    std::int32_t EepromSize() override { return 1024; }
    std::int32_t SramSize() override { return sram; }
    std::int32_t SramStart() override { return 256; }
    std::int32_t PageSize() override { return 128; }
    std::int32_t AppVersion() override { return 11; }
    std::int32_t Version() override { return 3; }
    std::int32_t BootSection() override { return bootSection; }
    std::int32_t AppValid() override { return 1; }
    std::int32_t CryptoFlags() override { return crypto; }
    std::u16string info = u"KRT-Zara bootloader";
    int sram = 2048;
    int crypto = 0;
    int bootSection = 1;
};

class FakeConnection final : public Fake<boot::IBootConnection> {
public:
    const char16_t* PortName() override { return name.c_str(); }
    std::int32_t IsOpen() override { return 1; }
    void Close() override {}
    boot::Result SetLine(std::int32_t baud, std::int32_t parity, std::int32_t dataBits, std::int32_t stopBits,
                         std::int32_t handshake) override
    {
        // Only the last SetLine is kept, as five ints in argument order; Baud reads element 0 and
        // gives 0 before any SetLine.
        line = {baud, parity, dataBits, stopBits, handshake};
        return boot::kOk;
    }
    std::int32_t Baud() override { return line.empty() ? 0 : line[0]; }
    std::int32_t OneWire() override { return oneWire; }
    // Every write claims all count bytes as sent, and every read returns 0 bytes.
    std::int32_t Write(const std::uint8_t*, std::int32_t count, std::int32_t) override { return count; }
    std::int32_t Read(std::uint8_t*, std::int32_t, std::int32_t) override { return 0; }
    void Purge() override {}
    const char16_t* LastError() override { return u""; }
    std::u16string name;
    std::vector<int> line;
    int oneWire = 0;
};

// Connect runs in mode 1 and reaches mode 2, ProgramDevice runs in mode 3
// with progress, Disconnect ends in 0; called from inside a pump it stops the
// running operation, as the real library does. The `while...` hooks run inside
// the operation's pump: what the user does while the library works.
class FakeLibrary final : public Fake<boot::IAVRootloader> {
public:
    // host is not owned and must outlive the library, since every operation calls back into it.
    explicit FakeLibrary(boot::IBootloaderHost* h) : host(h) {}
    std::uint8_t Mode() override { return mode; }
    boot::Result Connect(std::int32_t) override
    {
        calls.push_back("Connect");
        const Operation running(*this);
        set(boot::kModeBusyNoDevice);
        // Line values are recorded only when the host opened this fake's own connection, as they
        // stand at connect time, e.g. {38400, 0, 8, 0, 0}.
        if (host->OpenConnection() == &connection)
            lines.push_back(connection.line);
        pump(whileConnecting);
        if (stopped) {
            set(boot::kModeIdle);
            return boot::kStopped;
        }
        set(boot::kModeConnected);
        return boot::kOk;
    }
    // Inside an operation, Disconnect only raises stopped, and the running operation sets idle and
    // returns kStopped itself; outside one it goes idle at once.
    boot::Result Disconnect() override
    {
        calls.push_back("Disconnect");
        if (busy) {
            stopped = true;
            return boot::kOk;
        }
        set(boot::kModeIdle);
        return boot::kOk;
    }
    // Erase, verify and starting the application always fail.
    boot::Result EraseDevice(std::int32_t, std::int32_t) override { return boot::kFailed; }
    boot::Result ProgramDevice(std::int32_t flash, std::int32_t eeprom) override
    {
        // The record holds both arguments and the image name asked for before the pump, e.g.
        // "ProgramDevice -1 -1 " followed by the full image path.
        calls.push_back("ProgramDevice " + std::to_string(flash) + " " + std::to_string(eeprom) + " " +
                        QString::fromUtf16(host->ImageFileName()).toStdString());
        const Operation running(*this);
        set(boot::kModeWorking);
        host->Output(u"Programming 40%", 40);
        // progressShown takes the bar's value only when the bar is visible within its window; it
        // is -1 when the bar is hidden or was never set.
        progressShown = progressBar && progressBar->isVisibleTo(progressBar->window()) ? progressBar->value() : -1;
        pump(whileProgramming);
        // The file is opened once the device is reached, and by the name asked for then.
        files.push_back(QString::fromUtf16(host->ImageFileName()).toStdString());
        set(stopped ? boot::kModeIdle : boot::kModeConnected);
        return stopped ? boot::kStopped : boot::kOk;
    }
    boot::Result CompileImage(std::int32_t, std::int32_t) override
    {
        // The names are read twice, before and after the pump, so a test can see whether they
        // changed while the compile ran.
        calls.push_back("CompileImage " + QString::fromUtf16(host->DataFileName()).toStdString() + " " +
                        QString::fromUtf16(host->ImageFileName()).toStdString());
        const Operation running(*this);
        set(boot::kModeBusyNoDevice);
        pump(whileCompiling);
        files.push_back(QString::fromUtf16(host->DataFileName()).toStdString());
        files.push_back(QString::fromUtf16(host->ImageFileName()).toStdString());
        set(boot::kModeIdle);
        return boot::kOk;
    }
    boot::Result VerifyDevice(std::int32_t, std::int32_t) override { return boot::kFailed; }
    boot::Result StartApplication() override { return boot::kFailed; }
    void Abort() override {}
    boot::IBootConnection* Connection() override { return &connection; }
    boot::IBootDevice* Device() override { return &device; }
    std::int32_t LibraryVersion() override { return 100; }

    // Every set notifies the host, even when the mode does not change.
    void set(std::uint8_t m)
    {
        mode = m;
        host->StateChanged();
    }
    void pump(const std::function<void()>& user)
    {
        if (user)
            user();
        host->PumpMessages();
    }
    // The destructor clears busy on every return path, so a later Disconnect goes idle directly.
    struct Operation {
        explicit Operation(FakeLibrary& l) : library(l)
        {
            library.busy = true;
            library.stopped = false;
        }
        ~Operation() { library.busy = false; }
        FakeLibrary& library;
    };

    boot::IBootloaderHost* host;
    std::uint8_t mode = 0;
    FakeDevice device;
    FakeConnection connection;
    std::vector<std::string> calls;
    std::vector<std::string> files; // the names the library would open, in order
    std::vector<std::vector<int>> lines; // SetLine's values of each connection the library opened
    // Empty by default; pump skips an empty hook and only pumps the events.
    std::function<void()> whileConnecting, whileProgramming, whileCompiling;
    bool busy = false;
    bool stopped = false;
    QProgressBar* progressBar = nullptr;
    // -2 until ProgramDevice first runs.
    int progressShown = -2;
};

class FirmwareWindow : public AppTest {
public:
    // "Exit" ends no test program.
    std::function<void()> exitProcess = [] {};

protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // SetUp stops here if the language file cannot be copied; the settings file is written
        // fresh for each test.
        ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                path(QStringLiteral("KRT-M_language.csv"))));
        writeFile(QStringLiteral("KRT-M.ini"), "12\r\nEN\r\n50\r\n50\r\n");
    }

    // Each call creates a new FakeLibrary in place of the last one, which destroys the previous
    // library.
    std::unique_ptr<TForm1> window()
    {
        TForm1::Services services;
        services.files = &files;
        // Every preset the window offers is recorded, and the fixture's password is handed back as
        // the answer.
        services.askPassword = [this](const QString& preset) {
            presets << preset;
            return password;
        };
        BootloaderLibrary fake;
        fake.openAVRootloader = [this](boot::IBootloaderHost* host) {
            library = std::make_unique<FakeLibrary>(host);
            return library.get();
        };
        // Dereferences library, so it works only after openAVRootloader has run.
        fake.openCom = [this](const char16_t* name, boot::IBootloaderHost*) {
            library->connection.name = name;
            return &library->connection;
        };
        services.library = fake;
        services.pause = &pause;
        services.exitProcess = [this] { exitProcess(); };
        auto w = makeWindow(services);
        library->progressBar = w->ProgressBar1;
        // Error boxes raised while the window was built are dropped, so tests see only those
        // raised after this point.
        dialogs.errors.clear();
        return w;
    }

    // Answers from `queue` first, then `answer`.
    struct Files final : FileDialogs {
        QString answer;
        std::deque<QString> queue;
        std::vector<FileRequest> requests;
        // Every request is recorded; queued answers go out first in, first out, e.g. a queue of a
        // HEX path and an ACY path answers Compile's two dialogs, and any later dialog gets
        // answer.
        QString Ask(const FileRequest& request) override
        {
            requests.push_back(request);
            if (queue.empty())
                return answer;
            const QString next = queue.front();
            queue.pop_front();
            return next;
        }
    } files;
    // The window's blocking pauses, recorded instead of waited.
    struct Pauses final : protocol::Pauser {
        std::vector<int> taken;
        // Recorded without waiting, e.g. {500, 2500} for the two pauses of an update.
        void Pause(int milliseconds) override { taken.push_back(milliseconds); }
    } pause;
    std::unique_ptr<FakeLibrary> library;
    std::optional<QString> password;
    QStringList presets;
};

} // namespace krt::app::test
