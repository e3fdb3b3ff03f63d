// krt-sim: the KRT-Zara controller on a pseudo-terminal.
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

    // Blocked before anything else, so a stop request that comes early waits
    // in the signalfd instead of killing us with the link left behind.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never reaches the signalfd.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);

    krt::sim::PtyServer server(std::get<krt::sim::Options>(std::move(parsed)));
    if (auto error = server.open()) {
        std::fprintf(stderr, "krt-sim: %s\n", error->c_str());
        return 1;
    }
    std::printf("ready %s\n", server.devicePath().c_str());
    std::fflush(stdout);
    return server.serve();
}
