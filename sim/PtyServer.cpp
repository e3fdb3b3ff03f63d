#include "sim/PtyServer.h"

#include "sim/StateFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace krt::sim {

namespace {

// Closer than this, a deadline is met with clock_nanosleep instead of poll,
// whose millisecond timeout is too coarse for line timing.
constexpr Time kFineWait = std::chrono::milliseconds(2);

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

int baudOf(speed_t speed)
{
    switch (speed) {
    case B0: return 0;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return -1;
    }
}

// The rates the tool's port is set to. On Linux the terminal settings of a
// pseudo-terminal are one record, read from either side.
struct ToolRates {
    int sends = 0;
    int hears = 0;
};

ToolRates toolRates(int master)
{
    termios tio{};
    if (::tcgetattr(master, &tio) != 0)
        return {};
    const int out = baudOf(::cfgetospeed(&tio));
    const speed_t in = ::cfgetispeed(&tio);
    return {out, in == B0 ? out : baudOf(in)};
}

void sleepUntil(Time deadline)
{
    const auto ns = deadline.count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

Time monotonicNow()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Time{static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec};
}

PtyServer::PtyServer(Options options) : options_(std::move(options)) {}

PtyServer::~PtyServer()
{
    removeLink();
    for (int fd : {signals_, master_, slave_})
        if (fd >= 0)
            ::close(fd);
}

std::optional<std::string> PtyServer::open()
{
    if (options_.stateFile) {
        auto loaded = loadStateFile(*options_.stateFile, options_.controller.boot.device.appFlashSize);
        if (!loaded.error.empty())
            return loaded.error;
        flashFromFile_ = loaded.flash.has_value();
        if (loaded.state)
            controller_.emplace(options_.controller, *loaded.state, std::move(loaded.flash));
    }
    if (!controller_)
        controller_.emplace(options_.controller);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // the power switched off and on
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0)
        return errnoText("signalfd");

    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        return errnoText("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Raw from the start, so nothing echoes our own replies back to us
    // before the tool has set up the port.
    termios tio{};
    if (::tcgetattr(slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
    }
    char name[128] = {};
    if (::ttyname_r(slave_, name, sizeof name) != 0)
        return "ttyname: " + std::string(std::strerror(errno));
    devicePath_ = name;

    std::error_code ec;
    std::filesystem::create_directories(options_.portsDir, ec);
    if (ec)
        return options_.portsDir.string() + ": " + ec.message();
    linkPath_ = options_.portsDir / ("COM" + std::to_string(options_.com));
    struct stat st{};
    if (::lstat(linkPath_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        return linkPath_.string() + " exists and is not a link; not replacing it";
    // A stale link is replaced in one step: link beside it, rename over it.
    std::filesystem::path temp = linkPath_;
    temp += ".tmp" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(devicePath_.c_str(), temp.c_str()) != 0)
        return errnoText("symlink " + temp.string());
    if (::rename(temp.c_str(), linkPath_.c_str()) != 0) {
        auto message = errnoText("rename to " + linkPath_.string());
        ::unlink(temp.c_str());
        return message;
    }
    linked_ = true;

    if (options_.controller.wire)
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // wake on time, not up to 50 us late
    return std::nullopt;
}

int PtyServer::serve()
{
    pollfd fds[2] = {{signals_, POLLIN, 0}, {master_, POLLIN, 0}};
    for (;;) {
        runDue(monotonicNow());
        if (controller_->dead()) {
            // A power loss: what the flash holds stays, nothing more is sent.
            saveState();
            std::fprintf(stderr, "krt-sim: power lost after %d page writes\n",
                         controller_->bootloader().pagesWritten());
            // The adapter stays plugged in, only the controller lost power:
            // the port's name stays and leads nowhere, as after an unplug,
            // rather than vanishing and letting the name fall back to ttyS.
            linked_ = false;
            return 3;
        }
        const auto next = nextDeadline();
        const Time now = monotonicNow();
        int timeout = -1;
        bool fine = false;
        if (next) {
            const Time left = *next - now;
            fine = left < kFineWait + std::chrono::milliseconds(1);  // poll's timeout is then >= 1 ms
            timeout = fine ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left - kFineWait).count());
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            std::perror("krt-sim: poll");
            return 1;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            const auto n = ::read(signals_, &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGUSR1) {
                // What was still on its way out is lost with the power.
                waiting_.clear();
                sending_.clear();
                controller_->powerCycle(monotonicNow());
                continue;
            }
            if (controller_->bootloader().flashWritten())
                saveState();  // pages written since the last save
            return 0;
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            readInput();
            continue;
        }
        if (ready > 0 && (fds[1].revents & (POLLHUP | POLLERR))) {
            std::fprintf(stderr, "krt-sim: pseudo-terminal hung up\n");
            return 1;
        }
        if (fine)
            sleepUntil(*next);
    }
}

void PtyServer::readInput()
{
    const Time arrival = monotonicNow();
    // The rate is read as soon as the bytes are seen: the tool may switch
    // right after writing a frame.
    const ToolRates rates = toolRates(master_);
    std::uint8_t buffer[512];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            controller_->receive(std::span(buffer, static_cast<std::size_t>(n)), arrival, rates.sends);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void PtyServer::runDue(Time now)
{
    controller_->advance(now);
    for (auto& t : controller_->takeTransmissions())
        waiting_.push_back(std::move(t));
    // The verified mark is saved the moment it changes, with the flash it
    // describes; plain page writes are saved at exit.
    const bool flashChanged = controller_->takeFlashChanged();
    if (controller_->takeStateChanged() || flashChanged)
        saveState();
    while (!waiting_.empty() && waiting_.front().at <= now) {
        startTransmission(waiting_.front());
        waiting_.pop_front();
    }
    std::vector<std::uint8_t> due;
    while (!sending_.empty() && sending_.front().at <= now) {
        due.push_back(sending_.front().byte);
        sending_.pop_front();
    }
    std::size_t done = 0;
    while (done < due.size()) {
        const ssize_t n = ::write(master_, due.data() + done, due.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the tool's input queue is full: the rest is lost, as on a line
        done += static_cast<std::size_t>(n);
    }
}

void PtyServer::startTransmission(const Transmission& t)
{
    // What arrives depends on the rate the tool listens at when it starts.
    const auto heard = heardAt(t.bytes, t.baud, toolRates(master_).hears);
    if (heard.empty())
        return;
    if (!options_.controller.wire) {
        for (auto b : heard)
            sending_.push_back({t.at, b});
        return;
    }
    // Each byte arrives when its last bit has crossed the line; absolute times
    // keep small wake-up delays from adding up over a reply.
    const Time duration = wireTime(t.bytes.size(), t.baud);
    for (std::size_t k = 0; k < heard.size(); ++k)
        sending_.push_back({t.at + duration * static_cast<long long>(k + 1) / static_cast<long long>(heard.size()), heard[k]});
}

std::optional<Time> PtyServer::nextDeadline() const
{
    std::optional<Time> next = controller_->nextDeadline();
    auto consider = [&](Time t) {
        if (!next || t < *next)
            next = t;
    };
    if (!waiting_.empty())
        consider(waiting_.front().at);
    if (!sending_.empty())
        consider(sending_.front().at);
    return next;
}

void PtyServer::saveState()
{
    if (!options_.stateFile)
        return;
    // The factory application is not written down, so --firmware still
    // applies to a state file that never saw a transfer.
    const bool withFlash = flashFromFile_ || controller_->bootloader().flashWritten();
    const FlashState* flash = withFlash ? &controller_->bootloader().flash() : nullptr;
    if (auto error = saveStateFile(*options_.stateFile, controller_->state(), flash))
        std::fprintf(stderr, "krt-sim: %s\n", error->c_str());
}

void PtyServer::removeLink()
{
    if (!linked_)
        return;
    linked_ = false;
    // Only our own link: another emulator may have taken the name since.
    std::error_code ec;
    if (std::filesystem::read_symlink(linkPath_, ec) == devicePath_ && !ec)
        std::filesystem::remove(linkPath_, ec);
}

}  // namespace krt::sim
