// Any bytes as "KRT-M_language.csv", loaded for one language or for one and
// then another on top (as when the user switches): the loader takes the lines
// or stops with the conversion error; it fills only texts 0..100, each at most
// MaxTextLength characters and valid UTF-8, and after a whole load text 44 is
// the fixed message.
#include "FuzzFile.h"

#include "app/LanguageTable.h"
#include "config/StrToInt.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace krt;

void CheckTexts(const config::TextTable& texts)
{
    for (int n = 0; n < config::TextTable::Slots; ++n) {
        const std::string& text = texts.Text(n);
        if (!config::TextTable::IsLanguageText(n) && !text.empty())
            std::abort(); // a file-name slot filled from the language file
        const QString decoded = QString::fromStdString(text);
        if (decoded.size() > app::MaxTextLength || decoded.toStdString() != text)
            std::abort(); // too long, or not the UTF-8 the table holds
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::ScratchFile file(app::LanguageFileName);
    if (size < 1)
        return 0;
    // The first byte picks the codes: the shipped ones, or two bytes of the
    // input as a code of its own (as a hand-edited settings file may hold).
    std::vector<std::string> codes;
    switch (data[0] % 4) {
    case 0: codes = {"EN"}; break;
    case 1: codes = {"DE"}; break;
    case 2: codes = {"EN", "DE"}; break;
    default:
        if (size < 3)
            return 0;
        codes = {QString::fromLatin1(reinterpret_cast<const char*>(data + 1), 2).toStdString()};
        data += 2;
        size -= 2;
        break;
    }
    const QString& path = file.write(data + 1, size - 1);

    config::TextTable texts;
    for (const std::string& code : codes) {
        try {
            if (!app::LoadLanguageFile(path, code, texts))
                std::abort(); // the file is there
            if (texts.Text(app::LanguageFileMissingText) != app::LanguageFileMissingMessage)
                std::abort();
        } catch (const config::ConversionError&) {
        }
        CheckTexts(texts);
    }
    return 0;
}
