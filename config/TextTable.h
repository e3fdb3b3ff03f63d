#pragma once
// Texts 0..100 of the current language, plus slots 101..104 (two firmware file
// names, the last configuration file name, the start directory), and the
// further texts 105..149 of the current language. The application shell fills
// it from the language file; UTF-8 in memory.

#include <array>
#include <string>

namespace krt::config {

class TextTable {
public:
    static constexpr int LastText = 100;
    static constexpr int FirstFurtherText = 105;
    static constexpr int LastFurtherText = 149;
    static constexpr int Slots = LastFurtherText + 1;

    // A number the language file fills: not one of the slots 101..104.
    [[nodiscard]] static constexpr bool IsLanguageText(int number) {
        return (number >= 0 && number <= LastText) || (number >= FirstFurtherText && number <= LastFurtherText);
    }

    [[nodiscard]] const std::string& Text(int number) const {
        static const std::string none;
        return number >= 0 && number < Slots ? texts_[number] : none;
    }
    void SetText(int number, std::string text) {
        if (number >= 0 && number < Slots)
            texts_[number] = std::move(text);
    }

private:
    std::array<std::string, Slots> texts_{};
};

} // namespace krt::config
