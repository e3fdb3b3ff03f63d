#pragma once
// Texts 0..100 of the current language, plus slots 101..104 (two firmware file
// names, the last configuration file name, the start directory). The
// application shell fills it from the language file; UTF-8 in memory.

#include <array>
#include <string>

namespace krt::config {

class TextTable {
public:
    static constexpr int LastText = 100;
    static constexpr int Slots = 105;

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
