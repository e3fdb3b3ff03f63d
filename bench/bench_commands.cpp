// Each krt command that needs only a part of the controller, run as a process
// against krt-sim --wire (9600 baud, 36 points): its whole run time over the
// time its frames need on the wire, the identify's 4800 attempt (its 200 ms
// wait) and the controller's own pauses included. Target: at most 1.5.
//
// usage: bench_commands [runs per command, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixtures/SimProcess.h"
#include "protocol/Link.h"

namespace {

namespace fs = std::filesystem;
constexpr int Com = 11;
constexpr int Points = 36;
constexpr int ControllerBaud = 9600;
constexpr double BitsPerByte = 10.0;

struct Frames {
    double wireSeconds = 0; // bytes on the line plus the waits the protocol asks for
    int frames = 0;
};

// From krt -v's log: "COM11 4800Baud TXD:49 02 0D ", "RXD ...", "Timeout 2", "Change to 9600".
Frames WireTime(const std::string& log) {
    Frames f;
    std::istringstream lines(log);
    std::string line;
    int baud = 4800;
    while (std::getline(lines, line)) {
        if (const auto at = line.find("Baud TXD:"); at != std::string::npos) {
            baud = std::stoi(line.substr(line.find(' ') + 1));
            f.wireSeconds += static_cast<double>((line.size() - at - 9) / 3) * BitsPerByte / baud;
            ++f.frames;
        } else if (line.rfind("RXD ", 0) == 0) {
            f.wireSeconds += krt::protocol::Link::ReplyLength * BitsPerByte / baud;
        } else if (line == "Timeout 2") {
            f.wireSeconds += krt::protocol::Link::IdentifyTimeoutMs / 1000.0;
        } else if (line.rfind("Change to ", 0) == 0) {
            f.wireSeconds += krt::protocol::Link::HostBaudPauseMs / 1000.0;
        }
    }
    return f;
}

// Runs krt with `args`, its stderr (the -v frame log) into `log`; the exit code.
int RunKrt(const std::vector<std::string>& args, std::string& log, double& seconds) {
    const fs::path logFile = fs::temp_directory_path() / ("krt-bench-log-" + std::to_string(::getpid()));
    std::fflush(stdout); // the child must not print what the parent still buffers
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        static const std::string program = KRT_CLI_PATH;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!std::freopen(logFile.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout))
            ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
    fs::remove(logFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path dir = fs::temp_directory_path() / ("krt-bench-commands-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("KRT_PORTS_DIR", dir.c_str(), 1);
    const std::string port = std::to_string(Com);
    const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
        {"identify", {"--port", port, "-v", "identify"}},
        {"set delay 300", {"--port", port, "-v", "set", "delay", "300"}},
        {"baud 9600", {"--port", port, "-v", "baud", "9600"}},
    };
    bool ok = true;
    {
        krt::test::SimProcess emulator(dir, Com,
                                       {"--baud", std::to_string(ControllerBaud), "--points", std::to_string(Points), "--wire"});
        std::printf("krt against krt-sim --wire at %d baud, %d points; %d runs each\n", ControllerBaud, Points, runs);
        for (const auto& [name, args] : commands) {
            double worst = 0, sumMeasured = 0, sumWire = 0;
            int frames = 0;
            for (int r = 0; r < runs; ++r) {
                std::string log;
                double seconds = 0;
                if (const int code = RunKrt(args, log, seconds); code != 0) {
                    std::printf("%s: exit %d\n%s", name, code, log.c_str());
                    ok = false;
                    break;
                }
                const Frames f = WireTime(log);
                worst = std::max(worst, seconds / f.wireSeconds);
                sumMeasured += seconds;
                sumWire += f.wireSeconds;
                frames = f.frames;
            }
            std::printf("%-14s frames sent %3d, measured %.3f s, wire %.3f s, ratio %.2f (worst %.2f)\n", name, frames,
                        sumMeasured / runs, sumWire / runs, sumMeasured / sumWire, worst);
            ok = ok && sumMeasured / sumWire <= 1.5;
        }
    }
    ::unsetenv("KRT_PORTS_DIR");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::printf(ok ? "all within 1.5\n" : "a command is above 1.5\n");
    return ok ? 0 : 1;
}
