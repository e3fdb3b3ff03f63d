// The line "Load" logs before its chained write: the window's own captions, in
// the language the window shows, from the shipped language file.
#include "AppTestSupport.h"

#include "app/LanguageTable.h"
#include "app/LoadChanges.h"

#include <gtest/gtest.h>

namespace krt::app::test {
namespace {

// The EXPECT records a failed load, but the table is returned anyway, so a case still runs against
// whatever was loaded.
config::TextTable Language(const std::string& code)
{
    config::TextTable texts;
    EXPECT_TRUE(LoadLanguageFile(DataDirectory() + QStringLiteral("/KRT-M_language.csv"), code, texts));
    return texts;
}

// Every change carries the name "krt-name", which is what WindowName falls back to when the table
// has no caption.
config::ValueChange Change(config::ValueChange::Kind kind, int number, int point, const char* current,
                           const char* file)
{
    config::ValueChange change;
    change.kind = kind;
    change.number = number;
    change.point = point;
    change.name = "krt-name";
    change.current = current;
    change.file = file;
    return change;
}

using Kind = config::ValueChange::Kind;

// The line names at most three changes and then ends with "…", while the count still covers every
// change. Captions follow the table's language, but the "Load changes" wording stays English. A
// point change is named by its table number and point number, a single change uses "value", and an
// empty list explains that the values are written anyway.
TEST(LoadChanges, TheLineNamesTheFirstChangesByTheWindowsCaptionsInItsLanguage)
{
    const std::vector<config::ValueChange> changes = {
        Change(Kind::Parameter, 10, 0, "3", "5"),
        Change(Kind::HostBaud, 1, 0, "4800", "9600"),
        Change(Kind::Calibration, 4, 0, "10", "0"),
        Change(Kind::Point, 15, 2, "1220", "1230"),
    };
    struct Case {
        const char* language;
        std::vector<config::ValueChange> changes;
        std::string line;
    };
    const Case cases[] = {
        {"EN", changes, "Load changes 4 values: Tolerance 3 → 5, Baudrate 4800 → 9600, Bearings CCW 10 → 0, …"},
        {"DE", changes, "Load changes 4 values: Toleranz 3 → 5, Baudrate 4800 → 9600, Peilung CCW 10 → 0, …"},
        {"EN", {changes[0], changes[3]}, "Load changes 2 values: Tolerance 3 → 5, Point table 15, point 2: 1220 → 1230"},
        {"EN", {Change(Kind::Parameter, 3, 0, "1", "2")}, "Load changes 1 value: low-speed 1 → 2"},
        {"DE", {Change(Kind::Calibration, 2, 0, "120", "100")}, "Load changes 1 value: ADC min 120 → 100"},
        {"EN", {},
         "Load changes no value: the controller holds the file's values already; they are written all the same."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadChangesLine(c.changes, Language(c.language)), c.line) << c.language << " " << c.line;
}

TEST(LoadChanges, EveryParameterHasItsRowCaptionAndAnEmptyCaptionFallsBackToKrtsName)
{
    const config::TextTable english = Language("EN");
    // Parameter numbers map to the row captions the window shows for them.
    const std::pair<int, const char*> rows[] = {
        {0, "Protocol"},         {2, "Speed function"},   {3, "low-speed"},     {4, "Delay before move"},
        {5, "high-speed"},       {6, "Speed angle"},      {7, "Antenna-offset"}, {8, "Endstop CW/UP"},
        {9, "Endstop CCW/DWN"},  {10, "Tolerance"},
    };
    for (const auto& [number, caption] : rows)
        EXPECT_EQ(WindowName(Change(Kind::Parameter, number, 0, "", ""), english), caption) << number;
    // An empty table gives empty captions, so the change's own name is used instead.
    const config::TextTable none;
    EXPECT_EQ(WindowName(Change(Kind::Parameter, 10, 0, "", ""), none), "krt-name");
}

} // namespace
} // namespace krt::app::test
