#include "serial/PortSession.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

// Workers of an open port. Linux reports no driver events besides readiness of
// the descriptor (modem-line waits with TIOCMIWAIT cannot be woken by our eventfd
// and pseudo-terminals lack them), and the tool uses no status events, so the
// reader's poll() also plays the line-status watcher: it sees received data and
// hang-ups. The reader puts each chunk straight into the receive ring under the
// ring's lock; a queue in between would only add a copy. No worker wakes on a
// period: the reader and writer sleep in poll() with an eventfd that is made
// readable to stop them, the others on condition variables without time-outs.

namespace krt::serial::detail {
namespace {

constexpr std::size_t ChunkSize = 256;
constexpr auto HandlerWait = std::chrono::milliseconds(3000);

} // namespace

// Puts the line data of what the server sent into the ring and answers the
// server's option requests; false when the reader must end.
static bool TakeTelnet(Session& s, const std::uint8_t* raw, std::size_t count) {
    Bytes data;
    Bytes reply;
    {
        // The data goes into the ring before a purge's answer is seen, so that
        // the purge drops all of what came before it.
        std::lock_guard lock(s.telnetMutex);
        s.telnet->Receive(raw, count, data, reply);
        if (!data.empty()) {
            std::lock_guard in(s.inMutex);
            s.in.write(data.data(), data.size());
            s.received += data.size();
            s.inCv.notify_all();
        }
    }
    s.telnetCv.notify_all();
    if (reply.empty())
        return true;
    try {
        return s.Send(reply);
    } catch (const SerialError& e) {
        s.RecordDeviceGone(-e.code());
        return false;
    }
}

void RunReader(const std::shared_ptr<Session>& s) {
    std::uint8_t chunk[ChunkSize];
    for (;;) {
        {
            // A full ring stops reading; the driver holds further bytes meanwhile.
            std::unique_lock lock(s->inMutex);
            s->inCv.wait(lock, [&] { return s->stop || !s->in.full(); });
            if (s->stop) {
                return;
            }
        }
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            s->RecordError(SerialError(-errno, std::strerror(errno)));
            return;
        }
        if (fds[1].revents != 0 || s->stop) {
            return;
        }
        const short ready = fds[0].revents;
        if (ready & POLLNVAL) {
            s->RecordDeviceGone(EBADF);
            return;
        }
        // Drain what the driver holds before looking at a hang-up beside it.
        for (;;) {
            std::size_t room;
            {
                std::lock_guard lock(s->inMutex);
                room = s->in.room();
            }
            if (room == 0) {
                break;
            }
            const ssize_t n = ::read(s->fd, chunk, std::min(room, ChunkSize));
            if (n > 0 && s->network)
                AcknowledgeAtOnce(s->fd);
            if (n > 0 && s->telnet) {
                // Decoded data is never longer than what came in, so it fits the room.
                if (!TakeTelnet(*s, chunk, static_cast<std::size_t>(n)))
                    return;
                continue;
            }
            if (n > 0) {
                std::lock_guard lock(s->inMutex);
                s->in.write(chunk, static_cast<std::size_t>(n));
                s->received += static_cast<std::uint64_t>(n);
                s->inCv.notify_all();
                continue;
            }
            if (n == 0) { // end of file on a tty, or the server closed the connection
                s->RecordDeviceGone(EIO);
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                if (ready & (POLLHUP | POLLERR)) {
                    s->RecordDeviceGone(EIO);
                    return;
                }
                break;
            }
            s->RecordDeviceGone(errno);
            return;
        }
    }
}

void RunWriter(const std::shared_ptr<Session>& s) {
    std::uint8_t chunk[ChunkSize];
    for (;;) {
        std::size_t n;
        {
            std::unique_lock lock(s->outMutex);
            s->outCv.wait(lock, [&] { return s->stop || !s->out.empty(); });
            if (s->stop) {
                return;
            }
            // Bytes leave the ring only once written, so an empty ring means
            // everything has reached the driver (a bit-rate change relies on it).
            n = s->out.peek(chunk, sizeof chunk);
        }
        if (s->network) {
            Bytes wire;
            if (s->telnet)
                TelnetClient::Escape(chunk, n, wire);
            else
                wire.assign(chunk, chunk + n);
            try {
                if (!s->Send(wire))
                    return;
            } catch (const SerialError& e) {
                s->RecordDeviceGone(-e.code());
                return;
            }
            s->lastSent = std::chrono::steady_clock::now().time_since_epoch().count();
            std::lock_guard lock(s->outMutex);
            s->out.drop(n);
            continue;
        }
        const ssize_t written = ::write(s->fd, chunk, n);
        if (written > 0) {
            std::lock_guard lock(s->outMutex);
            s->out.drop(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{s->fd, POLLOUT, 0}, {s->stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                s->RecordError(SerialError(-errno, std::strerror(errno)));
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLOUT) == 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                s->RecordDeviceGone(EIO);
                return;
            }
            continue;
        }
        s->RecordDeviceGone(written < 0 ? errno : EIO);
        return;
    }
}

// Runs on the user-interface thread (or the dispatcher's, without a poster).
static void RaiseNotice(Session& s, Notice notice, std::uint16_t count) {
    if (s.closing) {
        return; // posted before a close, run after it
    }
    SerialPort& port = *s.port;
    if (notice == Notice::Data) {
        {
            // A notification that ran late (after the 3000 ms wait) must not
            // announce bytes that an earlier handler has already taken.
            std::lock_guard lock(s.inMutex);
            count = static_cast<std::uint16_t>(std::min<std::size_t>(count, s.in.size()));
        }
        if (count > 0 && port.OnTriggerAvail) {
            port.OnTriggerAvail(port, count);
        }
        return;
    }
    if (auto error = s.Error(); error && port.OnDeviceError) {
        port.OnDeviceError(port, *error);
    }
}

// Hands one notification to the handler and waits for it to return, at most
// HandlerWait, or until the port is closed (which may happen in that handler).
static void Deliver(const std::shared_ptr<Session>& s, Notice notice, std::uint16_t count) {
    if (!s->poster) {
        Gate& gate = *s->gate;
        {
            std::unique_lock lock(gate.mutex);
            gate.cv.wait(lock, [&] { return !gate.busy || s->stop; });
            if (s->stop) {
                return;
            }
            gate.busy = true;
        }
        try {
            RaiseNotice(*s, notice, count);
        } catch (...) {
            // Nobody up this thread could report it; the handler owns its errors.
        }
        {
            std::lock_guard lock(gate.mutex);
            gate.busy = false;
        }
        gate.cv.notify_all();
        return;
    }

    std::uint64_t seq;
    {
        std::lock_guard lock(s->noticeMutex);
        seq = ++s->posted;
    }
    std::weak_ptr<Session> weak = s;
    auto task = [weak, seq, notice, count] {
        auto session = weak.lock();
        if (!session) {
            return;
        }
        struct Finish {
            Session& s;
            std::uint64_t seq;
            ~Finish() {
                {
                    std::lock_guard lock(s.noticeMutex);
                    s.finished = std::max(s.finished, seq);
                }
                s.noticeCv.notify_all();
            }
        } finish{*session, seq};
        RaiseNotice(*session, notice, count); // exceptions go to the poster's loop
    };
    try {
        s->poster(std::move(task));
    } catch (...) {
        return; // the user-interface thread takes no more tasks
    }
    std::unique_lock lock(s->noticeMutex);
    s->noticeCv.wait_for(lock, HandlerWait, [&] { return s->finished >= seq || s->stop; });
}

void RunDispatcher(const std::shared_ptr<Session>& s) {
    for (;;) {
        std::unique_lock lock(s->inMutex);
        const auto dataDue = [&] { return s->received != s->receivedAtNotice && !s->in.empty(); };
        s->inCv.wait(lock, [&] { return s->stop || dataDue() || s->errorPending; });
        if (s->stop) {
            return;
        }
        if (dataDue()) {
            s->receivedAtNotice = s->received;
            const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(s->in.size(), 0xFFFF));
            lock.unlock();
            Deliver(s, Notice::Data, count);
            continue;
        }
        s->errorPending = false;
        lock.unlock();
        Deliver(s, Notice::DeviceError, 0);
    }
}

} // namespace krt::serial::detail
