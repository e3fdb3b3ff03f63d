/*
 * Tests how the language file fills the text table and how the window uses it. A line is read by
 * character position: the language code, a two- or three-digit text number, one separator of any
 * kind, then the text. Whole files are loaded line by line into a table that the caller keeps. The
 * window tests then check that start-up applies every caption and that switching language stacks
 * German over English. They also check that typed codes are rejected and that the shipped file
 * covers every number the tool uses.
 */
#include "AppTestSupport.h"

#include "app/LanguageTable.h"
#include "config/StrToInt.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>

#include <cctype>
#include <map>

namespace krt::app::test {
namespace {

const QString Csv = QStringLiteral("KRT-M_language.csv");
const QString Ini = QStringLiteral("KRT-M.ini");

// One line and its expected effect on a table whose every slot starts as "old".
struct LineCase {
    const char* name;
    QString line;
    int number;           // the text the line sets; -1: the table stays as it was
    std::string text;
};

TEST(LanguageLine, IsReadByCharacterPosition)
{
    // Traced positions: in "EN;105;Clear log" the characters after the code are the digits 105, so
    // the text starts one place further on than for a two-digit number. In "EN;100 Log" any
    // character may stand at the separator place. "EN;07" sets text 7 to an empty string rather
    // than leaving it.
    const LineCase cases[] = {
        {"semicolons", "EN;01;Read", 1, "Read"},
        {"commas", "EN,01,Read", 1, "Read"},
        {"any separators", "EN#01 Read", 1, "Read"},
        {"quotes and separators belong to the text", "EN;05;\"a\";b", 5, "\"a\";b"},
        {"blanks kept", "EN;20;low-speed ", 20, "low-speed "},
        {"no text", "EN;07", 7, ""},
        {"cut to 100 characters", "EN;99;" + QString(150, u'x'), 99, std::string(100, 'x')},
        {"other language", "DE;01;Lesen", -1, ""},
        {"codes compare case-sensitively", "en;01;Read", -1, ""},
        {"short line", "E", -1, ""},
        {"number outside the table", "EN;-1;Minus", -1, ""},
        {"three digits: the text one place on", "EN;105;Clear log", 105, "Clear log"},
        {"three digits with any separator", "EN;100 Log", 100, "Log"},
        {"a file-name slot is no text", "EN;103;name", -1, ""},
        {"beyond the further texts", "EN;150;x", -1, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every slot is filled with "old" so that a write to any number other than the expected
        // one shows up as a failure.
        config::TextTable texts;
        for (int n = 0; n < config::TextTable::Slots; ++n)
            texts.SetText(n, "old");
        ApplyLanguageLine(c.line, "EN", texts);
        for (int n = 0; n < config::TextTable::Slots; ++n)
            EXPECT_EQ(texts.Text(n), n == c.number ? c.text : "old") << "text " << n;
    }
}

TEST(LanguageLine, WithoutANumberStopsWithTheConversionError)
{
    config::TextTable texts;
    // The number is converted only for lines of the selected language, so a bad number under
    // another code is skipped without an error.
    EXPECT_THROW(ApplyLanguageLine("EN;ab;Read", "EN", texts), config::ConversionError);
    EXPECT_NO_THROW(ApplyLanguageLine("DE;ab;Lesen", "EN", texts));
}

class LanguageFile : public AppTest {};

TEST_F(LanguageFile, LaterLinesReplaceEarlierOnesAndTextFortyFourIsFixed)
{
    // The file mixes CRLF and bare LF endings, and both must be read as line ends.
    writeFile(Csv, "EN;01;First\r\nEN;44;Mine\nEN;01;Second\r\nDE;22;Verz\xF6gerung\r\n");
    config::TextTable texts;
    ASSERT_TRUE(LoadLanguageFile(path(Csv), "EN", texts));
    EXPECT_EQ(texts.Text(1), "Second");
    EXPECT_EQ(texts.Text(44), "KRT-M_language.csv\" not found !");
    // Loading German into the same table adds its texts on top of the English ones already there.
    ASSERT_TRUE(LoadLanguageFile(path(Csv), "DE", texts));
    EXPECT_EQ(texts.Text(22), "Verzögerung");
}

TEST_F(LanguageFile, ABadNumberStopsTheLoadKeepingTheTextsBeforeIt)
{
    // The exception leaves the load part-way: texts from lines before the bad one stay, and later
    // lines are never read.
    writeFile(Csv, "EN;01;Before\r\nEN;x1;Bad\r\nEN;02;After\r\n");
    config::TextTable texts;
    EXPECT_THROW(LoadLanguageFile(path(Csv), "EN", texts), config::ConversionError);
    EXPECT_EQ(texts.Text(1), "Before");
    EXPECT_EQ(texts.Text(2), "");
}

TEST_F(LanguageFile, MissingFileChangesNothing)
{
    config::TextTable texts;
    texts.SetText(3, "Help");
    // A failed load returns false and also leaves text 44 empty, so the fixed message comes only
    // with a successful load.
    EXPECT_FALSE(LoadLanguageFile(path(Csv), "EN", texts));
    EXPECT_EQ(texts.Text(3), "Help");
    EXPECT_EQ(texts.Text(44), "");
}

QString CaptionOf(const TForm1& window, const char* name)
{
    // The placeholder text makes a missing control fail the comparison instead of dereferencing
    // null.
    const QWidget* control = window.findChild<QWidget*>(QString::fromLatin1(name));
    return control ? Caption(control) : QStringLiteral("<no control>");
}

// The controls that follow the language and their text numbers.
const std::map<const char*, int> Captioned = {
    {"Label3", 9},    {"Button2", 1},    {"Button3", 2},   {"Button4", 3},   {"Button7", 4},   {"Button8", 10},
    {"Button5", 11},  {"Button6", 12},   {"GroupBox2", 5}, {"Label7", 7},    {"Label12", 8},   {"GroupBox5", 46},
    {"Label18", 23},  {"Label19", 81},   {"Label52", 9},   {"GroupBox4", 14}, {"Label34", 22}, {"Label37", 24},
    {"Label38", 17},  {"Label39", 18},   {"Label41", 78},  {"GroupBox7", 19}, {"Label32", 15}, {"Label33", 20},
    {"Label35", 83},  {"Label9", 84},
};

// Only even-numbered texts are written, for example "EN;08;T8" or "EN;46;T46". The odd ones are
// absent, and their captions must become empty rather than keep the built-in text. Label3 and
// Label52 share number 9, which is odd.
TEST_F(LanguageFile, StartUpAppliesEveryCaptionEvenWhenItsTextIsEmpty)
{
    QByteArray file;
    for (const auto& [name, number] : Captioned)
        if (number % 2 == 0)
            file += "EN;" + QByteArray::number(number).rightJustified(2, '0') + ";T" + QByteArray::number(number) + "\r\n";
    writeFile(Csv, file);
    const auto window = makeWindow();
    for (const auto& [name, number] : Captioned)
        EXPECT_EQ(CaptionOf(*window, name), number % 2 == 0 ? QStringLiteral("T%1").arg(number) : QString()) << name;
    // Not from the table: the group "Info", "Firmware:", "COM:", "Radius:" and the "Firmware" button.
    EXPECT_EQ(window->GroupBox1->title(), QStringLiteral("Info"));
    EXPECT_EQ(window->Label17->text(), QStringLiteral("COM:"));
    EXPECT_EQ(Caption(window->Button1), QStringLiteral("Firmware"));
    // After the caption changes, the label is resized to its new size hint.
    EXPECT_EQ(window->Label3->size(), window->Label3->sizeHint());
}

TEST_F(LanguageFile, MissingFileIsReportedAndKeepsTheBuiltInCaptions)
{
    const auto window = makeWindow();
    ASSERT_FALSE(dialogs.errors.empty());
    // With no file, the error text is the same one a successful load places in text 44.
    EXPECT_EQ(dialogs.errors.front(), "KRT-M_language.csv\" not found !");
    EXPECT_EQ(Caption(window->Button2), QStringLiteral("Read KRT"));
    EXPECT_EQ(window->GroupBox4->title(), QStringLiteral("Configuration axis"));
}

TEST_F(LanguageFile, SwitchingToGermanKeepsEnglishTextsGermanLacks)
{
    writeFile(Csv, "EN;01;Read KRT\r\nEN;05;Calibration-data axis\r\nDE;01;KRT lesen\r\n");
    const auto window = makeWindow();
    // Choosing the second entry loads German over the English table. Text 05 has no German line,
    // so it keeps its English value, and the choice is saved to the ini file.
    window->ComboBox2->setCurrentIndex(1);
    EXPECT_EQ(Caption(window->Button2), QStringLiteral("KRT lesen"));
    EXPECT_EQ(window->GroupBox2->title(), QStringLiteral("Calibration-data axis"));
    EXPECT_EQ(window->settings().languageCode, "DE");
    EXPECT_EQ(readFile(Ini), QByteArray("1\r\nDE\r\n50\r\n50\r\n"));
}

TEST_F(LanguageFile, TypedCodeThatIsNotExactlyOneOfTheThreeIsRejected)
{
    writeFile(Ini, "1\r\nDE\r\n50\r\n50\r\n");
    writeFile(Csv, "DE;80;Falsch\r\nDE;01;KRT lesen\r\nEN;01;Read KRT\r\n");
    const auto window = makeWindow();
    {
        // Blocking signals keeps the clearing from counting as a typed code.
        const QSignalBlocker blocker(window->ComboBox2);
        window->ComboBox2->clearEditText();
    }
    dialogs.errors.clear();
    QTest::keyClicks(window->ComboBox2->lineEdit(), QStringLiteral("E"));
    // The rejection message is text 80 from the loaded table, followed by the typed code in
    // quotes.
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"Falsch \"E\" !"});
    EXPECT_EQ(window->ComboBox2->currentText(), QStringLiteral("EN"));
    // Nothing saved or reloaded: still German.
    EXPECT_EQ(window->settings().languageCode, "DE");
    EXPECT_EQ(Caption(window->Button2), QStringLiteral("KRT lesen"));
    EXPECT_EQ(readFile(Ini), QByteArray("1\r\nDE\r\n50\r\n50\r\n"));
}

TEST(ShippedLanguageFile, HasEnglishAndGermanForEveryTextTheToolUses)
{
    // The shipped file must use CRLF for every line, including the last, and must be in
    // ISO-8859-1.
    QFile file(DataDirectory() + QStringLiteral("/KRT-M_language.csv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.endsWith("\r\n"));
    EXPECT_EQ(bytes.count("\n"), bytes.count("\r\n"));
    EXPECT_TRUE(bytes.contains("\xE4") || bytes.contains("\xF6") || bytes.contains("\xFC")); // umlauts in ISO-8859-1

    const int used[] = {1,   2,   3,   4,   5,   7,   8,   9,   10,  11,  12,  14,  15,  17,  18,  19,  20,
                        22,  23,  24,  27,  30,  31,  34,  38,  39,  40,  44,  46,  48,  49,  78,  80,  81,
                        83,  84,  100, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118,
                        119, 120, 121, 122, 123, 124, 125, 126, 127};
    for (const char* code : {"EN", "DE"}) {
        std::map<int, int> lines;
        for (const QByteArray& line : bytes.split('\n'))
            if (line.startsWith(code))
                ++lines[line.mid(3, std::isdigit(static_cast<unsigned char>(line.at(5))) ? 3 : 2).toInt()];
        for (int number : used)
            EXPECT_EQ(lines[number], 1) << code << " text " << number;
    }
}

TEST_F(LanguageFile, ShippedEnglishTextsAreTheBuiltInCaptions)
{
    // The first window starts without a language file and keeps its built-in captions. The second
    // reads the shipped copy, so each caption must match between the two.
    const auto builtIn = makeWindow();
    QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"), path(Csv));
    const auto english = makeWindow();
    for (const auto& [name, number] : Captioned)
        EXPECT_EQ(CaptionOf(*english, name), CaptionOf(*builtIn, name)) << name;
}

} // namespace
} // namespace krt::app::test
