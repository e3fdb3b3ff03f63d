// krt-sim: the KRT-Zara controller on a pseudo-terminal.
#include "sim/Flash.h"
#include "sim/Options.h"
#include "sim/PtyServer.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(krt::sim::usage().c_str(), stdout);
        return 0;
    }
    auto parsed = krt::sim::parseCommandLine(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "krt-sim: %s\n%s", error->c_str(), krt::sim::usage().c_str());
        return 2;
    }

    auto& options = std::get<krt::sim::Options>(parsed);
    if (options.makeHex) {
        const auto& c = options.controller;
        const auto app = krt::sim::makeApplication(static_cast<std::uint16_t>(c.firmware), c.boot.device.appFlashSize);
        const std::string text = krt::sim::formatIntelHex(app);
        const std::string& file = *options.makeHex;
        std::FILE* out = std::fopen(file.c_str(), "wb");
        bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
        ok = out && std::fclose(out) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "krt-sim: cannot write %s\n", file.c_str());
            return 1;
        }
        // What was made and what it is for: the next step is an image of it.
        const std::string stem = file.size() > 4 && file.compare(file.size() - 4, 4, ".hex") == 0
                                     ? file.substr(0, file.size() - 4)
                                     : file;
        std::printf("krt-sim: wrote %s, the Intel HEX file of a test application with firmware version number %d "
                    "(%u bytes of application flash); make an image of it for an update with: "
                    "krt compile %s %s.acy\n",
                    file.c_str(), c.firmware, static_cast<unsigned>(c.boot.device.appFlashSize), file.c_str(),
                    stem.c_str());
        return 0;
    }

    // Blocked before anything else, so a stop request that comes early waits
    // in the signalfd instead of killing us with the link left behind.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never reaches the signalfd.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);

    krt::sim::PtyServer server(std::move(options));
    if (auto error = server.open()) {
        std::fprintf(stderr, "krt-sim: %s\n", error->c_str());
        return 1;
    }
    std::printf("ready %s\n", server.devicePath().c_str());
    std::fflush(stdout);
    return server.serve();
}
