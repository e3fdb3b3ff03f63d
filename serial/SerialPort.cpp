#include "serial/SerialPort.h"

#include "serial/ByteRing.h"
#include "serial/NetworkPort.h"
#include "serial/PortNames.h"
#include "serial/Tty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// Workers of an open port. Linux reports no driver events besides readiness of
// the descriptor (modem-line waits with TIOCMIWAIT cannot be woken by our eventfd
// and pseudo-terminals lack them), and the tool uses no status events, so the
// reader's poll() also plays the line-status watcher: it sees received data and
// hang-ups. The reader puts each chunk straight into the receive ring under the
// ring's lock; a queue in between would only add a copy. No worker wakes on a
// period: the reader and writer sleep in poll() with an eventfd that is made
// readable to stop them, the others on condition variables without time-outs.

namespace krt::serial {
namespace {

constexpr std::size_t ReceiveRingSize = 8192;
constexpr std::size_t ChunkSize = 256;
constexpr auto HandlerWait = std::chrono::milliseconds(3000);
constexpr auto DrainPoll = std::chrono::milliseconds(2);
constexpr int DrainPolls = 5000;
constexpr int CloseDrainPolls = 250;
constexpr auto ServerTurn = std::chrono::milliseconds(50);
constexpr auto PurgeWait = std::chrono::milliseconds(1000);
constexpr auto ConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto LineSetupTimeout = std::chrono::milliseconds(3000);

// Only one handler at a time, also across a close and reopen made from inside a
// handler that runs on the dispatcher thread (no poster).
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool busy = false;
};

enum class Notice { Data, DeviceError };

// Everything of one open port. Workers and posted notifications share it, so a
// notification that runs after a close finds it marked closing, never freed.
struct Session {
    SerialPort* port = nullptr;
    int comNumber = 0;
    int fd = -1;
    int stopFd = -1; // eventfd, readable once the workers are to stop
    SerialPort::Poster poster;
    std::shared_ptr<Gate> gate;

    // A network port: fd is a socket. Over rfc2217:// the telnet layer sits
    // between the socket and the rings; the reader feeds it, and it is also
    // read by SetBaud, which waits for the server's confirmation.
    std::optional<NetworkAddress> network;
    std::unique_ptr<TelnetClient> telnet;
    std::mutex telnetMutex;
    std::condition_variable telnetCv;
    std::mutex sendMutex; // one writer of the socket at a time: data, option replies, rate changes
    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false};
    // When the writer last handed data to the socket (steady clock).
    std::atomic<std::chrono::steady_clock::rep> lastSent{0};

    // Receive ring; reader, dispatcher and ReadByte.
    std::mutex inMutex;
    std::condition_variable inCv;
    ByteRing in{ReceiveRingSize};
    std::uint64_t received = 0;         // bytes ever put into the ring
    std::uint64_t receivedAtNotice = 0; // ... at the last notification
    bool errorPending = false;

    // Output ring; WriteByte and writer.
    std::mutex outMutex;
    std::condition_variable outCv;
    ByteRing out;

    // Hand-over of notifications to the user-interface thread.
    std::mutex noticeMutex;
    std::condition_variable noticeCv;
    std::uint64_t posted = 0;
    std::uint64_t finished = 0;

    mutable std::mutex errorMutex;
    std::optional<SerialError> error;

    explicit Session(std::size_t outSize) : out(outSize) {}
    ~Session() {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }

    std::optional<SerialError> Error() const {
        std::lock_guard lock(errorMutex);
        return error;
    }

    // The first error is the one reported; it is reported once.
    void RecordError(const SerialError& e) {
        {
            std::lock_guard lock(errorMutex);
            if (error) {
                return;
            }
            error = e;
        }
        {
            std::lock_guard lock(inMutex);
            errorPending = true;
            inCv.notify_all();
        }
        { std::lock_guard lock(telnetMutex); }
        telnetCv.notify_all();
    }

    void RecordDeviceGone(int err) {
        if (network) {
            RecordError(SerialError(-err, PortLabel(comNumber, *network) + ": the connection was lost (" +
                                              std::strerror(err) + ")"));
            return;
        }
        RecordError(SerialError(-err, "Port COM" + std::to_string(comNumber) +
                                          ": the device was disconnected (" +
                                          std::strerror(err) + ")"));
    }

    // Sends to the socket; false when the port is being stopped.
    bool Send(const Bytes& bytes) {
        std::lock_guard lock(sendMutex);
        return SendAll(fd, bytes, stopFd);
    }

    void RequestStop() {
        stop = true;
        const std::uint64_t one = 1;
        (void)!::write(stopFd, &one, sizeof one);
        // Taking each lock before notifying closes the gap between a waiter's
        // predicate check and its sleep.
        { std::lock_guard lock(inMutex); }
        inCv.notify_all();
        { std::lock_guard lock(outMutex); }
        outCv.notify_all();
        { std::lock_guard lock(noticeMutex); }
        noticeCv.notify_all();
        { std::lock_guard lock(gate->mutex); }
        gate->cv.notify_all();
        { std::lock_guard lock(telnetMutex); }
        telnetCv.notify_all();
    }
};

// Puts the line data of what the server sent into the ring and answers the
// server's option requests; false when the reader must end.
bool TakeTelnet(Session& s, const std::uint8_t* raw, std::size_t count) {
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
void RaiseNotice(Session& s, Notice notice, std::uint16_t count) {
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
void Deliver(const std::shared_ptr<Session>& s, Notice notice, std::uint16_t count) {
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

} // namespace

struct SerialPort::Impl {
    struct Retired {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    explicit Impl(SerialPort& self) : self(self) {}

    SerialPort& self;
    mutable std::mutex stateMutex; // the fields below up to session
    int comNumber = 0;
    int baud = 19200;
    PortState state = PortState::Closed;
    std::shared_ptr<Session> session;
    std::optional<SerialError> lastError;

    std::mutex settingsMutex; // line settings of the open port
    Poster poster;
    PortChooser chooser;
    Waiter waiter;
    bool opening = false;       // a network open is under way (stateMutex)
    bool openCancelled = false; // ... and a close came meanwhile
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    std::thread reader, dispatcher, writer;
    std::shared_ptr<std::atomic<bool>> dispatcherDone;
    // Dispatchers that closed their own port from inside a handler (no poster):
    // they cannot join themselves and finish once that handler returns.
    std::vector<Retired> retired;

    std::pair<std::shared_ptr<Session>, PortState> Current() const {
        std::lock_guard lock(stateMutex);
        return {session, state};
    }

    void OpenPort();
    void ClosePort();
    int ConnectWaiting(const NetworkAddress& address, int number, int rate, std::unique_ptr<TelnetClient>& telnet,
                       Bytes& early);
    void JoinRetired(bool all);
    std::shared_ptr<Session> SessionForIo();
};

void SerialPort::Impl::OpenPort() {
    int number;
    int rate;
    {
        std::lock_guard lock(stateMutex);
        if (opening) {
            throw SerialError(ErrNoPortAvailable, "The port is still being opened");
        }
        if (state != PortState::Closed) {
            return;
        }
        number = comNumber;
        rate = baud;
    }
    if (number == 0) {
        std::optional<int> chosen;
        if (self.PromptForPort && chooser) {
            chosen = chooser();
        }
        if (!chosen || *chosen <= 0) {
            throw SerialError(ErrNoPortChosen, "No port was chosen");
        }
        number = *chosen;
        std::lock_guard lock(stateMutex);
        comNumber = number;
    }

    const std::string path = DevicePath(number);
    std::optional<NetworkAddress> network = NetworkTargetOf(path);
    std::unique_ptr<TelnetClient> telnet;
    Bytes early;
    int fd = -1;
    if (network) {
        fd = ConnectWaiting(*network, number, rate, telnet, early);
    } else {
        fd = OpenTty(path, number, rate);
    }
    const auto closeLine = [&network](int f) { network ? CloseNetwork(f) : CloseTty(f); };
    auto s = std::make_shared<Session>(static_cast<std::size_t>(std::max(self.OutSize, 1)));
    s->port = &self;
    s->comNumber = number;
    s->fd = fd;
    s->network = network;
    s->telnet = std::move(telnet);
    if (!early.empty()) {
        s->in.write(early.data(), std::min(early.size(), s->in.room()));
        s->received = s->in.size();
    }
    s->poster = poster;
    s->gate = gate;
    s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->stopFd < 0) {
        const int err = errno;
        closeLine(fd);
        throw SerialError(-err, std::strerror(err));
    }
    // InSize has no counterpart: Linux sizes its tty queues itself.
    {
        std::lock_guard lock(stateMutex);
        session = s;
        state = PortState::Open;
        lastError.reset();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        reader = std::thread([s] { RunReader(s); });
        dispatcher = std::thread([s, done] {
            RunDispatcher(s);
            *done = true;
        });
        writer = std::thread([s] { RunWriter(s); });
    } catch (const std::system_error& e) {
        s->RequestStop();
        for (std::thread* t : {&reader, &dispatcher, &writer}) {
            if (t->joinable()) {
                t->join();
            }
        }
        closeLine(fd);
        std::lock_guard lock(stateMutex);
        session.reset();
        state = PortState::Closed;
        throw SerialError(-e.code().value(), e.what());
    }
    dispatcherDone = done;
    if (self.OnPortOpen) {
        self.OnPortOpen(self);
    }
}

namespace {

// Waits until the bytes handed over have left the writer and the driver's
// queue, at most `polls` polls; true when there was anything to wait for. The
// driver's queue gives no event when it runs empty, hence the bounded poll.
bool DrainOutput(Session& s, int polls) {
    bool waited = false;
    for (int i = 0; i < polls && !s.Error(); ++i) {
        bool empty;
        {
            std::lock_guard lock(s.outMutex);
            empty = s.out.empty();
        }
        if (empty && OutputQueued(s.fd) == 0) {
            break;
        }
        waited = true;
        std::this_thread::sleep_for(DrainPoll);
    }
    return waited;
}

} // namespace

namespace {

// A rate change over the network: the server applies it in order with the data
// before it, and says when it has. A raw stream has no way to ask for one.
void SetNetworkBaud(Session& s, int oldBaud, int baud) {
    const std::string label = PortLabel(s.comNumber, *s.network);
    if (!s.telnet)
        throw SerialError(-EOPNOTSUPP, label + " is a raw stream and cannot change the line rate to " +
                                           std::to_string(baud) + " baud; use an rfc2217:// address");
    // The queue empties once the server has the bytes; it writes them to its
    // line after that. A rate change sent right after a frame can overtake it
    // there, and the frame's tail leaves at the new rate: the frame gets its
    // line time and the server's turn first.
    (void)DrainOutput(s, DrainPolls);
    const std::chrono::steady_clock::time_point sent{std::chrono::steady_clock::duration{s.lastSent.load()}};
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(SettleMilliseconds(oldBaud)) + ServerTurn);
    std::uint64_t before;
    {
        std::lock_guard lock(s.telnetMutex);
        before = s.telnet->Confirmations();
    }
    try {
        if (!s.Send(TelnetClient::SetBaud(baud)))
            return;
    } catch (const SerialError& e) {
        s.RecordDeviceGone(-e.code()); // reported once, by the device-error event
        return;
    }
    std::unique_lock lock(s.telnetMutex);
    const bool confirmed = s.telnetCv.wait_for(lock, LineSetupTimeout, [&] {
        return s.telnet->Confirmations() > before || s.stop || s.Error().has_value();
    });
    if (!confirmed)
        throw SerialError(-ETIMEDOUT, label + ": the server did not confirm the rate of " + std::to_string(baud) +
                                          " baud");
}

// The server drops what it holds from the line and says so; everything that
// reached this side before its answer is older than the purge and goes too.
// A server that does not answer (it need not) leaves the bytes that were on
// their way at the time: they are dropped after the wait all the same.
void PurgeNetwork(Session& s) {
    std::uint64_t before;
    {
        std::lock_guard lock(s.telnetMutex);
        before = s.telnet->PurgesConfirmed();
    }
    try {
        if (!s.Send(TelnetClient::PurgeReceived()))
            return;
    } catch (const SerialError& e) {
        s.RecordDeviceGone(-e.code()); // reported once, by the device-error event
        return;
    }
    std::unique_lock lock(s.telnetMutex);
    (void)s.telnetCv.wait_for(lock, PurgeWait, [&] {
        return s.telnet->PurgesConfirmed() > before || s.stop || s.Error().has_value();
    });
    std::lock_guard in(s.inMutex);
    s.in.clear();
    s.receivedAtNotice = s.received;
    s.inCv.notify_all(); // the reader may wait for room
}

} // namespace

// Look-up, connect and line set-up run on a thread of their own; this thread
// waits, calling the waiter (the window paints meanwhile).
int SerialPort::Impl::ConnectWaiting(const NetworkAddress& address, int number, int rate,
                                     std::unique_ptr<TelnetClient>& telnet, Bytes& early) {
    struct Result {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        int fd = -1;
        std::unique_ptr<TelnetClient> telnet;
        Bytes early;
        std::optional<SerialError> error;
    };
    auto result = std::make_shared<Result>();
    std::thread worker([result, address, number, rate] {
        int fd = -1;
        std::unique_ptr<TelnetClient> client;
        Bytes said;
        std::optional<SerialError> error;
        try {
            fd = ConnectNetwork(address, number, ConnectTimeout);
            if (address.rfc2217) {
                client = std::make_unique<TelnetClient>();
                StartComPort(fd, address, number, rate, *client, said, LineSetupTimeout);
            }
        } catch (const SerialError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = SerialError(-EIO, e.what());
        }
        if (error && fd >= 0) {
            CloseNetwork(fd);
            fd = -1;
        }
        std::lock_guard lock(result->mutex);
        result->fd = fd;
        result->telnet = std::move(client);
        result->early = std::move(said);
        result->error = error;
        result->done = true;
        result->cv.notify_all();
    });
    {
        std::lock_guard lock(stateMutex);
        opening = true;
        openCancelled = false;
    }
    const auto finished = [&] {
        std::unique_lock lock(result->mutex);
        return result->cv.wait_for(lock, std::chrono::milliseconds(waiter ? 15 : 1000), [&] { return result->done; });
    };
    try {
        while (!finished()) {
            if (waiter) {
                waiter();
            }
        }
    } catch (...) {
        // The waiter let something escape: the open is given up, its thread still ends.
        worker.join();
        CloseNetwork(result->fd);
        std::lock_guard lock(stateMutex);
        opening = false;
        throw;
    }
    worker.join();
    bool cancelled;
    {
        std::lock_guard lock(stateMutex);
        opening = false;
        cancelled = openCancelled;
    }
    if (result->error) {
        throw *result->error;
    }
    if (cancelled) {
        CloseNetwork(result->fd);
        throw SerialError(ErrNoPortAvailable, "Port COM" + std::to_string(number) +
                                                  " was closed while it was being opened");
    }
    telnet = std::move(result->telnet);
    early = std::move(result->early);
    return result->fd;
}

void SerialPort::Impl::ClosePort() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(stateMutex);
        if (opening) {
            openCancelled = true;
            return;
        }
        if (state != PortState::Open || !session) {
            return;
        }
        state = PortState::Closing;
        s = session;
    }
    // A frame handed over just before the close leaves whole: closing flushes
    // the driver's queue, and a frame cut short would garble the next one.
    // Bounded, so a line that never takes its bytes cannot hold the close.
    if (DrainOutput(*s, CloseDrainPolls)) {
        // The queue counts a character as gone while its last bits are still on the wire.
        int rate;
        {
            std::lock_guard lock(stateMutex);
            rate = baud;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(SettleMilliseconds(rate)));
    }
    s->closing = true;
    s->RequestStop();
    reader.join();
    writer.join();
    if (dispatcher.get_id() == std::this_thread::get_id()) {
        retired.push_back({std::move(dispatcher), dispatcherDone});
    } else {
        dispatcher.join();
    }
    {
        std::lock_guard lock(s->outMutex);
        s->out.clear();
    }
    {
        std::lock_guard lock(s->inMutex);
        s->in.clear();
    }
    if (s->network)
        CloseNetwork(s->fd);
    else
        CloseTty(s->fd);
    s->fd = -1;
    {
        std::lock_guard lock(stateMutex);
        lastError = s->Error();
        session.reset();
        state = PortState::Closed;
    }
    JoinRetired(false);
}

void SerialPort::Impl::JoinRetired(bool all) {
    const auto self = std::this_thread::get_id();
    for (auto it = retired.begin(); it != retired.end();) {
        if (it->thread.get_id() == self) {
            if (all) {
                it->thread.detach(); // the port is destroyed from its own handler
                it = retired.erase(it);
            } else {
                ++it;
            }
        } else if (all || *it->done) {
            it->thread.join();
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
}

// The session that a read or write acts on; nullptr while closing.
std::shared_ptr<Session> SerialPort::Impl::SessionForIo() {
    auto [s, st] = Current();
    if (st == PortState::Closing) {
        return nullptr;
    }
    if (!s) {
        int number;
        {
            std::lock_guard lock(stateMutex);
            number = comNumber;
        }
        if (!self.AutoOpen || number == 0) {
            throw SerialError(ErrNoPortAvailable, "The port is not open");
        }
        try {
            OpenPort();
        } catch (const SerialError& e) {
            throw SerialError(ErrNoPortAvailable, std::string("The port is not open: ") + e.what());
        }
        std::tie(s, st) = Current();
        if (!s) {
            throw SerialError(ErrNoPortAvailable, "The port is not open");
        }
    }
    return s->closing ? nullptr : s;
}

SerialPort::SerialPort() : impl_(std::make_unique<Impl>(*this)) {}

SerialPort::~SerialPort() {
    try {
        impl_->ClosePort();
    } catch (...) {
        // Closing releases what it holds and reports nothing worth a throw here.
    }
    impl_->JoinRetired(true);
}

bool SerialPort::Open() const { return State() == PortState::Open; }

void SerialPort::SetOpen(bool open) {
    if (open) {
        impl_->OpenPort();
    } else {
        impl_->ClosePort();
    }
}

int SerialPort::ComNumber() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->comNumber;
}

void SerialPort::SetComNumber(int number) {
    bool reopen;
    {
        std::lock_guard lock(impl_->stateMutex);
        if (number == impl_->comNumber) {
            return;
        }
        reopen = impl_->state == PortState::Open;
    }
    if (reopen) {
        impl_->ClosePort();
    }
    {
        std::lock_guard lock(impl_->stateMutex);
        impl_->comNumber = number;
    }
    if (reopen) {
        impl_->OpenPort();
    }
}

int SerialPort::Baud() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->baud;
}

void SerialPort::SetBaud(int baud) {
    std::shared_ptr<Session> s;
    int oldBaud;
    {
        std::lock_guard lock(impl_->stateMutex);
        if (baud == impl_->baud) {
            return;
        }
        if (impl_->state != PortState::Open || !impl_->session) {
            impl_->baud = baud; // used at the next open
            return;
        }
        s = impl_->session;
        oldBaud = impl_->baud;
    }
    if (!BaudSupported(baud)) {
        throw SerialError(-EINVAL, "Unsupported bit rate " + std::to_string(baud));
    }
    std::lock_guard settings(impl_->settingsMutex);
    auto keep = [&] {
        std::lock_guard lock(impl_->stateMutex);
        impl_->baud = baud;
    };
    // A device that is gone has its one report in the device-error event; a
    // rate change then has nothing to apply and nothing more to say.
    if (s->Error()) {
        keep();
        return;
    }
    if (s->network) {
        SetNetworkBaud(*s, oldBaud, baud);
        keep();
        return;
    }
    // A frame written just before the change must leave wholly at the old rate.
    (void)DrainOutput(*s, DrainPolls);
    // The queue counts a character as gone while its last bits are still on the wire.
    std::this_thread::sleep_for(std::chrono::milliseconds(SettleMilliseconds(oldBaud)));
    try {
        ApplyBaud(s->fd, baud);
    } catch (const SerialError& e) {
        if (e.code() != -EIO && e.code() != -ENXIO && e.code() != -ENODEV) {
            throw;
        }
        // Unplugged before the reader noticed: the device-error event tells it, once.
        s->RecordDeviceGone(-e.code());
    }
    keep();
}

void SerialPort::Restart(int baud) {
    auto [s, state] = impl_->Current();
    if (state != PortState::Open || !s || !s->telnet || s->Error()) {
        SetOpen(false);
        SetBaud(baud);
        SetOpen(true);
        return;
    }
    SetBaud(baud);
    std::lock_guard settings(impl_->settingsMutex);
    PurgeNetwork(*s);
}

PortState SerialPort::State() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->state;
}

void SerialPort::WriteByte(std::uint8_t byte) {
    auto s = impl_->SessionForIo();
    if (!s) {
        return;
    }
    if (auto error = s->Error()) {
        throw *error; // the device is gone; the byte would go nowhere
    }
    std::lock_guard lock(s->outMutex);
    if (s->out.full()) {
        throw SerialError(ErrOutputFull, "The output buffer is full");
    }
    const bool wasEmpty = s->out.empty();
    s->out.write(&byte, 1);
    if (wasEmpty) {
        s->outCv.notify_one();
    }
}

std::uint8_t SerialPort::ReadByte() {
    auto s = impl_->SessionForIo();
    if (!s) {
        return 0;
    }
    std::lock_guard lock(s->inMutex);
    if (s->in.empty()) {
        throw SerialError(ErrNothingToRead, "No received byte to read");
    }
    const bool wasFull = s->in.full();
    const std::uint8_t byte = s->in.pop();
    if (wasFull) {
        s->inCv.notify_all(); // the reader waits for room
    }
    return byte;
}

void SerialPort::SetPoster(Poster poster) { impl_->poster = std::move(poster); }

void SerialPort::SetPortChooser(PortChooser chooser) { impl_->chooser = std::move(chooser); }

void SerialPort::SetWaiter(Waiter waiter) { impl_->waiter = std::move(waiter); }

std::optional<SerialError> SerialPort::DeviceError() const {
    auto [s, st] = impl_->Current();
    if (s) {
        return s->Error();
    }
    std::lock_guard lock(impl_->stateMutex);
    return impl_->lastError;
}

} // namespace krt::serial
