// The emulated flash in the state file, and test firmware as Intel HEX.
#include "firmware/IntelHex.h"
#include "sim/Flash.h"
#include "sim/StateFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace krt::sim {
namespace {

namespace fs = std::filesystem;

TEST(Flash, StateFileKeepsFlashAndStillLoadsOlderFilesWithout)
{
    const fs::path file = fs::temp_directory_path() / ("krt-flash-" + std::to_string(::getpid()));
    const auto state = factoryState({});
    FlashState flash{makeApplication(77, 30720), false};
    flash.app[100] = 0xFF;
    ASSERT_FALSE(saveStateFile(file, state, &flash));
    auto loaded = loadStateFile(file, 30720);
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    ASSERT_TRUE(loaded.flash);
    EXPECT_EQ(*loaded.flash, flash);
    EXPECT_EQ(loaded.flash->version(), 77);
    EXPECT_EQ(*loaded.state, state);

    // A file of an application area of another size is refused, not cut.
    EXPECT_FALSE(loadStateFile(file, 16384).error.empty());

    // Written before the flash lines existed: configuration only.
    ASSERT_FALSE(saveStateFile(file, state));
    loaded = loadStateFile(file, 30720);
    EXPECT_TRUE(loaded.error.empty());
    EXPECT_TRUE(loaded.state);
    EXPECT_FALSE(loaded.flash);
    fs::remove(file);
}

TEST(Flash, TestFirmwareHexReadsBackToTheApplication)
{
    for (std::size_t size : {30720u, 70000u}) {  // the second needs an extended address record
        const auto app = makeApplication(12, size);
        auto read = firmware::readIntelHex(formatIntelHex(app), size);
        ASSERT_TRUE(std::holds_alternative<firmware::HexData>(read)) << firmware::describe(std::get<firmware::HexError>(read));
        EXPECT_EQ(std::get<firmware::HexData>(read).bytes, app);
        EXPECT_EQ(app[size - 2], 0);
        EXPECT_EQ(app[size - 1], 12);
    }
    EXPECT_NE(makeApplication(12, 64), makeApplication(13, 64));
}

}  // namespace
}  // namespace krt::sim
