#include "serial/Tty.h"

#include "serial/DeviceAccess.h"
#include "serial/PortDiagnosis.h"
#include "serial/PortNames.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace krt::serial {
namespace {

constexpr std::array<std::pair<int, speed_t>, 30> Speeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

bool SpeedFor(int baud, speed_t& speed) {
    for (const auto& [rate, code] : Speeds) {
        if (rate == baud) {
            speed = code;
            return true;
        }
    }
    return false;
}

SerialError SystemError(int err) { return SerialError(-err, std::strerror(err)); }

SerialError UnsupportedBaud(int baud) {
    return SerialError(-EINVAL, "Unsupported bit rate " + std::to_string(baud));
}

// Reads the line settings, lets `change` adjust them, sets the rate and applies them.
template <typename Change> void UpdateLineSettings(int fd, int baud, Change change) {
    speed_t speed{};
    if (!SpeedFor(baud, speed)) {
        throw UnsupportedBaud(baud);
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        throw SystemError(errno);
    }
    change(t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        throw SystemError(errno);
    }
}

// Nothing is left to a driver default or to what a previous user set.
void ApplyLineSettings(int fd, int baud) {
    UpdateLineSettings(fd, baud, [](termios& t) {
        ::cfmakeraw(&t);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL; // 8N1, no handshake
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    });
}

// A pseudo-terminal has no modem lines and answers ENOTTY or EINVAL.
void RaiseDtrRts(int fd) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        throw SystemError(errno);
    }
}

// USB adapters otherwise hold short replies back for up to 16 ms. Drivers without
// the request are fine as they are.
void RequestLowLatency(int fd) {
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) == 0) {
        info.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd, TIOCSSERIAL, &info);
    }
}

// Replies to frames of an earlier session (a program stopped in the middle of an
// exchange) may still be on their way when the port opens: the flush takes only
// what has arrived. Taken for answers they would put the first real answer out
// of step, so they are read and dropped until the line has been quiet for
// LeftoverQuietMs, but for no longer than LeftoverLimitMs (a line that never
// falls quiet is not ours to wait for).
void DiscardLeftovers(int fd) {
    std::uint8_t buffer[256];
    for (int waited = 0; waited < LeftoverLimitMs; waited += LeftoverQuietMs) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, LeftoverQuietMs);
        if (ready <= 0 || (p.revents & POLLIN) == 0) {
            return; // quiet (or gone: the first read or write will tell)
        }
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
}

} // namespace

bool BaudSupported(int baud) {
    speed_t speed{};
    return SpeedFor(baud, speed);
}

SerialError OpenError(int err, int comNumber, const std::string& path) {
    const std::string port = "COM" + std::to_string(comNumber);
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    {
        // Say where the number was looked up, so a port set up elsewhere is found.
        const std::string folder = PortsDirectory();
        const bool inFolder = path.rfind(folder + "/", 0) == 0;
        return SerialError(ErrPortNotFound, "Port " + port + " does not exist (" + path +
                                                (inFolder ? "" : "; no " + port + " in " + folder) + ")");
    }
    case EBUSY:
    case EWOULDBLOCK: {
        // Naming the holder tells the user what to quit; a modem manager that
        // grabbed a fresh adapter is the usual one.
        const std::string why = Explanation(DiagnosePort(ResolvedDevice(path)), PortTrouble::Busy);
        return SerialError(ErrPortInUse, "Port " + port + " is in use by another program" + (why.empty() ? "" : ": " + why));
    }
    case EACCES:
    case EPERM: {
        const std::string resolved = ResolvedDevice(path);
        const std::string& device = resolved.empty() ? path : resolved;
        return SerialError(ErrPermission, "The user lacks permission to open " + device + "; " +
                                              PermissionAdvice(device));
    }
    default:
        return SystemError(err);
    }
}

int OpenTty(const std::string& path, int comNumber, int baud) {
    if (!BaudSupported(baud)) {
        throw UnsupportedBaud(baud);
    }
    // A program that claimed the port by a UUCP lock file may not keep it open
    // all the time; writing into its line would still break its session.
    if (const auto holder = UucpLockHolder(ResolvedDevice(path))) {
        throw SerialError(ErrPortInUse, "Port COM" + std::to_string(comNumber) + " is in use by another program (" +
                                            DescribeHolders({*holder}) + ", by its lock file)");
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw OpenError(errno, comNumber, path);
    }
    try {
        // flock keeps out other programs that honour it; TIOCEXCL keeps out every
        // later open except a privileged one.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            throw OpenError(errno, comNumber, path);
        }
        if (::ioctl(fd, TIOCEXCL) != 0) {
            throw OpenError(errno, comNumber, path);
        }
        // A program that opened the device without a lock (cat, a serial
        // server) would take the controller's answers and send into its line:
        // the port is not to be had, as an exclusive open means.
        if (const PortDiagnosis diagnosis = DiagnosePort(ResolvedDevice(path)); !diagnosis.holders.empty()) {
            throw SerialError(ErrPortInUse, "Port COM" + std::to_string(comNumber) +
                                                " is in use by another program, which has it open without a lock: " +
                                                Explanation(diagnosis, PortTrouble::Busy));
        }
        RaiseDtrRts(fd);
        ApplyLineSettings(fd, baud);
        RequestLowLatency(fd);
        // Bytes the device sent while nobody listened belong to no exchange of ours.
        (void)::tcflush(fd, TCIFLUSH);
        DiscardLeftovers(fd);
    } catch (...) {
        (void)::ioctl(fd, TIOCNXCL);
        ::close(fd);
        throw;
    }
    return fd;
}

void ApplyBaud(int fd, int baud) {
    UpdateLineSettings(fd, baud, [](termios&) {});
}

void CloseTty(int fd) {
    // What the device sent and nobody read goes. Output is flushed only when
    // the driver still holds some after the bounded drain (a line that does not
    // take its bytes would otherwise hold close() for half a minute): a pty
    // tells no queue, and its flush would throw away what the other side had
    // not read yet, cutting the last frame short.
    (void)::tcflush(fd, OutputQueued(fd) > 0 ? TCIOFLUSH : TCIFLUSH);
    // Exclusivity stays on the tty while any descriptor is open; drop it so that
    // the next open by us or another program is not refused.
    (void)::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

int OutputQueued(int fd) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
        return 0;
    }
    return queued;
}

} // namespace krt::serial
