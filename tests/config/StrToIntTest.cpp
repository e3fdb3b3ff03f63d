/*
 * Checks that StrToInt accepts whole numbers with a sign, spaces around them and a $ or 0x hex
 * prefix, and that it raises ConversionError with a fixed UTF-8 German message for anything else.
 */
#include <gtest/gtest.h>

#include "config/StrToInt.h"

namespace krt::config {
namespace {

struct Good {
    const char* text;
    int value;
};

// The minimum is written -2147483647 - 1 because 2147483648 alone does not fit an int.
const Good goodCases[] = {
    {"0", 0}, {"42", 42}, {"-180", -180}, {"+7", 7}, {"  12", 12}, {"12  ", 12},
    {"$FF", 255}, {"0x1f", 31}, {"-$10", -16}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
};

TEST(StrToInt, ConvertsWholeNumbers) {
    for (const auto& c : goodCases)
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

// Besides bad text, one past each end of int is refused.
const char* const badCases[] = {"", " ", "Mux", "min", "12a", "1 2", "-", "$", "0x", "2147483648", "-2147483649", "1.5", "--1"};

TEST(StrToInt, RejectsAnythingElseWithTheConversionError) {
    for (const char* text : badCases) {
        try {
            (void)StrToInt(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const ConversionError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' ist kein gültiger Integerwert");
        }
    }
}

TEST(StrToInt, TheMessageIsUtf8) {
    EXPECT_EQ(std::string(ConversionError("x").what()), "'x' ist kein g\xC3\xBCltiger Integerwert");
}

} // namespace
} // namespace krt::config
