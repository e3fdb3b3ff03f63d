/*
 * Builds the log line that lists what a Load changes, naming each value by the window's row
 * caption in the current language. WindowName picks a caption text by the change's kind and number
 * and strips its trailing colon and blanks. It falls back to the change's own name when that
 * caption is empty. LoadChangesLine joins at most LoadChangesShown such entries after the count.
 */
#include "app/LoadChanges.h"

namespace krt::app {

namespace {

// The language text of a parameter's row caption, by parameter number.
int ParameterCaption(int number)
{
    switch (number) {
    case 0: return 81;  // "Protocol:"
    case 2: return 15;  // "Speed function"
    case 3: return 20;  // "low-speed "
    case 4: return 22;  // "Delay before move:"
    case 5: return 83;  // "high-speed"
    case 6: return 84;  // "Speed angle"
    case 7: return 24;  // "Antenna-offset:"
    case 8: return 18;  // "Endstop CW/UP:"
    case 9: return 17;  // "Endstop CCW/DWN:"
    case 10: return 78; // "Tolerance:"
    // Parameter numbers without a row caption here map to -1.
    default: return -1;
    }
}
constexpr int BaudCaption = 9;     // "Baudrate:"
constexpr int AdcCaption = 7;      // "ADC-Data:", before the minimum and the maximum
constexpr int BearingsCaption = 8; // "Bearings:", before the CCW and the CW bearing

std::string Caption(const config::TextTable& texts, int number)
{
    std::string text = texts.Text(number);
    // Strips every trailing colon and blank, so "Tolerance: " becomes "Tolerance".
    while (!text.empty() && (text.back() == ':' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::string WindowName(const config::ValueChange& change, const config::TextTable& texts)
{
    using Kind = config::ValueChange::Kind;
    std::string name;
    switch (change.kind) {
    case Kind::HostBaud: name = Caption(texts, BaudCaption); break;
    case Kind::Parameter: name = Caption(texts, ParameterCaption(change.number)); break;
    case Kind::Calibration:
        switch (change.number) {
        case 1: return "Mux";
        // Calibration values 2 to 5 share two captions and differ by suffix: a caption "ADC-Data:"
        // gives "ADC-Data min".
        case 2: name = Caption(texts, AdcCaption); return name.empty() ? change.name : name + " min";
        case 3: name = Caption(texts, AdcCaption); return name.empty() ? change.name : name + " max";
        case 4: name = Caption(texts, BearingsCaption); return name.empty() ? change.name : name + " CCW";
        case 5: name = Caption(texts, BearingsCaption); return name.empty() ? change.name : name + " CW";
        // Every calibration number other than 1 to 5 is named "Points".
        default: return "Points";
        }
    case Kind::Point:
        return "Point table " + std::to_string(change.number) + ", point " + std::to_string(change.point);
    }
    return name.empty() ? change.name : name;
}

std::string LoadChangesLine(const std::vector<config::ValueChange>& changes, const config::TextTable& texts)
{
    // Without changes the line says so instead of giving a count of zero.
    if (changes.empty())
        return "Load changes no value: the controller holds the file's values already; they are written all the same.";
    std::string line = "Load changes " + std::to_string(changes.size()) + (changes.size() == 1 ? " value: " : " values: ");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // With 5 changes the first three are spelled out and the fourth turns into ", …", while
        // the count in front still says 5.
        if (i == LoadChangesShown) {
            line += ", …";
            break;
        }
        line += (i ? ", " : "") + config::ChangeLine(WindowName(changes[i], texts), changes[i]);
    }
    return line;
}

} // namespace krt::app
