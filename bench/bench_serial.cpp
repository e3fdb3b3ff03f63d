// Serial port over a pseudo-terminal: latency from a byte written on the device
// side to OnTriggerAvail on the handler's (user-interface) thread, and how often
// the process wakes up while a port is open and idle.

#include "serial/SerialPort.h"
#include "fixtures/UiThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using krt::test::UiThread;

// Voluntary context switches of every thread of the process, now.
long VoluntarySwitches() {
    long total = 0;
    // Each entry of /proc/self/task is one thread of the process; -1 tells the caller the count
    // could not be taken.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind at position 0 is a prefix test, so "nonvoluntary_ctxt_switches:" lines do not
            // match and are not added.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    closedir(dir);
    return total;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

int main() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    // The bench writes on master as the device side; name receives the path of the slave end that
    // the port opens.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    char dir[] = "/tmp/krt-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The link is named after COM number 9, which the port is given below, and KRT_PORTS_DIR
    // points at the folder holding it.
    std::filesystem::create_symlink(name, std::string(dir) + "/COM9");
    setenv("KRT_PORTS_DIR", dir, 1);

    UiThread ui;
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point handled{};
    int notices = 0;
    bool wrongThread = false;
    std::thread::id uiId;
    // Posted before the poster is set, so with posts run in order uiId is recorded before the
    // first handler compares against it.
    ui.post([&] { uiId = std::this_thread::get_id(); });

    krt::serial::SerialPort port;
    port.SetPoster([&](std::function<void()> task) { ui.post(std::move(task)); });
    port.OnTriggerAvail = [&](krt::serial::SerialPort& sender, std::uint16_t count) {
        // The time is taken before the bytes are drained, so the reads are not counted in the
        // latency.
        const auto now = Clock::now();
        for (int i = 0; i < count; ++i) {
            (void)sender.ReadByte();
        }
        std::lock_guard lock(mutex);
        wrongThread |= std::this_thread::get_id() != uiId;
        handled = now;
        ++notices;
        cv.notify_all();
    };
    port.SetComNumber(9);
    port.SetBaud(115200);
    port.SetOpen(true);

    constexpr int samples = 2000;
    std::vector<double> latency;
    latency.reserve(samples);
    for (int i = 0; i < samples; ++i) {
        // The lock is held across the write and released only inside wait_for, so the handler
        // cannot bump notices before before is taken.
        std::unique_lock lock(mutex);
        const int before = notices;
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        const auto sent = Clock::now();
        if (write(master, &byte, 1) != 1) {
            std::perror("write");
            return 1;
        }
        // The predicate skips spurious wake-ups; a byte with no notice within 5 s ends the bench
        // with status 1.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return notices > before; })) {
            std::fprintf(stderr, "no notification for byte %d\n", i);
            return 1;
        }
        latency.push_back(Ms(handled - sent));
    }
    std::sort(latency.begin(), latency.end());
    // With 2000 samples the median is index 1000 and p99 is index 1980 of the sorted list.
    const double median = latency[latency.size() / 2];
    const double p99 = latency[latency.size() * 99 / 100];
    std::printf("byte -> OnTriggerAvail on the handler's thread, %d bytes one at a time:\n", samples);
    std::printf("  median %.3f ms (target <= 0.2), p99 %.3f ms (target <= 1), max %.3f ms%s\n",
                median, p99, latency.back(), wrongThread ? "  [handler ran off the UI thread]" : "");

    // Lets the last handler and any trailing port activity finish before the idle window starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    constexpr int idleSeconds = 5;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const long switchesBefore = VoluntarySwitches();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long switchesAfter = VoluntarySwitches();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The measuring thread's own sleep is one of these.
    std::printf("open and idle for %d s: %.2f wake-ups/s over all threads (/proc), "
                "%.2f/s (getrusage) (target <= 1)\n",
                idleSeconds, double(switchesAfter - switchesBefore) / idleSeconds,
                double(after.ru_nvcsw - before.ru_nvcsw) / idleSeconds);

    port.SetOpen(false);
    close(slave);
    close(master);
    // remove_all deletes the COM9 link itself, not the pseudo-terminal it points to.
    std::filesystem::remove_all(dir);
    return 0;
}
