// The main window as the bootloader library's host, with a recording fake
// library: the answers, the device listing and the Firmware flow.
#include "AppTestSupport.h"

#include "app/FirmwareHost.h"

#include <QFile>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

namespace krt::app::test {
namespace {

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
    std::int32_t BootSection() override { return 1; }
    std::int32_t AppValid() override { return 1; }
    std::int32_t CryptoFlags() override { return crypto; }
    std::u16string info = u"KRT-Zara bootloader";
    int sram = 2048;
    int crypto = 0;
};

class FakeConnection final : public Fake<boot::IBootConnection> {
public:
    const char16_t* PortName() override { return name.c_str(); }
    std::int32_t IsOpen() override { return 1; }
    void Close() override {}
    boot::Result SetLine(std::int32_t baud, std::int32_t parity, std::int32_t dataBits, std::int32_t stopBits,
                         std::int32_t handshake) override
    {
        line = {baud, parity, dataBits, stopBits, handshake};
        return boot::kOk;
    }
    std::int32_t Baud() override { return line.empty() ? 0 : line[0]; }
    std::int32_t OneWire() override { return oneWire; }
    std::int32_t Write(const std::uint8_t*, std::int32_t count, std::int32_t) override { return count; }
    std::int32_t Read(std::uint8_t*, std::int32_t, std::int32_t) override { return 0; }
    void Purge() override {}
    const char16_t* LastError() override { return u""; }
    std::u16string name;
    std::vector<int> line;
    int oneWire = 0;
};

// Connect reaches mode 2, ProgramDevice runs in mode 3 with progress, Disconnect ends in 0.
class FakeLibrary final : public Fake<boot::IAVRootloader> {
public:
    explicit FakeLibrary(boot::IBootloaderHost* h) : host(h) {}
    std::uint8_t Mode() override { return mode; }
    boot::Result Connect(std::int32_t) override
    {
        calls.push_back("Connect");
        set(boot::kModeConnected);
        return boot::kOk;
    }
    boot::Result Disconnect() override
    {
        calls.push_back("Disconnect");
        set(boot::kModeIdle);
        return boot::kOk;
    }
    boot::Result EraseDevice(std::int32_t, std::int32_t) override { return boot::kFailed; }
    boot::Result ProgramDevice(std::int32_t flash, std::int32_t eeprom) override
    {
        calls.push_back("ProgramDevice " + std::to_string(flash) + " " + std::to_string(eeprom) + " " +
                        QString::fromUtf16(host->ImageFileName()).toStdString());
        set(boot::kModeWorking);
        host->Output(u"Programming 40%", 40);
        progressShown = progressBar && progressBar->isVisibleTo(progressBar->window()) ? progressBar->value() : -1;
        host->PumpMessages();
        set(boot::kModeConnected);
        return boot::kOk;
    }
    boot::Result CompileImage(std::int32_t, std::int32_t) override
    {
        calls.push_back("CompileImage " + QString::fromUtf16(host->DataFileName()).toStdString() + " " +
                        QString::fromUtf16(host->ImageFileName()).toStdString());
        return boot::kOk;
    }
    boot::Result VerifyDevice(std::int32_t, std::int32_t) override { return boot::kFailed; }
    boot::Result StartApplication() override { return boot::kFailed; }
    void Abort() override {}
    boot::IBootConnection* Connection() override { return &connection; }
    boot::IBootDevice* Device() override { return &device; }
    std::int32_t LibraryVersion() override { return 100; }

    void set(std::uint8_t m)
    {
        mode = m;
        host->StateChanged();
    }

    boot::IBootloaderHost* host;
    std::uint8_t mode = 0;
    FakeDevice device;
    FakeConnection connection;
    std::vector<std::string> calls;
    QProgressBar* progressBar = nullptr;
    int progressShown = -2;
};

const QStringList FullListing = {
    "Connection                     : 2-Wire",
    "Device name                    : ATmega328P",
    "Device signature               : 1E950F",
    "SRAM size                      :   2048 Byte",
    "EEPROM size                    :   1024 Byte",
    "FLASH size                     :  32768 Byte",
    "FLASH size for application     :  30720 Byte",
    "FLASH pagesize                 :    128 Byte",
    "Bootloader size                :   2048 Byte",
    "Buffersize for data            :   1944 Byte",
    "SRAM start address             :    256",
    "Bootloader version             :      3",
    "Use bootsection                :    Yes",
    "Cryptography supported         :     No",
    "Info                           : KRT-Zara bootloader",
};

TEST(DeviceListing, ShowsEveryLineToTheCharacterAndOnlyTheLinesThatApply)
{
    FakeDevice device;
    FakeConnection connection;
    EXPECT_EQ(DeviceListing(device, &connection), FullListing);

    device.sram = 1024;
    device.info.clear();
    device.crypto = 0b110; // bits 1 and 2 without bit 0: not shown
    connection.oneWire = 1;
    QStringList lines = DeviceListing(device, &connection);
    EXPECT_EQ(lines.front(), QStringLiteral("Connection                     : 1-Wire"));
    EXPECT_EQ(lines[9], QStringLiteral("Buffersize for data            :    920 Byte"));
    EXPECT_EQ(lines.size(), FullListing.size() - 1) << "no Info line";
    EXPECT_TRUE(lines.filter(QStringLiteral("encrypted")).isEmpty());

    device.crypto = 0b011;
    lines = DeviceListing(device, &connection);
    EXPECT_EQ(lines.filter(QStringLiteral("encrypted")),
              (QStringList{"FLASH data must be encrypted   :    Yes", "EEPROM data must be encrypted  :     No"}));
}

class FirmwareWindow : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"),
                                path(QStringLiteral("KRT-M_language.csv"))));
        writeFile(QStringLiteral("KRT-M.ini"), "12\r\nEN\r\n50\r\n50\r\n");
    }

    std::unique_ptr<TForm1> window()
    {
        TForm1::Services services;
        services.files = &files;
        services.askPassword = [this](const QString& preset) {
            presets << preset;
            return password;
        };
        BootloaderLibrary fake;
        fake.openAVRootloader = [this](boot::IBootloaderHost* host) {
            library = std::make_unique<FakeLibrary>(host);
            return library.get();
        };
        fake.openCom = [this](const char16_t* name, boot::IBootloaderHost*) {
            library->connection.name = name;
            return &library->connection;
        };
        services.library = fake;
        auto w = makeWindow(services);
        library->progressBar = w->ProgressBar1;
        dialogs.errors.clear();
        return w;
    }

    struct Files final : FileDialogs {
        QString answer;
        std::vector<FileRequest> requests;
        QString Ask(const FileRequest& request) override
        {
            requests.push_back(request);
            return answer;
        }
    } files;
    std::unique_ptr<FakeLibrary> library;
    std::optional<QString> password;
    QStringList presets;
};

TEST_F(FirmwareWindow, HostAnswersAsTheLibraryExpects)
{
    const auto w = window();
    FirmwareHost& host = w->firmwareHost();
    EXPECT_EQ(std::u16string(host.SignText()), std::u16string(u"BOOTLOADER>\x1E"));
    EXPECT_EQ(std::u16string(host.SignText()).size(), 12u);
    std::int32_t settings[7] = {};
    host.TransferSettings(settings);
    EXPECT_EQ(std::vector<int>(settings, settings + 7), (std::vector<int>{50, 20, 25, 20, 1, 0, 0}));
    EXPECT_EQ(std::u16string(host.SecondFileName()), u"");

    password = std::nullopt; // Cancel gives the preset
    EXPECT_EQ(QString::fromUtf16(host.Password()), QStringLiteral("3A9D0C71E58B24F6A0D7C3B91E46F852"));
    password = QStringLiteral("secret");
    EXPECT_EQ(QString::fromUtf16(host.Password()), QStringLiteral("secret"));
    EXPECT_EQ(presets.size(), 2);

    boot::IBootConnection* connection = host.OpenConnection();
    ASSERT_EQ(connection, &library->connection);
    EXPECT_EQ(library->connection.name, u"\\\\.\\COM12");
    EXPECT_EQ(library->connection.line, (std::vector<int>{w->SerialPort.Baud(), 0, 8, 0, 0}));
}

TEST_F(FirmwareWindow, ModesListOnceAndCaptionTheButton)
{
    const auto w = window();
    const auto lines = [&] { return w->logPane().Lines(); };
    struct Step {
        std::uint8_t mode;
        int listings;      // device listings written so far
        const char* added; // the last line after the step, nullptr: unchanged
        const char* caption;
    } const steps[] = {
        {1, 0, nullptr, "Firmware"}, {3, 1, "Working...", "Working"}, {2, 1, nullptr, "Working"},
        {3, 1, "Working...", "Working"}, {0, 1, "Done...", "Firmware"}, {4, 1, nullptr, "Firmware"},
        {2, 2, "Info                           : KRT-Zara bootloader", "Firmware"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        const QStringList before = lines();
        library->set(s.mode);
        EXPECT_EQ(lines().filter(QStringLiteral("Device signature")).size(), s.listings > 0 ? 1 : 0)
            << "the pane is cleared before each listing";
        if (s.added)
            EXPECT_EQ(lines().last(), QString::fromLatin1(s.added));
        else
            EXPECT_EQ(lines(), before);
        EXPECT_EQ(w->Button1->text(), QString::fromLatin1(s.caption));
        EXPECT_EQ(w->firmwareHost().lastMode(), s.mode);
    }
}

TEST_F(FirmwareWindow, CancelOrAMissingFileChangesNothing)
{
    const auto w = window();
    files.answer.clear();
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty());
    files.answer = path(QStringLiteral("missing.acy"));
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"Firmware file \"missing.acy\" not found !"});
    EXPECT_TRUE(library->calls.empty());
    ASSERT_EQ(files.requests.size(), 2u);
    EXPECT_EQ(files.requests[0].filter, QStringLiteral("ACY files (*.acy)"));
    EXPECT_TRUE(w->GroupBox4->isVisibleTo(w.get()));
}

TEST_F(FirmwareWindow, TheFlowProgramsAndReportsAPortThatDoesNotReopen)
{
    const auto w = window();
    writeFile(QStringLiteral("new.acy"), "image");
    files.answer = path(QStringLiteral("new.acy"));
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_EQ(library->calls, (std::vector<std::string>{"Connect", "ProgramDevice -1 -1 new.acy", "Disconnect"}));
    EXPECT_EQ(library->progressShown, 40);
    EXPECT_FALSE(w->ProgressBar1->isVisibleTo(w.get()));
    EXPECT_EQ(w->logPane().Lines().last(), QStringLiteral("Done..."));
    EXPECT_EQ(w->Button1->text(), QStringLiteral("Firmware"));
    // COM12 points nowhere here: the port message, no identify, the groups stay hidden.
    ASSERT_EQ(dialogs.errors.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(dialogs.errors[0]).startsWith(u"Port COM12 cannot be opened or written !"))
        << dialogs.errors[0];
    EXPECT_FALSE(w->SerialPort.Open());
    EXPECT_FALSE(w->Timer2.Running());
    EXPECT_FALSE(w->GroupBox4->isVisibleTo(w.get()));
}

TEST_F(FirmwareWindow, CloseIsRefusedWhileTheLibraryWorks)
{
    const auto w = window();
    w->show();
    library->set(boot::kModeWorking);
    EXPECT_FALSE(w->close());
    EXPECT_EQ(library->calls, std::vector<std::string>{"Disconnect"});
    EXPECT_TRUE(w->close());
}

} // namespace
} // namespace krt::app::test
