// Firmware updates through the real libAVRootloader.so into krt-sim --wire.
//
// Today's figures: a full 30720-byte image into a field bootloader (protocol
// 1, every page sent), at 9600 and 38400 baud: the payload rate over the
// line's raw capacity (baud / 10 bytes per second).
//
// Then, at 9600 baud against a bootloader that gives page checksums, each as
// programming time over the full update's programming time:
// - a 12 KB application in the 30 KB area over another 12 KB application,
//   also over the wire time of the page requests actually sent;
// - a transfer cut at 80 % (a power loss), completed by the next update;
// - an update to the image the controller already holds.
//
// And krt flash as the user runs it, at 9600 baud: the image the controller
// already holds, over a full update (every page sent) by krt flash.
//
// And the full update at 9600 baud through ser2net behind a path that holds
// every byte 40 ms each way (a mast over mobile data), over the same update
// through ser2net on loopback.
//
// usage: bench_firmware
#include "firmware/BootProtocol.h"
#include "firmware/TestHost.h"
#include "fixtures/DelayProxy.h"
#include "fixtures/Ser2net.h"
#include "fixtures/SimProcess.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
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
constexpr int PageFrame = 128 + 5;  // a W request of a 128-byte page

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

std::u16string wide(const fs::path& p)
{
    const std::string s = p.string();
    return {s.begin(), s.end()};
}

struct Run {
    bool ok = false;
    double whole = 0;    // connect + program + disconnect, s
    double program = 0;  // program alone, s
    int pagesSent = -1;  // from the library's "Programming N pages" line
    double longestGapMs = 0;
};

// Compiles `hex` into `image`, then connects, programs and disconnects.
Run update(Library& library, const fs::path& hex, const fs::path& image, int baud, bool report = true)
{
    TestHost host(library);
    host.com = Com;
    host.baud = baud;
    host.dataFile = wide(hex);
    host.imageFile = wide(image);
    Clock::time_point lastPump = Clock::now();
    Clock::duration longestGap{};
    host.onPump = [&] {
        const auto now = Clock::now();
        longestGap = std::max(longestGap, now - lastPump);
        lastPump = now;
    };
    auto* loader = library.open(&host);
    host.loader = loader;
    Run run;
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
    for (const auto& l : host.lines)
        std::sscanf(l.c_str(), "Programming %d pages", &run.pagesSent);
    if (!ok) {
        if (!report)
            return run;
        std::printf("the transfer failed:\n");
        for (const auto& l : host.lines)
            std::printf("  %s\n", l.c_str());
        return run;
    }
    run.ok = true;
    run.whole = std::chrono::duration<double>(done - start).count();
    run.program = std::chrono::duration<double>(programmed - connected).count();
    run.longestGapMs = std::chrono::duration<double, std::milli>(longestGap).count();
    return run;
}

// The payload rate over baud/10 of a full update; with `network` the library
// reaches the emulator through ser2net (an rfc2217:// port), with `oneWay`
// through a path that holds each byte that long in each direction in front of
// it. 0 on failure.
double measureToday(Library& library, const fs::path& dir, int baud, double& fullProgram, bool network = false,
                    std::chrono::milliseconds oneWay = std::chrono::milliseconds(0))
{
    // Over the network the emulator's link goes to a folder of its own and the port names the server.
    krt::test::SimProcess sim(network ? dir / "sim" : dir / "ports", Com, {"--wire", "--boot-protocol", "1"});
    if (baud != 9600 && !switchController(sim.linkPath(), baud)) {
        std::printf("%d baud: the controller did not switch\n", baud);
        return false;
    }
    if (network)
        fs::remove(dir / "ports" / ("COM" + std::to_string(Com)));  // what an earlier run over the network left
    const auto server = network ? krt::test::ServeAsPort(sim.devicePath(), (dir / "ports").string(), Com) : nullptr;
    std::unique_ptr<krt::test::DelayProxy> path;
    if (server && oneWay.count() > 0) {
        path = std::make_unique<krt::test::DelayProxy>(server->port(), oneWay);
        const fs::path entry = dir / "ports" / ("COM" + std::to_string(Com));
        fs::remove(entry);
        fs::create_symlink(path->address(), entry);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Run r = update(library, dir / "app.hex", dir / "app.acy", baud);
    if (!r.ok)
        return 0;
    const double capacity = baud / 10.0;
    const std::string where = !network ? "" : oneWay.count() > 0 ? " over ser2net, " + std::to_string(oneWay.count()) + " ms each way" : " over ser2net";
    std::printf("%6d baud, field bootloader%s: connect+program+disconnect %.3f s, payload rate / (baud/10) = %.3f; "
                "program alone %.3f s, ratio %.3f; longest gap between pumps %.1f ms\n",
                baud, where.c_str(), r.whole, Payload / r.whole / capacity, r.program,
                Payload / r.program / capacity, r.longestGapMs);
    if (baud == 9600 && !network)
        fullProgram = r.program;
    return Payload / r.whole / capacity;
}

// Puts the controller's flash into a state file with a quick update on a
// line without timing; `extra` adds fault options (a power loss).
void prepare(Library& library, const fs::path& dir, const fs::path& state, const std::string& name,
             std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"--state", state.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    krt::test::SimProcess sim(dir / "ports", Com, args);
    (void)update(library, dir / (name + ".hex"), dir / (name + ".acy"), 9600, false);
}

bool measureChanges(Library& library, const fs::path& dir, double full)
{
    const double baud = 9600;
    bool ok = true;
    {
        const fs::path state = dir / "small.state";
        prepare(library, dir, state, "small20");
        krt::test::SimProcess sim(dir / "ports", Com, {"--wire", "--state", state.string()});
        const Run r = update(library, dir / "small21.hex", dir / "small21.acy", 9600);
        ok = ok && r.ok;
        if (r.ok) {
            const double wire = r.pagesSent * PageFrame * 10 / baud;
            std::printf("  9600 baud, 12 KB application over another in the 30 KB area: %d pages sent, program %.3f s; "
                        "over their wire time %.3f (target <= 1.05), over the full update %.3f (target <= 0.45)\n",
                        r.pagesSent, r.program, r.program / wire, r.program / full);
        }
        const Run same = update(library, dir / "small21.hex", dir / "small21.acy", 9600);
        ok = ok && same.ok;
        if (same.ok)
            std::printf("  9600 baud, the image the controller holds: %d pages sent, program %.3f s; "
                        "over the full update %.3f (target <= 0.1)\n",
                        same.pagesSent, same.program, same.program / full);
    }
    {
        const fs::path state = dir / "cut.state";
        prepare(library, dir, state, "app", {"--die-after", "192"});  // 80 % of 240 pages
        krt::test::SimProcess sim(dir / "ports", Com, {"--wire", "--state", state.string()});
        const Run r = update(library, dir / "app.hex", dir / "app.acy", 9600);
        ok = ok && r.ok;
        if (r.ok)
            std::printf("  9600 baud, a transfer cut at 80 %% completed: %d pages sent, program %.3f s; "
                        "over the full update %.3f (target <= 0.3)\n",
                        r.pagesSent, r.program, r.program / full);
    }
    return ok;
}

#ifdef KRT_CLI_PATH
// Seconds krt took for `args` in `dir` (its backups go there), its output
// thrown away; negative when it failed.
double timeKrt(const fs::path& dir, const std::vector<std::string>& args)
{
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(KRT_CLI_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KRT_CLI_PATH, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// krt flash of the image the controller holds over krt flash of every page.
bool measureSameAgain(Library& library, const fs::path& dir)
{
    const fs::path state = dir / "krt.state";
    const fs::path image = dir / "app.acy";
    const std::string port = std::to_string(Com);
    prepare(library, dir, state, "app");  // compiles app.acy; the controller then holds it
    double full = 0;
    {
        // A field bootloader takes every page, whatever it holds.
        krt::test::SimProcess sim(dir / "ports", Com, {"--wire", "--boot-protocol", "1", "--state", state.string()});
        full = timeKrt(dir, {"--port", port, "flash", image.string()});
    }
    double same = 0;
    {
        krt::test::SimProcess sim(dir / "ports", Com, {"--wire", "--state", state.string()});
        same = timeKrt(dir, {"--port", port, "flash", image.string()});
    }
    if (full <= 0 || same <= 0) {
        std::printf("krt flash failed\n");
        return false;
    }
    std::printf("  9600 baud, krt flash of the image the controller holds %.3f s, over krt flash of every page %.3f s: "
                "%.3f (target <= 0.05)\n",
                same, full, same / full);
    return true;
}
#endif

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
    const fs::path dir = fs::temp_directory_path() / ("krt-bench-fw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("KRT_PORTS_DIR", (dir / "ports").c_str(), 1);
    bool ok = krt::test::runSim({"--make-hex", (dir / "app.hex").string(), "--firmware", "12"}) == 0;
    for (int version : {20, 21})
        ok = ok
             && krt::test::runSim({"--make-hex", (dir / ("small" + std::to_string(version) + ".hex")).string(),
                                   "--firmware", std::to_string(version), "--app-flash", "12288"})
                    == 0;
    Library library;
    double full = 0;
    for (int baud : {9600, 38400}) {
        const double local = ok ? measureToday(library, dir, baud, full) : 0;
        ok = ok && local > 0;
        if (!ok || !krt::test::HaveSer2net())
            continue;
        fs::create_directories(dir / "sim");
        const double remote = measureToday(library, dir, baud, full, true);
        ok = remote > 0;
        if (ok)
            std::printf("%6d baud: payload rate over ser2net less the local one %+.4f (target within 0.02)\n", baud,
                        remote - local);
        if (!ok || baud != 9600)
            continue;
        const double far = measureToday(library, dir, baud, full, true, std::chrono::milliseconds(40));
        ok = far > 0;
        if (ok)
            std::printf("%6d baud: the update through 40 ms each way over the same on loopback %.3f (target <= 1.25)\n",
                        baud, remote / far);
    }
    if (ok) {
        std::printf("against a bootloader with page checksums, each over the full update's %.3f s:\n", full);
        ok = measureChanges(library, dir, full);
    }
#ifdef KRT_CLI_PATH
    ok = ok && measureSameAgain(library, dir);
#endif
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
