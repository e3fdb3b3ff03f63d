#include "serial/NetworkPort.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace krt::serial {
namespace {

// getaddrinfo cannot be bounded in time; it runs on a thread of its own that
// the caller stops waiting for.
struct LookUp {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    addrinfo* result = nullptr;
    // Freed by whichever side drops the last reference, so an abandoned look-up still releases its
    // result when the thread ends.
    ~LookUp() {
        if (result)
            ::freeaddrinfo(result);
    }
};

std::shared_ptr<LookUp> StartLookUp(const NetworkAddress& address) {
    auto look = std::make_shared<LookUp>();
    // host and port are copied and the struct is shared, so the thread touches nothing belonging
    // to the caller after the caller stops waiting.
    std::thread([look, host = address.host, port = address.port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
        std::lock_guard lock(look->mutex);
        look->status = status;
        look->result = result;
        look->done = true;
        look->cv.notify_all();
    }).detach();
    return look;
}

// A deadline that has passed gives 0, which makes poll return at once.
int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

} // namespace

std::string PortLabel(int comNumber, const NetworkAddress& address) {
    return "Port COM" + std::to_string(comNumber) + " (" + address.text + ")";
}

std::optional<NetworkAddress> ParseNetworkAddress(std::string_view text) {
    NetworkAddress address;
    address.text = std::string(text);
    std::string_view rest;
    if (text.substr(0, 10) == "rfc2217://") {
        rest = text.substr(10);
    } else if (text.substr(0, 6) == "tcp://") {
        address.rfc2217 = false;
        rest = text.substr(6);
    } else {
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::size_t colon;
    // "[::1]:7000" gives host ::1 and port 7000; "[::1]" and "[::1]7000" are refused.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        address.host = std::string(rest.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        // A colon anywhere before the last one is refused, so an IPv6 host needs brackets.
        if (colon == std::string_view::npos || rest.substr(0, colon).find(':') != std::string_view::npos)
            return std::nullopt;
        address.host = std::string(rest.substr(0, colon));
    }
    address.port = std::string(rest.substr(colon + 1));
    // At most five digits keeps number well within long before the range test; "0" and "70000"
    // fail that test.
    if (address.host.empty() || address.port.empty() || address.port.size() > 5)
        return std::nullopt;
    long number = 0;
    for (const char c : address.port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535)
        return std::nullopt;
    for (const char c : address.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@')
            return std::nullopt;
    }
    return address;
}

// The path itself may be the address; otherwise a symlink's target text is parsed, cut at 511
// bytes. Regular files and missing paths give nothing.
std::optional<NetworkAddress> NetworkTargetOf(const std::string& path) {
    if (auto direct = ParseNetworkAddress(path))
        return direct;
    char target[512];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::nullopt;
    return ParseNetworkAddress(std::string_view(target, static_cast<std::size_t>(n)));
}

// One deadline covers the look-up and every connection attempt, so a slow look-up leaves less time
// to connect. The caller owns the returned descriptor.
int ConnectNetwork(const NetworkAddress& address, int comNumber, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string label = PortLabel(comNumber, address);
    auto look = StartLookUp(address);
    {
        std::unique_lock lock(look->mutex);
        // On timeout the caller throws while the look-up thread carries on; its result is freed
        // along with the shared struct.
        if (!look->cv.wait_until(lock, deadline, [&] { return look->done; }))
            throw SerialError(ErrPortNotFound, label + ": no answer when looking up " + address.host);
        if (look->status != 0)
            throw SerialError(ErrPortNotFound,
                              label + ": cannot find the host " + address.host + " (" + ::gai_strerror(look->status) + ")");
    }
    // Starting with ETIMEDOUT makes an empty address list report no answer within the timeout.
    int lastErr = ETIMEDOUT;
    for (const addrinfo* ai = look->result; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // Writability marks the end of a pending connect, and SO_ERROR gives its outcome;
                // a poll that times out or fails leaves ETIMEDOUT.
                pollfd p{fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, Remaining(deadline));
                err = ETIMEDOUT;
                if (ready > 0) {
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                        err = errno;
                }
            }
        }
        if (err == 0) {
            const int one = 1;
            // Frames are a few bytes each; no waiting to fill a segment.
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        lastErr = err;
        if (Remaining(deadline) == 0)
            break;
    }
    // Only the last attempt's error is reported. A timeout prints whole seconds, so 2500 ms shows
    // as 2 s.
    if (lastErr == ECONNREFUSED)
        throw SerialError(ErrPortNotFound, label + ": the connection was refused; is the server running?");
    if (lastErr == ETIMEDOUT)
        throw SerialError(ErrPortNotFound, label + ": no answer from " + address.host + " within " +
                                               std::to_string(timeout.count() / 1000) + " s");
    throw SerialError(-lastErr, label + ": cannot connect (" + std::strerror(lastErr) + ")");
}

// What a server that hung up during the set-up said, as one error.
SerialError ClosedByServer(const std::string& label, const Bytes& said) {
    // The server's text becomes one line: trailing CR/LF is dropped, other unprintable bytes are
    // shown as ?, and at most 80 characters are quoted.
    std::string text(said.begin(), said.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~')
            c = '?';
    // ser2net tells a second client why before it hangs up.
    if (text.find("in use") != std::string::npos)
        return SerialError(ErrPortInUse, label + ": the port is in use by another client of the server");
    return SerialError(-EIO, label + ": the server closed the connection" +
                                 (text.empty() ? std::string() : " (\"" + text.substr(0, 80) + "\")"));
}

// Loops until the telnet client counts a confirmation. The greeting goes out once: as soon as
// COM-PORT is agreed, or otherwise after 250 ms. Data bytes that arrive meanwhile collect in
// early. roundTrip gets the time from the greeting to the end of the loop, and stays untouched if
// the loop ended before any greeting.
void StartComPort(int fd, const NetworkAddress& address, int comNumber, int baud, TelnetClient& telnet,
                  Bytes& early, std::chrono::milliseconds timeout, std::chrono::milliseconds* roundTrip) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    // A server may speak first (ser2net does: its options, or why it hangs up);
    // what it says is taken before the client's own requests go out.
    const auto greetAt = std::min(start + std::chrono::milliseconds(250), deadline);
    const std::string label = PortLabel(comNumber, address);
    const int never = -1; // no stop descriptor while opening
    std::uint8_t chunk[256];
    // A server that hangs up says why first (ser2net: the port is in use); a
    // send that fails on the closed connection may come before that text was
    // read, so what is still waiting is taken before the error is made.
    const auto takeLastWords = [&] {
        // Reads for up to 200 ms more, never past the deadline, so the server's parting text lands
        // in early; telnet replies are dropped.
        const auto until = std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), deadline);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, Remaining(until)) <= 0)
                return;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            Bytes ignored;
            telnet.Receive(chunk, static_cast<std::size_t>(n), early, ignored);
        }
    };
    // A failed send becomes the server's stated reason where it gave one.
    const auto send = [&](const Bytes& bytes) {
        try {
            (void)SendAll(fd, bytes, never);
        } catch (const SerialError&) {
            takeLastWords();
            throw ClosedByServer(label, early);
        }
    };
    bool greeted = false;
    std::chrono::steady_clock::time_point greetedAt{};
    const auto greet = [&] {
        send(telnet.Greeting(baud));
        greeted = true;
        greetedAt = std::chrono::steady_clock::now();
    };
    // A refusal is checked on every pass, so it ends the set-up with its own message before any
    // timeout.
    while (telnet.Confirmations() == 0) {
        if (telnet.ComPortRefused())
            throw SerialError(ErrPortNotFound, label + ": the server refused the COM-PORT option (RFC 2217); "
                                                       "serve the port as telnet(rfc2217) or use tcp://");
        if (!greeted && std::chrono::steady_clock::now() >= greetAt)
            greet();
        pollfd p{fd, POLLIN, 0};
        const int wait = Remaining(greeted ? deadline : greetAt);
        // Before the greeting, poll waits only until greetAt, and silence loops back to greet.
        // After the greeting, silence until the deadline means the server did not set the line up.
        if (::poll(&p, 1, wait) == 0) {
            if (!greeted)
                continue;
            throw SerialError(ErrPortNotFound, label + ": the server did not set the line up; is it a telnet "
                                                       "server with RFC 2217 (ser2net: telnet(rfc2217))?");
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // EAGAIN after a wake-up on the non-blocking socket is retried.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            throw ClosedByServer(label, early);
        // TCP_QUICKACK does not stay set on Linux, so it is set again after each read to
        // acknowledge the negotiation without delay.
        AcknowledgeAtOnce(fd);
        Bytes reply;
        telnet.Receive(chunk, static_cast<std::size_t>(n), early, reply);
        if (!reply.empty())
            send(reply);
        if (!greeted && telnet.ComPortAgreed())
            greet();
    }
    if (roundTrip && greeted)
        *roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - greetedAt);
}

// Returns true when all bytes were sent, and false when stopFd became readable first, leaving part
// of the buffer unsent. With a negative stopFd only fd is polled, with no time limit. A send that
// returns 0 counts as a lost connection.
bool SendAll(int fd, const Bytes& bytes, int stopFd) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
                throw SerialError(-errno, std::strerror(errno));
            if (stopFd >= 0 && fds[1].revents != 0)
                return false;
            // A hang-up without writability would wake poll again at once, forever, so it ends the
            // send.
            if ((fds[0].revents & POLLOUT) == 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
                throw SerialError(-EPIPE, "the connection was lost");
            continue;
        }
        throw SerialError(n < 0 ? -errno : -EPIPE, n < 0 ? std::strerror(errno) : "the connection was lost");
    }
    return true;
}

void AcknowledgeAtOnce(int fd) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// shutdown ends the connection itself, even where another descriptor shares the socket; close only
// releases this one.
void CloseNetwork(int fd) {
    if (fd < 0)
        return;
    (void)::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace krt::serial
