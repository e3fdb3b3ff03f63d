#pragma once
// The language file "KRT-M_language.csv": one text per line, read by character
// position (code 1-2, any separator, number 4-5, any separator, text from 7).

#include "config/TextTable.h"

#include <QString>

#include <array>
#include <string>

namespace krt::app {

inline constexpr char LanguageFileName[] = "KRT-M_language.csv";
inline constexpr int MaxTextLength = 100;
inline constexpr int LanguageFileMissingText = 44;
// Text 44, whatever the file says: the file name, a quote, " not found !".
inline constexpr char LanguageFileMissingMessage[] = "KRT-M_language.csv\" not found !";

// Stores the line's text when its first two characters equal code (exactly).
// Throws config::ConversionError when characters 4-5 of a matching line are no
// whole number; numbers outside 0..100 have no slot and the line is skipped.
// Characters 4-6 all digits are a number of 100 to 149, the text starting at
// character 8 ("EN;105;Clear log"); 101..104 are no texts and are skipped.
void ApplyLanguageLine(const QString& line, const std::string& code, config::TextTable& texts);

// Loads the lines of code on top of what texts holds; a later line replaces an
// earlier one. Returns false, changing nothing, when the file does not exist.
// A bad line throws (see above) with the texts before it kept.
bool LoadLanguageFile(const QString& path, const std::string& code, config::TextTable& texts);

// The captions of the main window that follow the language, in the order they
// are applied.
struct LanguageCaption {
    const char* control;
    int text;
};
inline constexpr std::array<LanguageCaption, 26> LanguageCaptions{{
    {"Label3", 9},     {"Button2", 1},    {"Button3", 2},    {"Button4", 3},    {"Button7", 4},
    {"Button8", 10},   {"Button5", 11},   {"Button6", 12},   {"GroupBox2", 5},  {"Label7", 7},
    {"Label12", 8},    {"GroupBox5", 46}, {"Label18", 23},   {"Label19", 81},   {"Label52", 9},
    {"GroupBox4", 14}, {"Label34", 22},   {"Label37", 24},   {"Label38", 17},   {"Label39", 18},
    {"Label41", 78},   {"GroupBox7", 19}, {"Label32", 15},   {"Label33", 20},   {"Label35", 83},
    {"Label9", 84},
}};

} // namespace krt::app
