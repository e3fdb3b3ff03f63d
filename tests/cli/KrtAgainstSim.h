#pragma once
// krt as a process against krt-sim processes on pseudo-terminals, each test
// in a ports folder of its own, which is also the folder krt starts in (so
// its backups go to history/ there).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KrtProcess.h"
#include "fixtures/SimProcess.h"
#include "sim/ControllerState.h"

namespace krt::cli::test {

namespace fs = std::filesystem;
inline constexpr int Points = 5;

// A configuration unlike the factory one in every field a file carries.
inline sim::ControllerState Configured(int hostBaud) {
    sim::ControllerState s;
    const int parameters[] = {2, hostBaud, 2, 3, 4500, 1, 3, -180, 170, 11, 9};
    for (int i = 0; i < 11; ++i)
        s.parameters[i] = static_cast<std::uint16_t>(parameters[i] & 0xFFFF);
    const int items[] = {1, 55, 210, 810, 30, 400, Points, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 14; ++i)
        s.items[i] = static_cast<std::uint16_t>(items[i]);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < sim::ControllerState::kPointsPerTable; ++i)
            s.tables[t][i] = static_cast<std::uint16_t>(40000 + t * 1000 + i * 7);
    return s;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class KrtAgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("krt-cli-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("KRT_PORTS_DIR", dir_.c_str(), 1); // krt inherits it
        startFolder_ = fs::current_path();
        fs::current_path(dir_); // and this as its start folder
        // krt's own temporary folders go here, where a test can see them left behind.
        fs::create_directories(TempDir());
        ::setenv("TMPDIR", TempDir().c_str(), 1);
    }
    void TearDown() override {
        sims_.clear();
        fs::current_path(startFolder_);
        ::unsetenv("KRT_PORTS_DIR");
        ::unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path TempDir() const { return dir_ / "tmp"; }
    // An image of firmware 1.2, compiled by krt from krt-sim's HEX file.
    std::string Image();
    fs::path HistoryDir() const { return dir_ / "history"; }

    // A command that succeeded and said on stderr only where its backup
    // before `action` went; that file.
    fs::path ExpectBackedUp(const KrtResult& r, const std::string& action) const {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string said = "Backup before " + action + ": ";
        const std::string prefix = said + HistoryDir().string() + "/";
        const auto lines = Lines(r.err);
        EXPECT_EQ(lines.size(), 1u) << r.err;
        if (lines.empty() || lines[0].rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "no backup before " << action << " named: " << r.err;
            return {};
        }
        const fs::path file = lines[0].substr(said.size());
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        return file;
    }
    fs::path StateFile(int com) const { return dir_ / ("state" + std::to_string(com) + ".txt"); }

    // An emulator on COM<com>, holding `state` when given.
    krt::test::SimProcess& Start(int com, const std::optional<sim::ControllerState>& state,
                                 std::vector<std::string> options = {}) {
        if (state)
            std::ofstream(StateFile(com)) << sim::formatState(*state);
        options.insert(options.end(), {"--state", StateFile(com).string()});
        sims_.push_back(std::make_unique<krt::test::SimProcess>(dir_, com, options));
        return *sims_.back();
    }

    sim::ControllerState Held(int com) const {
        const auto state = sim::parseState(ReadFile(StateFile(com)));
        if (!state)
            throw std::runtime_error("no state from the emulator on COM" + std::to_string(com));
        return *state;
    }

    fs::path dir_;
    fs::path startFolder_;
    std::vector<std::unique_ptr<krt::test::SimProcess>> sims_;
};

inline void ExpectSuccess(const KrtResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

inline std::string KrtAgainstSim::Image() {
    const std::string hex = (dir_ / "app12.hex").string();
    const std::string image = (dir_ / "app12.acy").string();
    EXPECT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
    ExpectSuccess(RunKrt({"compile", hex, image}));
    return image;
}

} // namespace krt::cli::test
