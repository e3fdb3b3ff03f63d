// The main window as the bootloader library's host, with a recording fake
// library: the answers, the device listing and the Firmware flow.
#include "FakeBootloader.h"

#include <QFile>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

namespace krt::app::test {
namespace {

// The listing a FakeDevice and a FakeConnection give with their initial values. Each label is
// padded so the colon sits at column 31 and the value starts at column 33, which is where the line
// lambda below cuts.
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

// Checks three things in turn: the initial listing matches character for character, changed fields
// reshape single lines, and lines without a value drop out.
TEST(DeviceListing, ShowsEveryLineToTheCharacterAndOnlyTheLinesThatApply)
{
    FakeDevice device;
    FakeConnection connection;
    EXPECT_EQ(DeviceListing(device, &connection), FullListing);

    // Halving SRAM from 2048 to 1024 lowers the expected buffer line from 1944 to 920, the same
    // 1024 less. The buffer size follows the SRAM size one for one.
    device.sram = 1024;
    device.info.clear();
    device.crypto = 0b110; // bits 1 and 2 without bit 0: not shown
    // A non-zero oneWire switches the first line from 2-Wire to 1-Wire.
    connection.oneWire = 1;
    QStringList lines = DeviceListing(device, &connection);
    EXPECT_EQ(lines.front(), QStringLiteral("Connection                     : 1-Wire"));
    // Index 9 is still the buffer line. Only the last line (Info) goes away, so the earlier
    // positions do not move.
    EXPECT_EQ(lines[9], QStringLiteral("Buffersize for data            :    920 Byte"));
    // An empty info string removes the Info line altogether instead of showing an empty value.
    EXPECT_EQ(lines.size(), FullListing.size() - 1) << "no Info line";
    EXPECT_TRUE(lines.filter(QStringLiteral("encrypted")).isEmpty());

    // With bit 0 set, both "must be encrypted" lines appear. Bit 1 answers for FLASH and bit 2 for
    // EEPROM, so 0b011 gives Yes and No.
    device.crypto = 0b011;
    lines = DeviceListing(device, &connection);
    EXPECT_EQ(lines.filter(QStringLiteral("encrypted")),
              (QStringList{"FLASH data must be encrypted   :    Yes", "EEPROM data must be encrypted  :     No"}));
}

TEST(DeviceListing, EachCryptographyLineComesFromItsOwnBit)
{
    // One row per crypto value. 0b1000 shows that a bit above bit 2 alone adds nothing.
    // bootSection varies so that the bootsection line can be checked against every crypto value.
    struct Case {
        int crypto;
        int bootSection;
        const char* supported; // "Cryptography supported"
        const char* flash;     // "FLASH data must be encrypted"; nullptr: no line
        const char* eeprom;    // "EEPROM data must be encrypted"; nullptr: no line
    } const cases[] = {
        {0b000, 1, "No", nullptr, nullptr},   {0b001, 0, "Yes", "No", "No"}, {0b010, 1, "No", nullptr, nullptr},
        {0b100, 1, "No", nullptr, nullptr},   {0b011, 0, "Yes", "Yes", "No"}, {0b101, 0, "Yes", "No", "Yes"},
        {0b110, 1, "No", nullptr, nullptr},   {0b111, 1, "Yes", "Yes", "Yes"}, {0b1000, 1, "No", nullptr, nullptr},
    };
    // Returns the padded value of the one line that contains `label`, trimmed. When there is no
    // such line, or more than one, it returns an empty string, which is what a nullptr row
    // expects.
    const auto line = [](const QStringList& lines, const char* label) -> QString {
        const QStringList found = lines.filter(QString::fromLatin1(label));
        return found.size() == 1 ? found.front().mid(33).trimmed() : QString();
    };
    // A fresh device and connection for each row, so only crypto and bootSection differ from the
    // full listing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crypto);
        FakeDevice device;
        device.crypto = c.crypto;
        device.bootSection = c.bootSection;
        FakeConnection connection;
        const QStringList lines = DeviceListing(device, &connection);
        EXPECT_EQ(line(lines, "Cryptography supported"), QString::fromLatin1(c.supported));
        EXPECT_EQ(line(lines, "Use bootsection"), QString::fromLatin1(c.bootSection ? "Yes" : "No"));
        EXPECT_EQ(line(lines, "FLASH data must be encrypted"), QString::fromLatin1(c.flash ? c.flash : ""));
        EXPECT_EQ(line(lines, "EEPROM data must be encrypted"), QString::fromLatin1(c.eeprom ? c.eeprom : ""));
    }
}

TEST_F(FirmwareWindow, HostAnswersAsTheLibraryExpects)
{
    const auto w = window();
    FirmwareHost& host = w->firmwareHost();
    // The length check pins the text at 12 characters: the 11 visible ones plus the trailing
    // control character. Any other terminator would show up here.
    EXPECT_EQ(std::u16string(host.SignText()), std::u16string(u"BOOTLOADER>\x1E"));
    EXPECT_EQ(std::u16string(host.SignText()).size(), 12u);
    // TransferSettings fills seven 32-bit slots. Here they are checked as ints against the
    // expected timing and flag values.
    std::int32_t settings[7] = {};
    host.TransferSettings(settings);
    EXPECT_EQ(std::vector<int>(settings, settings + 7), (std::vector<int>{50, 20, 25, 20, 1, 0, 0}));
    EXPECT_EQ(std::u16string(host.SecondFileName()), u"");

    // password stands for the prompt's answer. Without one the preset is returned; with one, the
    // typed text is returned.
    password = std::nullopt; // Cancel gives the preset
    EXPECT_EQ(QString::fromUtf16(host.Password()), QStringLiteral("3A09B3ABD0DA1AC75C1DE210E11675C3"));
    password = QStringLiteral("secret");
    EXPECT_EQ(QString::fromUtf16(host.Password()), QStringLiteral("secret"));
    // Two entries, one for each Password call above, whether the prompt was cancelled or answered.
    EXPECT_EQ(presets.size(), 2);

    // The host hands back the fake library's own connection object. That object is opened on the
    // Windows device path for COM12, and its line settings start with the baud rate: the developer
    // link rate in developer mode, otherwise the serial port's rate.
    boot::IBootConnection* connection = host.OpenConnection();
    ASSERT_EQ(connection, &library->connection);
    EXPECT_EQ(library->connection.name, u"\\\\.\\COM12");
    EXPECT_EQ(library->connection.line,
              (std::vector<int>{DeveloperMode ? DeveloperLinkBaud : w->SerialPort.Baud(), 0, 8, 0, 0}));
}

TEST_F(FirmwareWindow, ModesListOnceAndCaptionTheButton)
{
    const auto w = window();
    const auto lines = [&] { return w->logPane().Lines(); };
    // Each step sets one mode on the fake library and states what the log pane and the button show
    // afterwards.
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
    // The first mode 3 writes the listing followed by "Working...". A repeated 3 adds only
    // "Working...", 0 ends with "Done...", and mode 2 after mode 4 writes a fresh listing that
    // ends with the Info line.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        const QStringList before = lines();
        library->set(s.mode);
        // The signature count stays at 1 after the second listing because the pane is cleared
        // before each listing is written.
        EXPECT_EQ(lines().filter(QStringLiteral("Device signature")).size(), s.listings > 0 ? 1 : 0)
            << "the pane is cleared before each listing";
        // A step without an added line must leave the whole pane exactly as it was.
        if (s.added)
            EXPECT_EQ(lines().last(), QString::fromLatin1(s.added));
        else
            EXPECT_EQ(lines(), before);
        EXPECT_EQ(Caption(w->Button1), QString::fromLatin1(s.caption));
        // The host records every mode it is given, including the ones that change nothing visible.
        EXPECT_EQ(w->firmwareHost().lastMode(), s.mode);
    }
}

TEST_F(FirmwareWindow, CancelOrAMissingFileChangesNothing)
{
    const auto w = window();
    // An empty answer stands for a cancelled dialog: no error is shown and nothing else happens.
    files.answer.clear();
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    EXPECT_TRUE(dialogs.errors.empty());
    files.answer = path(QStringLiteral("missing.acy"));
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    // A chosen file that does not exist gives one error naming the file. The library is never
    // called.
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"Firmware file \"missing.acy\" not found !"});
    EXPECT_TRUE(library->calls.empty());
    ASSERT_EQ(files.requests.size(), 2u);
    // The dialog offers only .acy images.
    EXPECT_EQ(files.requests[0].filter, QStringLiteral("ACY files (*.acy)"));
    // isVisibleTo checks the group's visibility relative to the window without showing the window.
    EXPECT_TRUE(w->GroupBox4->isVisibleTo(w.get()));
}

TEST_F(FirmwareWindow, TheFlowProgramsAndReportsAPortThatDoesNotReopen)
{
    const auto w = window();
    // A real file is needed, so the missing-file branch is not taken.
    writeFile(QStringLiteral("new.acy"), "image");
    files.answer = path(QStringLiteral("new.acy"));
    QTest::mouseClick(w->Button1, Qt::LeftButton);
    // The library is given the image with its folder.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"Connect", "ProgramDevice -1 -1 " + path(QStringLiteral("new.acy")).toStdString(),
                                                        "Disconnect"}));
    // The image's name, without its folder, is stored in the image file slot.
    EXPECT_EQ(w->texts().Text(ImageFileSlot), "new.acy");
    EXPECT_EQ(library->progressShown, 40);
    // The progress bar is hidden again once the flow ends.
    EXPECT_FALSE(w->ProgressBar1->isVisibleTo(w.get()));
    EXPECT_EQ(w->logPane().Lines().last(), QStringLiteral("Done..."));
    EXPECT_EQ(Caption(w->Button1), QStringLiteral("Firmware"));
    // COM12 points nowhere here: the port message, no identify, the groups stay hidden.
    ASSERT_EQ(dialogs.errors.size(), 1u);
    // startsWith allows more text after the port message.
    EXPECT_TRUE(QString::fromStdString(dialogs.errors[0]).startsWith(u"Port COM12 cannot be opened or written !"))
        << dialogs.errors[0];
    // After the failed reopen the port stays closed and Timer2 is not started, so no identify
    // runs.
    EXPECT_FALSE(w->SerialPort.Open());
    EXPECT_FALSE(w->Timer2.Running());
    EXPECT_FALSE(w->GroupBox4->isVisibleTo(w.get()));
}

TEST_F(FirmwareWindow, CloseIsRefusedWhileTheLibraryWorks)
{
    const auto w = window();
    // The window is shown before close() is called.
    w->show();
    library->set(boot::kModeWorking);
    // While the library works, close is refused. The library is told to disconnect and the user is
    // told the firmware is stopping.
    EXPECT_FALSE(w->close());
    EXPECT_EQ(library->calls, std::vector<std::string>{"Disconnect"});
    EXPECT_EQ(dialogs.infos, std::vector<std::string>{FirmwareStoppingText});
    // A second close right after is accepted; the test sets no new mode in between.
    EXPECT_TRUE(w->close());
}

} // namespace
} // namespace krt::app::test
