/*
 * Compares the main window with a file's lines and with an emulator's state, and builds random
 * controller states. `ShownAsFileLines` reads the widgets into 23 slots, one for each file line.
 * `FileDifferences` matches those slots against the file. `SimDifferences` decodes the emulator's
 * parameter words with the config helpers and compares each control, the labels and the point
 * tables. `RandomController` draws every value from the caller's generator.
 */
#include "bench_chaos_window.h"

#include "config/WireEncoding.h"
#include "widgets/NumEdit.h"

#include <QComboBox>
#include <QLabel>

#include <algorithm>

namespace chaos {

namespace {

using krt::app::TForm1;
using krt::sim::ControllerState;

std::string EntryText(const krt::widgets::NumEdit* edit)
{
    // When `IntegerValue` throws, the raw text is quoted instead, so an entry left empty shows as
    // '' rather than as a number.
    try {
        return std::to_string(edit->IntegerValue());
    } catch (const std::exception&) {
        return "'" + edit->text().toStdString() + "'";
    }
}

// A list choice as the window shows it: the low byte as item index, or none.
int ShownChoice(const QComboBox* list, int word)
{
    const int index = krt::config::DecodeListIndex(word >> 8, word & 0xFF);
    // An index past the list's entries becomes -1, the value `currentIndex` gives when nothing is
    // selected.
    return index < list->count() ? index : -1;
}

} // namespace

std::vector<std::string> ShownAsFileLines(TForm1& w)
{
    // Slot i holds file line i+1; slots 0, 3, 9, 14, 15 and 16 stay empty.
    std::vector<std::string> lines(23);
    const auto choice = [](const QComboBox* list) { return std::to_string(list->currentIndex()); };
    const auto text = [](const QLabel* label) { return label->text().toStdString(); };
    lines[1] = choice(w.ComboBox6);
    lines[2] = choice(w.ComboBox3);
    lines[4] = EntryText(w.NumEdit2);
    lines[5] = EntryText(w.NumEdit5);
    lines[6] = EntryText(w.NumEdit6);
    lines[7] = EntryText(w.NumEdit7);
    lines[8] = EntryText(w.NumEdit9);
    lines[10] = choice(w.ComboBox4);
    lines[11] = choice(w.ComboBox5);
    lines[12] = choice(w.ComboBox7);
    lines[13] = choice(w.ComboBox8);
    lines[17] = text(w.Label8);
    lines[18] = text(w.Label10);
    lines[19] = text(w.Label11);
    lines[20] = text(w.Label13);
    lines[21] = text(w.Label14);
    lines[22] = text(w.Label16);
    return lines;
}

std::vector<std::string> FileDifferences(const std::vector<std::string>& file, const std::vector<std::string>& shown)
{
    std::vector<std::string> out;
    for (std::size_t i = 1; i < shown.size(); ++i) {
        if (shown[i].empty())
            continue; // a title line
        // A file shorter than 23 lines is reported as "(missing)" for each line it lacks.
        const std::string held = i < file.size() ? file[i] : "(missing)";
        if (held != shown[i])
            out.push_back("line " + std::to_string(i + 1) + ": file " + held + ", window " + shown[i]);
    }
    return out;
}

std::vector<std::string> SimDifferences(TForm1& w, const ControllerState& s)
{
    using namespace krt::config;
    std::vector<std::string> out;
    const auto word = [&](int n) { return static_cast<int>(s.parameters[static_cast<std::size_t>(n)]); };
    const auto differ = [&](const std::string& what, const std::string& shown, const std::string& held) {
        if (shown != held)
            out.push_back(what + " shows " + shown + ", krt-sim holds " + held);
    };
    const auto list = [&](const char* what, const QComboBox* box, int n) {
        differ(what, std::to_string(box->currentIndex()), std::to_string(ShownChoice(box, word(n))));
    };
    list("protocol", w.ComboBox3, 0);
    // Parameter 1 holds a rate, which is mapped to a list index; a rate with no index passes -1
    // on.
    differ("host baud", std::to_string(w.ComboBox6->currentIndex()),
           std::to_string(HostBaudListSelection(HostBaudIndexForRate(word(1)).value_or(-1))));
    list("speed function", w.ComboBox4, 2);
    list("low speed", w.ComboBox5, 3);
    list("high speed", w.ComboBox7, 5);
    list("speed angle", w.ComboBox8, 6);
    // The high and low bytes are decoded as a signed value for the offset and the end stops, while
    // delay and tolerance are compared as plain words.
    const auto sign = [&](int n) { return std::to_string(DecodeSigned(word(n) >> 8, word(n) & 0xFF)); };
    differ("delay", EntryText(w.NumEdit2), std::to_string(word(4)));
    differ("antenna offset", EntryText(w.NumEdit5), sign(7));
    differ("end stop CW", EntryText(w.NumEdit7), sign(8));
    differ("end stop CCW", EntryText(w.NumEdit6), sign(9));
    differ("tolerance", EntryText(w.NumEdit9), std::to_string(word(10)));
    const QLabel* labels[] = {w.Label8, w.Label10, w.Label11, w.Label13, w.Label14, w.Label16};
    for (int item = 1; item <= 6; ++item)
        differ("item " + std::to_string(item), labels[item - 1]->text().toStdString(),
               std::to_string(s.items[static_cast<std::size_t>(item)]));
    // The point count is clamped to `MaxPoints`; window entry i is compared with emulator slot
    // i-1, because the window's tables start at 1.
    const int points = std::min<int>(s.items[ControllerState::kPointCountItem], MaxPoints);
    const DeviceConfig& c = w.link().Config;
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= points; ++i)
            differ("table " + std::to_string(FirstTableItem + t) + " entry " + std::to_string(i),
                   std::to_string(c.PointTable[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]),
                   std::to_string(s.tables[static_cast<std::size_t>(t)][static_cast<std::size_t>(i - 1)]));
    return out;
}

ControllerState RandomController(std::mt19937& random)
{
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // Keeps the low 16 bits, so -5 is stored as 0xFFFB.
    const auto word = [](int value) { return static_cast<std::uint16_t>(value & 0xFFFF); };
    // One list in five holds an item its list does not offer.
    const auto choice = [&](int items) { return word(pick(0, 4) == 0 ? pick(items, 9) : pick(0, items - 1)); };
    ControllerState s;
    // Every parameter is random first; parameters 0..10 are then overwritten, so any parameter
    // beyond 10 keeps a random word.
    for (auto& p : s.parameters)
        p = word(pick(0, 65535));
    s.parameters[0] = choice(3);
    s.parameters[1] = pick(0, 1) ? 9600 : 4800;
    s.parameters[2] = choice(3);
    s.parameters[3] = choice(4);
    s.parameters[4] = word(pick(0, 5000));
    s.parameters[5] = choice(4);
    s.parameters[6] = choice(4);
    // A negative offset is stored in two's complement by `word`.
    s.parameters[7] = word(pick(-180, 180));
    s.parameters[8] = word(pick(0, 179));
    s.parameters[9] = word(pick(0, 179));
    s.parameters[10] = word(pick(0, 10));
    // Items start at 0..1023, and items 4, 5 and the point count are then narrowed.
    for (auto& item : s.items)
        item = word(pick(0, 1023));
    s.items[4] = word(pick(0, 359));
    s.items[5] = word(pick(0, 720));
    s.items[ControllerState::kPointCountItem] = word(pick(0, 3));
    for (auto& table : s.tables)
        for (auto& entry : table)
            entry = word(pick(0, 65535));
    return s;
}

} // namespace chaos
