// A full read (parameters, calibration items and four tables of 36 points)
// against krt-sim --wire, at 4800 and 9600 baud: the measured time against the
// time the exchanged bytes need on the wire alone.
//
// usage: bench_full_read [reads per rate, default 1]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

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

bool Measure(int baud, int reads) {
    const fs::path dir = fs::temp_directory_path() / ("krt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("KRT_PORTS_DIR", dir.c_str(), 1);
    bool ok = true;
    {
        krt::test::SimProcess emulator(dir, Com, {"--baud", std::to_string(baud), "--points", std::to_string(Points), "--wire"});
        LinkOverSerial rig(Com);
        // Identify first: its own read is not measured.
        rig.link.OpenAndIdentify();
        if (!rig.loop.RunUntil([&] { return rig.ReadFinished(Points); }, 60s)) {
            std::printf("%d baud: the first read did not finish\n", baud);
            ok = false;
        }
        for (int r = 0; ok && r < reads; ++r) {
            rig.log.lines.clear();
            const auto start = std::chrono::steady_clock::now();
            rig.link.RequestRead();
            if (!rig.loop.RunUntil([&] { return rig.ReadFinished(Points); }, 60s)) {
                std::printf("%d baud: the read did not finish\n", baud);
                ok = false;
                break;
            }
            const double measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const long bytes = BytesExchanged(rig.log.lines);
            const double wire = bytes * 10.0 / baud;
            std::printf("%d baud: measured %.3f s, wire %.3f s (%ld bytes both ways), ratio %.4f\n", baud, measured,
                        wire, bytes, measured / wire);
            if (!rig.dialogs.errors.empty() || !rig.loop.errors.empty()) {
                std::printf("%d baud: errors during the read\n", baud);
                ok = false;
            }
        }
    }
    ::unsetenv("KRT_PORTS_DIR");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    bool ok = true;
    for (int baud : {4800, 9600})
        ok = Measure(baud, reads) && ok;
    return ok ? 0 : 1;
}
