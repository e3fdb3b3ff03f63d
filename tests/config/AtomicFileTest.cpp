// Crash-safe replacement of the files the tool writes: what it leaves on the
// disk and the temporary files of killed writers.
#include "config/AtomicFile.h"
#include "fixtures/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace krt::config {
namespace {

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("krt-replace-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string file(const char* name) const { return (folder / name).string(); }
    std::filesystem::path folder;
};

TEST_F(ReplaceFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    const std::string path = file("a.krt");
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ReplaceFile(path, "new\r\n"), std::nullopt);
    EXPECT_EQ(ReadWholeFile(path), "new\r\n");
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(ReplaceFileTest, AWriteThatFailsLeavesTheOldFileWhole) {
    const std::string path = file("a.krt");
    std::ofstream(path) << "old content";
    std::optional<std::string> error;
    krt::test::WithFileSizeLimit(4, [&] { error = ReplaceFile(path, std::string(100, 'x')); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cannot write"), std::string::npos) << *error;
    EXPECT_EQ(ReadWholeFile(path), "old content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// What a writer killed between creating its temporary file and the rename
// leaves behind goes with the next save of the same file; anything that may be
// another writer's file at work, or no temporary file of ours at all, stays.
TEST_F(ReplaceFileTest, ASaveRemovesTheTemporaryFilesOfKilledWritersOnly) {
    struct Case {
        const char* name;
        const char* bytes; // nullptr: a link to a.krt instead of a file
        bool old;          // last changed a minute ago
        bool locked;       // a writer at work holds its lock
        bool removed;
    };
    const Case cases[] = {
        {"a.krt.tmp-Ab12Cd", "half", false, false, true},
        {"a.krt.tmp-Empty1", "", true, false, true},
        {"a.krt.tmp-Busy12", "half", true, true, false},
        {"a.krt.tmp-Empty2", "", false, false, false}, // its writer may not have locked it yet
        {"a.krt.tmp-Link12", nullptr, true, false, false},
        {"a.krt.backup", "mine", true, false, false},
        {"a.krt.tmp-Ab12Cd7", "mine", true, false, false},
        {"a.krt.tmp-Ab_2Cd", "mine", true, false, false},
        {"a.krt.Ab12Cd", "mine", true, false, false},
        {"b.krt.tmp-Ab12Cd", "other", true, false, false},
    };
    const std::string path = file("a.krt");
    std::ofstream(path) << "old";
    std::vector<int> locks;
    for (const Case& c : cases) {
        const auto at = folder / c.name;
        if (!c.bytes) {
            std::filesystem::create_symlink("a.krt", at);
            continue;
        }
        std::ofstream(at) << c.bytes;
        if (c.old)
            std::filesystem::last_write_time(at, std::filesystem::last_write_time(at) - std::chrono::minutes(1));
        if (c.locked) {
            locks.push_back(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
        }
    }

    EXPECT_EQ(ReplaceFile(path, "new\r\n"), std::nullopt);
    EXPECT_EQ(ReadWholeFile(path), "new\r\n");
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / c.name)), !c.removed) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}),
              1 + std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.removed; }));
    for (const int fd : locks)
        ::close(fd);
}

TEST_F(ReplaceFileTest, AMissingFolderIsReported) {
    const auto error = ReplaceFile(file("missing/a.krt"), "x");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cannot create a file in"), std::string::npos) << *error;
}

} // namespace
} // namespace krt::config
