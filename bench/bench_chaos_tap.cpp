/*
 * A background thread relays bytes between the tool's pseudo-terminal master and the emulator's
 * device, and the public calls share its state under `mutex_`. Each chunk the tool writes is
 * stamped with its rate and time, appended to `sent_`, and then written on to `far_` if one is
 * connected. Bytes from `far_` go back to the master. `connect` swaps `far_` and `take` empties
 * `sent_`, and both wake the thread through the eventfd. The constructor sets up every descriptor
 * before it starts the thread, and the destructor stops and joins the thread before it disconnects
 * and closes them.
 */
#include "bench_chaos_tap.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace chaos {

namespace {

// Maps a termios speed constant to its rate in baud; any other speed gives 0, and that 0 is then
// stored in `Sent::rate` and in `mirrored_`.
int BaudOf(speed_t speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

std::runtime_error Failure(const std::string& what)
{
    // Reads `errno`, so it must be built right after the failing call, before anything else can
    // change `errno`.
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes all of it; a full queue on the far side loses the rest, as a line would.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    int stuck = 0;
    // `stuck` counts EAGAIN retries: after 50 waits of 200 µs, about 10 ms, the rest of the data
    // is dropped.
    while (done < size && stuck < 50) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            ++stuck;
            ::usleep(200);
            continue;
        }
        // A zero return, or any error other than EINTR or EAGAIN, drops the rest at once.
        return;
    }
}

} // namespace

LineTap::LineTap(const std::filesystem::path& link) : link_(link)
{
    if (::openpty(&toolMaster_, &toolSlave_, nullptr, nullptr, nullptr) != 0)
        throw Failure("openpty");
    // Close-on-exec, so processes the bench starts do not inherit the tap's ends.
    for (int fd : {toolMaster_, toolSlave_})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(toolMaster_, F_SETFL, ::fcntl(toolMaster_, F_GETFL) | O_NONBLOCK);
    termios tio{};
    // Raw mode, so bytes such as 13 reach the master untranslated.
    if (::tcgetattr(toolSlave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(toolSlave_, TCSANOW, &tio);
    }
    char name[128] = {};
    if (::ttyname_r(toolSlave_, name, sizeof name) != 0)
        throw Failure("ttyname");
    std::filesystem::create_directories(link_.parent_path());
    std::error_code ignored;
    // An older link at that path is removed first, since `create_symlink` fails if the path
    // exists.
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(name, link_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        throw Failure("eventfd");
    // Started last because `run` polls every descriptor opened above.
    thread_ = std::thread([this] { run(); });
}

LineTap::~LineTap()
{
    // Clearing `running_` and then waking the poll lets `run` return; the join comes before
    // `connect({})` so that only this thread touches `far_` afterwards.
    running_ = false;
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
    connect({});
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    for (int fd : {toolMaster_, toolSlave_, wake_})
        if (fd >= 0)
            ::close(fd);
}

void LineTap::connect(const std::string& device)
{
    int fd = -1;
    if (!device.empty()) {
        // Non-blocking for the same reason as the master: the drain loop in `run` must stop when
        // the device is empty.
        fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw Failure("open " + device);
        termios tio{};
        if (::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
    }
    {
        const std::lock_guard lock(mutex_);
        // Closed under the lock, and `run` rechecks `far_` under that same lock before each read,
        // so it never reads a replaced descriptor.
        if (far_ >= 0)
            ::close(far_);
        far_ = fd;
        // Resetting to -1 makes `mirrorRate` copy the rate to the new device even when it equals
        // the last one mirrored.
        mirrored_ = -1;
        mirrorRate();
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
}

std::vector<Sent> LineTap::take()
{
    const std::lock_guard lock(mutex_);
    // Leaves `sent_` empty, so each chunk is returned by exactly one call.
    return std::exchange(sent_, {});
}

// Called with mutex_ held.
void LineTap::mirrorRate()
{
    if (far_ < 0)
        return;
    termios tool{};
    if (::tcgetattr(toolMaster_, &tool) != 0)
        return;
    const speed_t out = ::cfgetospeed(&tool);
    const int rate = BaudOf(out);
    // A chunk at B4800 when `mirrored_` is already 4800 changes nothing.
    if (rate == mirrored_)
        return;
    termios far{};
    if (::tcgetattr(far_, &far) != 0)
        return;
    ::cfsetospeed(&far, out);
    ::cfsetispeed(&far, ::cfgetispeed(&tool) == B0 ? out : ::cfgetispeed(&tool));
    // `mirrored_` changes only when the device accepts the settings, so a failed attempt is
    // retried on the next call.
    if (::tcsetattr(far_, TCSANOW, &far) == 0)
        mirrored_ = rate;
}

void LineTap::run()
{
    std::uint8_t buffer[512];
    while (running_) {
        int far = -1;
        {
            const std::lock_guard lock(mutex_);
            mirrorRate();
            far = far_;
        }
        pollfd fds[3] = {{toolMaster_, POLLIN, 0}, {wake_, POLLIN, 0}, {far, POLLIN, 0}};
        // One millisecond: a rate the tool switches to reaches the emulator in time
        // for the reply it is about to send.
        const int ready = ::poll(fds, far >= 0 ? 3 : 2, 1);
        // On a timeout the loop comes round again every millisecond, and so calls `mirrorRate`
        // again.
        if (ready <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)::read(wake_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(toolMaster_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                const std::lock_guard lock(mutex_);
                // The rate the bytes left at: read before they are passed on.
                mirrorRate();
                termios tio{};
                // The rate is read after `mirrorRate`, under the same lock, so it matches the rate
                // the emulator is given.
                const int rate = ::tcgetattr(toolMaster_, &tio) == 0 ? BaudOf(::cfgetospeed(&tio)) : 0;
                sent_.push_back({std::vector<std::uint8_t>(buffer, buffer + n), rate, Clock::now()});
                if (far_ >= 0)
                    WriteAll(far_, buffer, static_cast<std::size_t>(n));
            }
        }
        if (far >= 0 && (fds[2].revents & POLLIN)) {
            for (;;) {
                ssize_t n = -1;
                {
                    const std::lock_guard lock(mutex_);
                    // If `connect` replaced the device since the poll, reading stops.
                    if (far_ != far)
                        break;
                    n = ::read(far, buffer, sizeof buffer);
                }
                if (n <= 0)
                    break;
                // Written without the lock; a full queue on the tool's side drops the rest.
                WriteAll(toolMaster_, buffer, static_cast<std::size_t>(n));
            }
        }
        if (far >= 0 && (fds[2].revents & (POLLHUP | POLLERR))) {
            // The emulator went away; its replacement is connected by connect().
            const std::lock_guard lock(mutex_);
            // The device is closed only if it is still the current one, because `connect` may
            // already have replaced it.
            if (far_ == far) {
                ::close(far_);
                far_ = -1;
            }
        }
    }
}

} // namespace chaos
