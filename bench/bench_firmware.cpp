// A full 30720-byte image programmed into krt-sim --wire through the real
// libAVRootloader.so, at 9600 and 38400 baud: the payload rate over the
// line's raw capacity (baud / 10 bytes per second).
//
// usage: bench_firmware
#include "firmware/BootProtocol.h"
#include "firmware/TestHost.h"
#include "fixtures/SimProcess.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using krt::firmware::test::Library;
using krt::firmware::test::TestHost;

constexpr int Com = 11;
constexpr double Payload = 30720;

// The developer build's way to 38400: the host-baud command at the old rate.
bool switchController(const fs::path& link, int baud)
{
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(fd, TCSANOW, &t);
    const std::uint8_t frame[] = {'Q', 1, 3, static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud), 13};
    bool ok = ::write(fd, frame, sizeof frame) == sizeof frame;
    std::size_t got = 0;
    while (ok && got < 8) {
        pollfd p{fd, POLLIN, 0};
        std::uint8_t b[8];
        ok = ::poll(&p, 1, 2000) > 0;
        const auto n = ok ? ::read(fd, b, sizeof b) : -1;
        ok = n > 0;
        got += ok ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    return ok;
}

bool measure(Library& library, const fs::path& dir, int baud)
{
    krt::test::SimProcess sim(dir / "ports", Com, {"--wire"});
    if (baud != 9600 && !switchController(sim.linkPath(), baud)) {
        std::printf("%d baud: the controller did not switch\n", baud);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TestHost host(library);
    host.com = Com;
    host.baud = baud;
    host.dataFile = u"";
    const std::string hex = (dir / "app.hex").string();
    const std::string image = (dir / "app.acy").string();
    host.dataFile.assign(hex.begin(), hex.end());
    host.imageFile.assign(image.begin(), image.end());
    Clock::time_point lastPump = Clock::now();
    Clock::duration longestGap{};
    host.onPump = [&] {
        const auto now = Clock::now();
        longestGap = std::max(longestGap, now - lastPump);
        lastPump = now;
    };
    auto* loader = library.open(&host);
    host.loader = loader;
    bool ok = loader->CompileImage(-1, -1) == krt::boot::kOk;
    const auto start = Clock::now();
    lastPump = start;
    ok = ok && loader->Connect(0) == krt::boot::kOk;
    const auto connected = Clock::now();
    ok = ok && loader->ProgramDevice(-1, -1) == krt::boot::kOk;
    const auto programmed = Clock::now();
    ok = ok && loader->Disconnect() == krt::boot::kOk;
    const auto done = Clock::now();
    loader->release();
    if (!ok) {
        std::printf("%d baud: the transfer failed\n", baud);
        for (const auto& l : host.lines)
            std::printf("  %s\n", l.c_str());
        return false;
    }
    const double capacity = baud / 10.0;
    const double whole = std::chrono::duration<double>(done - start).count();
    const double program = std::chrono::duration<double>(programmed - connected).count();
    std::printf("%6d baud: connect+program+disconnect %.3f s, payload rate / (baud/10) = %.3f; "
                "program alone %.3f s, ratio %.3f; longest gap between pumps %.1f ms\n",
                baud, whole, Payload / whole / capacity, program, Payload / program / capacity,
                std::chrono::duration<double, std::milli>(longestGap).count());
    return true;
}

}  // namespace

int main()
{
    const fs::path dir = fs::temp_directory_path() / ("krt-bench-fw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("KRT_PORTS_DIR", (dir / "ports").c_str(), 1);
    bool ok = krt::test::runSim({"--make-hex", (dir / "app.hex").string(), "--firmware", "12"}) == 0;
    Library library;
    for (int baud : {9600, 38400})
        ok = ok && measure(library, dir, baud);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
