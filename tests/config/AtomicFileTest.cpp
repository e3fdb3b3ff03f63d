// Crash-safe replacement of the files the tool writes: what it leaves on the
// disk, the temporary files of killed writers, links, and file systems
// without Unix permissions.
#include "config/AtomicFile.h"
#include "fixtures/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// A save over a symbolic link writes the file the link leads to and keeps
// the link, whether it is relative, absolute, leads into another folder, is
// one of a chain or leads to a file not made yet.
TEST_F(ReplaceFileTest, ASaveOverALinkReplacesItsTargetAndKeepsTheLink) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link name, what it says
        const char* target;                                     // the file that gets the bytes
        bool targetExists;
    };
    const std::string abs = (folder / "store" / "abs.krt").string();
    const Case cases[] = {
        {"relative, same folder", {{"a.krt", "real.krt"}}, "real.krt", true},
        {"relative, other folder", {{"a.krt", "store/real.krt"}}, "store/real.krt", true},
        {"absolute", {{"a.krt", abs}}, "store/abs.krt", true},
        {"chain of two", {{"a.krt", "b.krt"}, {"b.krt", "store/real.krt"}}, "store/real.krt", true},
        {"to a file not made yet", {{"a.krt", "store/new.krt"}}, "store/new.krt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder / "store");
        const fs::path target = folder / c.target;
        if (c.targetExists) {
            std::ofstream(target) << "old";
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        for (const auto& [name, says] : c.links)
            fs::create_symlink(says, folder / name);

        ASSERT_EQ(ReplaceFile(file("a.krt"), "new\r\n"), std::nullopt);
        EXPECT_EQ(ReadWholeFile(target.string()), "new\r\n");
        for (const auto& [name, says] : c.links) {
            ASSERT_TRUE(fs::is_symlink(folder / name)) << name;
            EXPECT_EQ(fs::read_symlink(folder / name), says) << name;
        }
        if (c.targetExists) {
            EXPECT_EQ(fs::status(target).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        // Nothing but the links and the target: no temporary file in either folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "store"), {}), c.target[0] == 's' ? 1 : 0);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}),
                  static_cast<long>(c.links.size()) + 1 + (c.target[0] == 's' ? 0 : 1));
    }
}

TEST_F(ReplaceFileTest, ALinkThatLeadsInACircleIsReportedAndNothingIsWritten) {
    std::filesystem::create_symlink("b.krt", folder / "a.krt");
    std::filesystem::create_symlink("a.krt", folder / "b.krt");
    const auto error = ReplaceFile(file("a.krt"), "x");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("too many symbolic links"), std::string::npos) << *error;
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "a.krt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

// vfat and exFAT refuse a change of permissions with EPERM (a USB stick
// cannot be mounted here to show it for real): the save goes on without it.
TEST_F(ReplaceFileTest, AFileSystemThatRefusesPermissionsDoesNotStopTheSave) {
    const ChangeMode refused = [](int, mode_t) {
        errno = EPERM;
        return -1;
    };
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over an old file" : "a first save");
        const std::string path = file(existed ? "old.krt" : "first.krt");
        if (existed)
            std::ofstream(path) << "old";
        EXPECT_EQ(ReplaceFile(path, "new\r\n", refused), std::nullopt);
        EXPECT_EQ(ReadWholeFile(path), "new\r\n");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

} // namespace
} // namespace krt::config
