// Crash safety of the two files the tool writes: a child process saves the
// settings file and a ".krt" file over and over, alternating two contents of
// different length, and is killed with SIGKILL at a random moment. After each
// kill both files must be exactly one of the two contents, and the count of
// temporary files left in the folder is taken.
//
// usage: bench_crash_safety [kills, default 1000] [folder, default /tmp] [seed]
//
// The files live in a new subfolder of the folder, removed at the end unless
// something was found. The folder decides what is measured: on a tmpfs
// (/dev/shm) fsync is free and the kills land in the writes themselves; on a
// disk most of each save is fsync. Exit status 1 when a file was ever found
// damaged.
//
// The child is a plain fork: the parent starts no threads, and the writers use
// QString and QFileInfo, which need no QCoreApplication.
#include "app/Settings.h"
#include "config/AtomicFile.h"
#include "config/ConfigFile.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char KrtFileName[] = "bench.krt";

// What the child is doing; it lives in memory shared with the parent, so the
// parent reads the phase the child died in after it has been reaped.
enum Phase : std::uint32_t { Starting, SavingSettings, BetweenFiles, SavingKrt, BetweenRounds, PhaseCount };
constexpr const char* PhaseNames[PhaseCount] = {"starting", "saving settings", "between files", "saving .krt",
                                                "between rounds"};

struct Shared {
    std::atomic<std::uint32_t> phase{Starting};
    std::atomic<std::uint64_t> filesSaved{0}; // over all children
    std::atomic<std::uint64_t> settingsSaves{0}; // its parity picks A or B
    std::atomic<std::uint64_t> krtSaves{0};
    std::atomic<std::uint64_t> krtFailures{0};
};

struct Contents {
    krt::app::AppSettings settings[2];
    std::string krtText[2];
};

Contents MakeContents() {
    Contents c;
    c.settings[0] = {3, "EN", 50, 50};
    c.settings[1] = {12, "DE", 1024, -768};
    krt::config::DeviceConfig a;
    krt::config::DeviceConfig b;
    b.Protocol = 1;
    b.HostBaud = 1;
    b.SpeedFunction = 1;
    b.Delay = 4500;
    b.AntennaOffset = -123;
    b.AdcMin = "17";
    b.AdcMax = "1003";
    b.BearingCW = "450";
    b.PointCountText = "36";
    for (auto& table : b.PointTable)
        for (int i = 1; i <= krt::config::MaxPoints; ++i)
            table[i] = 1000 + 25 * i;
    c.krtText[0] = krt::config::ConfigFileText(a);
    c.krtText[1] = krt::config::ConfigFileText(b);
    return c;
}

// A few microseconds, spent awake: a sleep would take far longer than a save
// on a tmpfs.
void Pause() {
    const auto until = Clock::now() + std::chrono::microseconds(3);
    while (Clock::now() < until) {
    }
}

[[noreturn]] void RunChild(const fs::path& folder, const Contents& contents, Shared& shared) {
    const QString settingsPath = QString::fromStdString((folder / krt::app::SettingsFileName).string());
    const std::string krtPath = (folder / KrtFileName).string();
    for (;;) {
        shared.phase = SavingSettings;
        krt::app::SaveSettingsFile(settingsPath, contents.settings[shared.settingsSaves.load() % 2]);
        ++shared.settingsSaves;
        ++shared.filesSaved;
        // A short pause between the files and between the rounds, as the window
        // has between two saves, so some kills land there too.
        shared.phase = BetweenFiles;
        Pause();
        shared.phase = SavingKrt;
        if (krt::config::ReplaceFile(krtPath, contents.krtText[shared.krtSaves.load() % 2]))
            ++shared.krtFailures;
        ++shared.krtSaves;
        ++shared.filesSaved;
        shared.phase = BetweenRounds;
        Pause();
    }
}

std::string ReadOrMissing(const fs::path& path, bool& exists) {
    std::string error;
    auto bytes = krt::config::ReadWholeFile(path.string(), &error);
    exists = bytes.has_value();
    return bytes.value_or(std::string());
}

// Whole when the file is byte for byte one of the two contents.
bool CheckFile(const fs::path& path, const std::string (&expected)[2], long kill) {
    bool exists = false;
    const std::string bytes = ReadOrMissing(path, exists);
    if (exists && (bytes == expected[0] || bytes == expected[1]))
        return true;
    std::printf("kill %ld: %s is %s (%zu bytes; whole contents are %zu or %zu bytes)\n", kill,
                path.filename().c_str(), exists ? "damaged" : "missing", bytes.size(), expected[0].size(),
                expected[1].size());
    return false;
}

std::set<std::string> LeftoverFiles(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != krt::app::SettingsFileName && name != KrtFileName)
            names.insert(name);
    }
    return names;
}

} // namespace

int main(int argc, char** argv) {
    const long kills = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    fs::path folder;
    if (argc > 2) {
        folder = argv[2];
        fs::create_directories(folder);
        folder /= "krt-crash-" + std::to_string(::getpid());
        fs::create_directories(folder);
    } else {
        std::string pattern = (fs::temp_directory_path() / "krt-crash-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 2;
        }
        folder = pattern;
    }
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();
    std::mt19937_64 random(seed);

    const Contents contents = MakeContents();
    // The bytes each save must leave: taken from one save of each content.
    std::string settingsBytes[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path reference = folder / ("reference-" + std::to_string(i) + ".ini");
        krt::app::SaveSettingsFile(QString::fromStdString(reference.string()), contents.settings[i]);
        bool exists = false;
        settingsBytes[i] = ReadOrMissing(reference, exists);
        fs::remove(reference);
    }
    if (settingsBytes[0].size() == settingsBytes[1].size() || contents.krtText[0].size() == contents.krtText[1].size()) {
        std::printf("the two contents must differ in length\n");
        return 2;
    }
    // Both files exist before the first kill.
    krt::app::SaveSettingsFile(QString::fromStdString((folder / krt::app::SettingsFileName).string()), contents.settings[0]);
    if (const auto error = krt::config::ReplaceFile((folder / KrtFileName).string(), contents.krtText[0])) {
        std::printf("first save of %s failed: %s\n", KrtFileName, error->c_str());
        return 2;
    }

    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    auto* shared = new (memory) Shared;

    std::printf("folder %s, %ld kills, seed %llu\n", folder.c_str(), kills, static_cast<unsigned long long>(seed));
    std::fflush(stdout);

    long inSave = 0;
    long perPhase[PhaseCount] = {};
    long whole = 0;
    long damaged = 0;
    long missedTargets = 0;
    std::size_t leftoverMost = 0;
    std::set<std::string> leftoverSeen;
    std::set<std::string> leftoverBefore;
    long killsLeavingTemp = 0;
    std::uniform_int_distribution<int> savesBeforeKill(0, 4);
    std::uniform_int_distribution<int> longDelayUs(0, 20000);
    std::uniform_int_distribution<int> shortDelayUs(0, 500);
    std::bernoulli_distribution useShortDelay(0.5);

    const auto start = Clock::now();
    for (long kill = 1; kill <= kills; ++kill) {
        shared->phase = Starting;
        const std::uint64_t savedBefore = shared->filesSaved.load();
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 2;
        }
        if (child == 0)
            RunChild(folder, contents, *shared);

        // A few completed saves, then a delay that is sometimes shorter than one save.
        const int saves = savesBeforeKill(random);
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (shared->filesSaved.load() < savedBefore + static_cast<std::uint64_t>(saves)) {
            if (Clock::now() > giveUp) {
                ++missedTargets;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(useShortDelay(random) ? shortDelayUs(random)
                                                                                    : longDelayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            std::printf("kill %ld: the child ended on its own (status %d)\n", kill, status);
            return 2;
        }

        const Phase phase = static_cast<Phase>(shared->phase.load());
        ++perPhase[phase];
        if (phase == SavingSettings || phase == SavingKrt)
            ++inSave;
        for (const bool ok : {CheckFile(folder / krt::app::SettingsFileName, settingsBytes, kill),
                              CheckFile(folder / KrtFileName, contents.krtText, kill)}) {
            if (ok)
                ++whole;
            else
                ++damaged;
        }
        const auto leftovers = LeftoverFiles(folder);
        leftoverMost = std::max(leftoverMost, leftovers.size());
        leftoverSeen.insert(leftovers.begin(), leftovers.end());
        for (const auto& name : leftovers) {
            if (!leftoverBefore.count(name)) {
                ++killsLeavingTemp; // the kill landed between a temporary file's creation and its rename
                break;
            }
        }
        leftoverBefore = leftovers;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto leftoversAtEnd = LeftoverFiles(folder);
    std::vector<std::uintmax_t> leftoverSizes;
    for (const auto& name : leftoversAtEnd)
        leftoverSizes.push_back(fs::file_size(folder / name));
    // Empty temporary files are only taken for abandoned after a few seconds:
    // one more save of each file after that shows whether any stay for good.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    krt::app::SaveSettingsFile(QString::fromStdString((folder / krt::app::SettingsFileName).string()), contents.settings[0]);
    const bool lastSaved = !krt::config::ReplaceFile((folder / KrtFileName).string(), contents.krtText[0]);
    const auto leftoversLater = LeftoverFiles(folder);

    std::printf("kills:                      %ld\n", kills);
    std::printf("kills during a save:        %ld\n", inSave);
    for (std::uint32_t p = 0; p < PhaseCount; ++p)
        std::printf("  %-25s %ld\n", PhaseNames[p], perPhase[p]);
    std::printf("saves completed:            %llu\n", static_cast<unsigned long long>(shared->filesSaved.load()));
    std::printf(".krt saves that failed:     %llu\n", static_cast<unsigned long long>(shared->krtFailures.load()));
    std::printf("save targets not reached:   %ld\n", missedTargets);
    std::printf("files found whole:          %ld\n", whole);
    std::printf("files found damaged:        %ld\n", damaged);
    std::printf("kills leaving a new temp:   %ld\n", killsLeavingTemp);
    std::printf("temporary files left over:  %zu at the end, %zu at most after a kill, %zu different names\n",
                leftoversAtEnd.size(), leftoverMost, leftoverSeen.size());
    std::size_t i = 0;
    for (const auto& name : leftoversAtEnd)
        std::printf("  %s (%ju bytes)\n", name.c_str(), leftoverSizes[i++]);
    std::printf("  after one more save 6 s later: %zu%s\n", leftoversLater.size(), lastSaved ? "" : " (that save failed)");
    std::printf("total time (the kills):     %.2f s\n", seconds);

    if (leftoversLater.empty() && damaged == 0)
        fs::remove_all(folder);
    else
        std::printf("the folder is kept for a look\n");
    return damaged == 0 ? 0 : 1;
}
