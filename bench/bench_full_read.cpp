// A full read (parameters, calibration items and four tables of 36 points)
// against krt-sim --wire, at 4800 and 9600 baud: the measured time against the
// time the exchanged bytes need on the wire alone. Then the same through
// Debian's ser2net on the loopback (an rfc2217:// port), where it is installed.
//
// usage: bench_full_read [reads per rate, default 1]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures/Ser2net.h"
#include "fixtures/SimProcess.h"
#include "tests/e2e/LinkLoop.h"

namespace {

using namespace std::chrono_literals;
using krt::protocol::test::LinkOverSerial;
namespace fs = std::filesystem;

constexpr int Com = 9;
constexpr int Points = 36;

// Bytes on the line as the log shows them: every TXD byte and every 8-byte reply.
long BytesExchanged(const std::vector<std::string>& lines) {
    long bytes = 0;
    for (const auto& line : lines) {
        if (const auto at = line.find("TXD:"); at != std::string::npos)
            bytes += static_cast<long>((line.size() - at - 4) / 3);
        else if (line.rfind("RXD ", 0) == 0)
            bytes += krt::protocol::Link::ReplyLength;
    }
    return bytes;
}

// The ratio of the last read, or a negative number when it failed.
double Measure(int baud, int reads, bool network) {
    const fs::path dir = fs::temp_directory_path() / ("krt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("KRT_PORTS_DIR", dir.c_str(), 1);
    bool ok = true;
    double ratio = -1;
    {
        // Over the network the emulator's own link stands aside; COM<Com> names the server.
        const fs::path simDir = network ? dir / "sim" : dir;
        krt::test::SimProcess emulator(simDir, Com, {"--baud", std::to_string(baud), "--points", std::to_string(Points), "--wire"});
        const auto server = network ? krt::test::ServeAsPort(emulator.devicePath(), dir, Com) : nullptr;
        const char* label = network ? " over ser2net" : "";
        LinkOverSerial rig(Com);
        // Identify first: its own read is not measured.
        rig.link.OpenAndIdentify();
        if (!rig.loop.RunUntil([&] { return rig.ReadFinished(Points); }, 60s)) {
            std::printf("%d baud%s: the first read did not finish\n", baud, label);
            ok = false;
        }
        for (int r = 0; ok && r < reads; ++r) {
            rig.log.lines.clear();
            const auto start = std::chrono::steady_clock::now();
            rig.link.RequestRead();
            if (!rig.loop.RunUntil([&] { return rig.ReadFinished(Points); }, 60s)) {
                std::printf("%d baud%s: the read did not finish\n", baud, label);
                ok = false;
                break;
            }
            const double measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const long bytes = BytesExchanged(rig.log.lines);
            const double wire = bytes * 10.0 / baud;
            ratio = measured / wire;
            std::printf("%d baud%s: measured %.3f s, wire %.3f s (%ld bytes both ways), ratio %.4f\n", baud, label,
                        measured, wire, bytes, ratio);
            if (!rig.dialogs.errors.empty() || !rig.loop.errors.empty()) {
                std::printf("%d baud%s: errors during the read\n", baud, label);
                ok = false;
            }
        }
    }
    ::unsetenv("KRT_PORTS_DIR");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ok ? ratio : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    bool ok = true;
    for (int baud : {4800, 9600}) {
        const double local = Measure(baud, reads, false);
        ok = local > 0 && ok;
        if (!krt::test::HaveSer2net()) {
            std::printf("ser2net is not installed: no figures over the network\n");
            continue;
        }
        const double remote = Measure(baud, reads, true);
        ok = remote > 0 && ok;
        if (local > 0 && remote > 0)
            std::printf("%d baud: over ser2net / local %.4f\n", baud, remote / local);
    }
    return ok ? 0 : 1;
}
