/*
 * Provides the boot connection over either a local tty or, when the resolved device path names a
 * network target, a NetworkLine, and each operation checks which of the two is held. Construction
 * never throws. A failure records its text through fail, IsOpen then answers 0, and LastError
 * holds the reason. A hang-up or I/O error goes through lost, which closes the port, so later
 * calls reach notOpen and keep that first reason. Reads and writes wait with poll up to the
 * caller's time-out and answer 0 when nothing moved.
 */
#include "firmware/SerialConnection.h"

#include "firmware/Text.h"
#include "serial/PortNames.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace krt::firmware {

namespace {

constexpr std::array<std::pair<int, speed_t>, 14> kSpeeds{{
    {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
}};

// A linear scan of the table; on false `speed` is left untouched and SetLine refuses the rate.
bool speedFor(int baud, speed_t& speed)
{
    for (const auto& [rate, code] : kSpeeds)
        if (rate == baud) {
            speed = code;
            return true;
        }
    return false;
}

// The same wording as the tool's own serial port, so the user reads one story.
std::string openErrorText(int err, const std::string& port, const std::string& path)
{
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "Port " + port + " does not exist (" + path + ")";
    case EBUSY:
    // The non-blocking flock reports EWOULDBLOCK when another process holds the lock, so it reads
    // as the port being in use.
    case EWOULDBLOCK:
        return "Port " + port + " is in use by another program";
    case EACCES:
    case EPERM:
        return "The user lacks permission to open " + path + "; members of the group dialout may open serial ports";
    default:
        return "Port " + port + ": " + std::strerror(err);
    }
}

// poll treats a negative time-out as waiting forever, so negative values become 0, which returns
// at once.
int clampTimeout(std::int32_t timeoutMs)
{
    return timeoutMs < 0 ? 0 : timeoutMs;
}

}  // namespace

SerialConnection::SerialConnection(std::u16string portName, std::function<void()> pump)
    : RefCounted(boot::kIidBootConnection), portName_(std::move(portName))
{
    const std::string name = toUtf8(portName_.c_str());
    devicePath_ = serial::DevicePathForName(name);
    if (const auto address = serial::NetworkTargetOf(devicePath_)) {
        // The COM number is the first run of digits in the name, so "\\.\COM12" gives 12, and a
        // name without digits gives 0.
        const std::size_t digits = name.find_first_of("0123456789");
        const int number = digits == std::string::npos ? 0 : std::atoi(name.c_str() + digits);
        try {
            // It starts at 9600 to match baud_'s default, so a first SetLine at 9600 sends nothing
            // to the server.
            net_ = std::make_unique<NetworkLine>(*address, number, 9600, std::move(pump));
        } catch (const serial::SerialError& e) {
            fail(e.what());
        }
        // On a failed connect net_ stays empty and no local open is tried, so the port reports not
        // open with the server's reason.
        return;
    }
    // O_NONBLOCK keeps open from waiting on the modem lines; all waiting later is done by poll.
    const int fd = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(openErrorText(errno, name, devicePath_));
        return;
    }
    // flock keeps out programs that honour it; TIOCEXCL every later open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        // fail runs before close so errno still holds the flock or ioctl error.
        fail(openErrorText(errno, name, devicePath_));
        ::close(fd);
        return;
    }
    fd_ = fd;
    // SetLine has already recorded why; Close drops the descriptor so IsOpen answers 0.
    if (SetLine(9600, 0, 8, 0, 0) != boot::kOk) {
        Close();
        return;
    }
    (void)::tcflush(fd_, TCIOFLUSH);
}

SerialConnection::~SerialConnection()
{
    Close();
}

void SerialConnection::Close()
{
    // Both paths are cleared, so Close on either kind of port leaves IsOpen at 0. TIOCNXCL lifts
    // the exclusive mode before the descriptor goes.
    net_.reset();
    if (fd_ < 0)
        return;
    (void)::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

boot::Result SerialConnection::SetLine(std::int32_t baud, std::int32_t parity, std::int32_t dataBits,
                                       std::int32_t stopBits, std::int32_t handshake)
{
    if (fd_ < 0 && !net_)
        return notOpen();
    speed_t speed{};
    // The rate is checked before the line's shape, so a bad rate is the reason reported even when
    // both are wrong.
    if (!speedFor(baud, speed))
        return fail("unsupported bit rate " + std::to_string(baud));
    if (parity < 0 || parity > 2 || dataBits < 5 || dataBits > 8 || (stopBits != 0 && stopBits != 2)
        || handshake < 0 || handshake > 1)
        return fail("unsupported line settings");
    if (net_) {
        // The server's line is 8N1 without flow control, as the set-up made it.
        if (parity != 0 || dataBits != 8 || stopBits != 0 || handshake != 0)
            return fail("a serial server's line is set to 8N1 without handshake only");
        // A new rate costs a round trip to the server, so it is asked for only when it changes.
        if (baud != baud_) {
            if (std::string error = net_->setBaud(baud); !error.empty())
                return fail(error);
        }
        baud_ = baud;
        return boot::kOk;
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0)
        return fail(std::string("tcgetattr: ") + std::strerror(errno));
    ::cfmakeraw(&t);
    // The flags are assigned outright, so nothing the driver had set survives.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // The range check above keeps the index within 0 to 3: 8 data bits give index 3, CS8.
    t.c_cflag = kSizes[dataBits - 5] | CREAD | CLOCAL;
    if (parity != 0)
        t.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    if (handshake == 1)
        t.c_cflag |= CRTSCTS;
    // With VMIN and VTIME at 0, read returns at once with whatever is there.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0)
        return fail(std::string("tcsetattr: ") + std::strerror(errno));
    baud_ = baud;
    return boot::kOk;
}

std::int32_t SerialConnection::Write(const std::uint8_t* data, std::int32_t count, std::int32_t timeoutMs)
{
    if (fd_ < 0 && !net_)
        return notOpen();
    if (count <= 0 || data == nullptr)
        return 0;
    if (net_) {
        std::string error;
        const std::int32_t n = net_->write(data, count, clampTimeout(timeoutMs), error);
        return n < 0 ? lost(error) : n;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, clampTimeout(timeoutMs));
    // An interrupted poll counts as nothing moved, and the port stays open.
    if (ready < 0)
        return errno == EINTR ? 0 : fail(std::string("poll: ") + std::strerror(errno));
    if (ready == 0)
        return 0;
    // Hang-up or error on the descriptor closes the port instead of writing into it.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return lost("the device has gone");
    const ssize_t n = ::write(fd_, data, static_cast<std::size_t>(count));
    if (n < 0) {
        // A full output buffer or a signal answers 0, as a time-out does.
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        return lost(std::string("write: ") + std::strerror(errno));
    }
    return static_cast<std::int32_t>(n);
}

std::int32_t SerialConnection::Read(std::uint8_t* buffer, std::int32_t capacity, std::int32_t timeoutMs)
{
    if (fd_ < 0 && !net_)
        return notOpen();
    if (capacity <= 0 || buffer == nullptr)
        return 0;
    if (net_) {
        std::string error;
        const std::int32_t n = net_->read(buffer, capacity, clampTimeout(timeoutMs), error);
        return n < 0 ? lost(error) : n;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, clampTimeout(timeoutMs));
    if (ready < 0)
        return errno == EINTR ? 0 : fail(std::string("poll: ") + std::strerror(errno));
    if (ready == 0)
        return 0;
    // A read that returns 0 after poll reported readiness, a hang-up or EIO fall through to lost;
    // EAGAIN and EINTR do not.
    const ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(capacity));
    if (n > 0)
        return static_cast<std::int32_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // Readiness with nothing to read, a hang-up or EIO: the device is gone.
    return lost(n == 0 ? std::string("the device has gone") : std::string("read: ") + std::strerror(errno));
}

void SerialConnection::Purge()
{
    // Only input is dropped, both the network line's pending bytes and the tty's input queue;
    // queued output still goes out.
    if (net_)
        net_->purge();
    if (fd_ >= 0)
        (void)::tcflush(fd_, TCIFLUSH);
}

std::int32_t SerialConnection::fail(const std::string& why)
{
    // It answers kFailed, so callers can return it directly, and keeps the text in UTF-16 for
    // LastError.
    lastError_ = toUtf16(why);
    return boot::kFailed;
}

std::int32_t SerialConnection::notOpen()
{
    // After a failed open or a lost device, "not open" would hide why.
    return lastError_.empty() ? fail("the port is not open") : boot::kFailed;
}

std::int32_t SerialConnection::lost(const std::string& why)
{
    // Closing first makes every later call fail at once through notOpen, with this reason kept.
    Close();
    return fail(why);
}

}  // namespace krt::firmware
