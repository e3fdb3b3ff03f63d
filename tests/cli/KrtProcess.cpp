/*
 * Starts the krt binary with posix_spawn, its stdout on a pipe and its stderr on a pipe or a raw
 * pseudo-terminal, and collects both streams into a KrtResult. The constructor spawns the child
 * and keeps only the parent's read ends. WaitForErr and Finish both read through pump, which polls
 * the two descriptors and closes each one at end of stream. Finish then kills a child still
 * holding its output open, reaps it and sets finished_, so the destructor neither kills nor waits
 * a second time. A test builds a KrtChild, may call WaitForErr and Signal, and ends with Finish or
 * the destructor.
 */
#include "KrtProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace krt::cli::test {

namespace {
constexpr auto Patience = std::chrono::seconds(60);
}

KrtResult RunKrt(const std::vector<std::string>& args) { return KrtChild(args).Finish(); }

KrtChild::KrtChild(const std::vector<std::string>& args, bool errTerminal) {
    // argv[0] is also the path that posix_spawn runs, and argv's pointers point into `all`, so
    // `all` must stay alive until the spawn.
    std::vector<std::string> all{KRT_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errEnds[2]; // [0] read by the test, [1] given to krt
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (errTerminal) {
        if (::openpty(&errEnds[0], &errEnds[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Raw mode turns off output processing, so the pty hands over krt's bytes unchanged; for
        // example, "\n" is not turned into "\r\n".
        termios raw{};
        ::tcgetattr(errEnds[1], &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(errEnds[1], TCSANOW, &raw);
        ::fcntl(errEnds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(errEnds[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(errEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errEnds[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errEnds[1]);
    fds_[0] = outPipe[0];
    fds_[1] = errEnds[0];
    if (rc != 0)
        throw std::runtime_error("cannot start " KRT_CLI_PATH);
}

KrtChild::~KrtChild() {
    if (!finished_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

bool KrtChild::pump(int timeoutMs) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    if (fds_[0] < 0 && fds_[1] < 0)
        return false;
    // A timeout or a poll error still returns true, so callers keep trying until their own
    // deadline; poll ignores the negative descriptors of streams that are already closed.
    if (::poll(fds, 2, timeoutMs) <= 0)
        return true;
    for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0 || fds[i].revents == 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A pty master answers EIO once the last holder of its slave is gone.
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
    return fds_[0] >= 0 || fds_[1] >= 0;
}

bool KrtChild::WaitForErr(const std::string& text, int count) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    const auto seen = [&] {
        int found = 0;
        // The whole of stderr is recounted on each pass, so a match in a line that is still
        // unfinished also counts.
        for (const std::string& line : Lines(result_.err))
            found += line.find(text) != std::string::npos ? 1 : 0;
        return found >= count;
    };
    while (!seen()) {
        // seen() is checked once more, so text read by the last pump before krt ended still
        // counts.
        if (std::chrono::steady_clock::now() > deadline || !pump(100))
            return seen();
    }
    return true;
}

void KrtChild::Signal(int signal) { ::kill(pid_, signal); }

KrtResult KrtChild::Finish() {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    // The empty body only drains output until both streams close or 60 s pass.
    while (std::chrono::steady_clock::now() < deadline && pump(500)) {
    }
    if (fds_[0] >= 0 || fds_[1] >= 0)
        ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    finished_ = true;
    // A child ended by a signal gets 128 plus the signal number; SIGKILL (9) gives 137.
    result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
}

// Splits on '\n' only: "a\n\nb" gives {"a", "", "b"}, a final "\n" adds no empty line, and an
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace krt::cli::test
