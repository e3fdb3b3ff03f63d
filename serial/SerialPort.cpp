/*
 * Opens a numbered port as a local tty or as a network target, closes and reopens it, changes its
 * bit rate, and moves single bytes in and out of its buffers. Impl keeps the number, rate, state
 * and current Session under stateMutex. OpenPort publishes a new Session as Open and then starts
 * reader, dispatcher and writer threads that share it. ClosePort marks the port Closing, drains
 * and stops the workers, closes the descriptor and keeps the session's error in lastError.
 * ReadByte and WriteByte reach the session through SessionForIo, which opens the port on demand
 * when AutoOpen allows it.
 */
#include "serial/SerialPort.h"

#include "serial/NetworkPort.h"
#include "serial/PortNames.h"
#include "serial/PortSession.h"
#include "serial/Tty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// The port object: opening, closing and reopening a line, its settings, and
// the byte interface the protocol uses. The workers and the per-line parts
// live in PortWorkers.cpp, PortSessionTty.cpp and PortSessionNetwork.cpp.

namespace krt::serial {

using detail::Gate;
using detail::LineSetupTimeout;
using detail::Session;

namespace {

constexpr int CloseDrainPolls = 250;
constexpr auto ConnectTimeout = std::chrono::milliseconds(5000);
// With InUseRetry at 50 ms, a server that keeps answering "in use" is tried again at most about 40
// times (2000 / 50) before its error is reported.
constexpr auto InUseWait = std::chrono::milliseconds(2000);
constexpr auto InUseRetry = std::chrono::milliseconds(50);

} // namespace

struct SerialPort::Impl {
    // A dispatcher thread that closed its own port, kept with the flag it sets when RunDispatcher
    // returns, so JoinRetired can tell a finished thread from one still inside a handler.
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
    // Every session this port opens gets this same gate, so the gate outlives each session.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    std::thread reader, dispatcher, writer;
    // The done flag of the running dispatcher; ClosePort moves it into retired together with the
    // thread.
    std::shared_ptr<std::atomic<bool>> dispatcherDone;
    // Dispatchers that closed their own port from inside a handler (no poster):
    // they cannot join themselves and finish once that handler returns.
    std::vector<Retired> retired;

    // Session and state are read under one lock so they agree; the shared_ptr copy keeps the
    // session alive for the caller even if ClosePort resets it right after.
    std::pair<std::shared_ptr<Session>, PortState> Current() const {
        std::lock_guard lock(stateMutex);
        return {session, state};
    }

    void OpenPort();
    void ClosePort();
    int ConnectWaiting(const NetworkAddress& address, int number, int rate, std::unique_ptr<TelnetClient>& telnet,
                       Bytes& early, std::chrono::milliseconds& roundTrip);
    void JoinRetired(bool all);
    std::shared_ptr<Session> SessionForIo();
};

void SerialPort::Impl::OpenPort() {
    int number;
    int rate;
    {
        std::lock_guard lock(stateMutex);
        // A second open while a network open waits (for example from inside the waiter) fails
        // instead of starting a parallel connection; an Open or Closing port returns with no
        // error.
        if (opening) {
            throw SerialError(ErrNoPortAvailable, "The port is still being opened");
        }
        if (state != PortState::Closed) {
            return;
        }
        number = comNumber;
        rate = baud;
    }
    // Number 0 means no port is set. The chooser is asked only when PromptForPort is set, a
    // nullopt or non-positive answer throws ErrNoPortChosen, and a chosen number is stored so
    // later opens reuse it.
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

    // Whether the path names a network target decides how the line is opened here and how it is
    // closed later.
    const std::string path = DevicePath(number);
    std::optional<NetworkAddress> network = NetworkTargetOf(path);
    std::unique_ptr<TelnetClient> telnet;
    Bytes early;
    std::chrono::milliseconds roundTrip{0};
    int fd = -1;
    if (network) {
        fd = ConnectWaiting(*network, number, rate, telnet, early, roundTrip);
    } else {
        fd = OpenTty(path, number, rate);
    }
    // Closes the descriptor by the same kind it was opened with; used on the failure paths before
    // the session owns it.
    const auto closeLine = [&network](int f) { network ? CloseNetwork(f) : CloseTty(f); };
    // The output buffer holds OutSize bytes, clamped to at least one: an OutSize of 0 or -5 gives
    // a 1-byte buffer.
    auto s = std::make_shared<Session>(static_cast<std::size_t>(std::max(self.OutSize, 1)));
    s->port = &self;
    s->comNumber = number;
    s->fd = fd;
    s->network = network;
    s->telnet = std::move(telnet);
    s->roundTrip = roundTrip;
    // Bytes that arrived during the network set-up are seeded into the input buffer so they are
    // not lost; whatever exceeds its free room is dropped.
    if (!early.empty()) {
        s->in.write(early.data(), std::min(early.size(), s->in.room()));
        s->received = s->in.size();
    }
    s->poster = poster;
    s->gate = gate;
    // The workers get a non-blocking, close-on-exec eventfd besides the line; if it cannot be
    // made, the line is closed and the negated errno is thrown.
    s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->stopFd < 0) {
        const int err = errno;
        closeLine(fd);
        throw SerialError(-err, std::strerror(err));
    }
    // InSize has no counterpart: Linux sizes its tty queues itself.
    {
        // The port becomes Open before the threads start, so they and I/O callers find the
        // session; a failed thread start rolls this back to Closed.
        std::lock_guard lock(stateMutex);
        session = s;
        state = PortState::Open;
        lastError.reset();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // Each thread holds its own shared_ptr to the session, so the session lives until all
        // three end, even after ClosePort drops it.
        reader = std::thread([s] { detail::RunReader(s); });
        dispatcher = std::thread([s, done] {
            detail::RunDispatcher(s);
            *done = true;
        });
        writer = std::thread([s] { detail::RunWriter(s); });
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
    // Set only once all three threads are running.
    dispatcherDone = done;
    // OnPortOpen runs on the opening thread, after the workers are already running.
    if (self.OnPortOpen) {
        self.OnPortOpen(self);
    }
}

// Look-up, connect and line set-up run on a thread of their own; this thread
// waits, calling the waiter (the window paints meanwhile).
int SerialPort::Impl::ConnectWaiting(const NetworkAddress& address, int number, int rate,
                                     std::unique_ptr<TelnetClient>& telnet, Bytes& early,
                                     std::chrono::milliseconds& roundTrip) {
    // Shared through a shared_ptr between the waiting thread and the worker, so it stays valid for
    // whichever ends last; the worker fills it under its mutex and sets done.
    struct Result {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        int fd = -1;
        std::unique_ptr<TelnetClient> telnet;
        Bytes early;
        std::chrono::milliseconds roundTrip{0};
        std::optional<SerialError> error;
    };
    auto result = std::make_shared<Result>();
    std::thread worker([result, address, number, rate] {
        int fd = -1;
        std::unique_ptr<TelnetClient> client;
        Bytes said;
        std::chrono::milliseconds measured{0};
        std::optional<SerialError> error;
        // The server may still hold the port for this tool's own connection
        // that just ended: over a slow path it hears of the end a while later.
        const auto giveUp = std::chrono::steady_clock::now() + InUseWait;
        // Only ErrPortInUse is retried, and only until giveUp; success or any other error ends the
        // loop at once. A port held for one second succeeds after about 20 retries.
        for (;;) {
            error.reset();
            try {
                fd = ConnectNetwork(address, number, ConnectTimeout);
                // For an rfc2217 address the COM-PORT set-up runs on the fresh connection,
                // collecting the early bytes and the measured round trip.
                if (address.rfc2217) {
                    client = std::make_unique<TelnetClient>();
                    said.clear();
                    StartComPort(fd, address, number, rate, *client, said, LineSetupTimeout, &measured);
                }
            } catch (const SerialError& e) {
                error = e;
            } catch (const std::exception& e) {
                error = SerialError(-EIO, e.what());
            }
            // A failed attempt closes its own descriptor, so each retry starts afresh and the
            // result carries -1 with the error.
            if (error && fd >= 0) {
                CloseNetwork(fd);
                fd = -1;
            }
            if (!error || error->code() != ErrPortInUse || std::chrono::steady_clock::now() >= giveUp)
                break;
            std::this_thread::sleep_for(InUseRetry);
        }
        std::lock_guard lock(result->mutex);
        result->fd = fd;
        result->telnet = std::move(client);
        result->early = std::move(said);
        result->roundTrip = measured;
        result->error = error;
        result->done = true;
        result->cv.notify_all();
    });
    {
        // While opening is set, ClosePort only records openCancelled; the connection is dropped
        // here once the wait ends.
        std::lock_guard lock(stateMutex);
        opening = true;
        openCancelled = false;
    }
    // With a waiter, the wait runs in 15 ms slices, so the waiter is called about 66 times a
    // second; without one, in 1000 ms slices.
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
        // Joining first makes result->fd final before it is closed, and clearing opening lets a
        // later open proceed.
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
    // The worker's own error is reported before a cancellation, so a failed connect shows its real
    // cause.
    if (result->error) {
        throw *result->error;
    }
    // A close came during the wait: the connection succeeded but is dropped, and the open fails
    // with ErrNoPortAvailable.
    if (cancelled) {
        CloseNetwork(result->fd);
        throw SerialError(ErrNoPortAvailable, "Port COM" + std::to_string(number) +
                                                  " was closed while it was being opened");
    }
    telnet = std::move(result->telnet);
    early = std::move(result->early);
    roundTrip = result->roundTrip;
    return result->fd;
}

void SerialPort::Impl::ClosePort() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(stateMutex);
        // A network open is still waiting: the close only marks it cancelled, and ConnectWaiting
        // gives the open up when its worker ends.
        if (opening) {
            openCancelled = true;
            return;
        }
        if (state != PortState::Open || !session) {
            return;
        }
        // Closing makes SessionForIo return nullptr, so reads return 0 and writes are dropped
        // while the workers stop.
        state = PortState::Closing;
        s = session;
    }
    // A frame handed over just before the close leaves whole: closing flushes
    // the driver's queue, and a frame cut short would garble the next one.
    // Bounded, so a line that never takes its bytes cannot hold the close.
    if (detail::DrainOutput(*s, CloseDrainPolls)) {
        // The queue counts a character as gone while its last bits are still on the wire.
        int rate;
        {
            std::lock_guard lock(stateMutex);
            rate = baud;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(SettleMilliseconds(rate)));
    }
    // Reader and writer are joined first; the dispatcher may be the calling thread (a handler
    // closing its own port), and a thread cannot join itself, so it is parked in retired instead.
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
        // The buffers are cleared only after the workers are joined, so no worker can fill them
        // again.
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
        // lastError outlives the session, so DeviceError can still report what ended the port; the
        // next OpenPort clears it.
        std::lock_guard lock(stateMutex);
        lastError = s->Error();
        session.reset();
        state = PortState::Closed;
    }
    // Retired dispatchers that have finished are joined here, so retired does not keep growing.
    JoinRetired(false);
}

// With all false, only finished threads other than the caller are joined. With all true
// (destructor), every other thread is joined, waiting for its handler, and the calling thread is
// detached because joining itself would throw.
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
    // A Closing port gives nullptr, so I/O turns silent instead of waiting for the close.
    auto [s, st] = Current();
    if (st == PortState::Closing) {
        return nullptr;
    }
    // An auto-open needs a stored number, so I/O never prompts for a port; open failures come back
    // as ErrNoPortAvailable with the cause appended to the message.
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
        // Read again, since OpenPort returns without opening when another thread changed the state
        // first.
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
    // Runs even after a close that threw, so no retired dispatcher stays unjoined or attached.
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

// An equal number does nothing. An Open port is closed, renumbered and opened again, so a failed
// reopen leaves it closed under the new number; any other state only stores the number.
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

// A port that is not Open only stores the rate, unchecked, for the next open; an Open port has the
// rate checked first and applied under settingsMutex, which serialises it with Restart's purge.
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
    // The stored rate changes only after the line took it: if SetTtyBaud or SetNetworkBaud throws,
    // Baud still reports the old value.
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
        detail::SetNetworkBaud(*s, oldBaud, baud);
        keep();
        return;
    }
    detail::SetTtyBaud(*s, oldBaud, baud);
    keep();
}

void SerialPort::Restart(int baud) {
    auto [s, state] = impl_->Current();
    // A local line, a raw network stream, an errored port or a port that is not Open is closed and
    // reopened at the new rate. An open RFC 2217 port keeps its connection and is purged after the
    // rate change instead.
    if (state != PortState::Open || !s || !s->telnet || s->Error()) {
        SetOpen(false);
        SetBaud(baud);
        SetOpen(true);
        return;
    }
    SetBaud(baud);
    std::lock_guard settings(impl_->settingsMutex);
    detail::PurgeNetwork(*s);
}

PortState SerialPort::State() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->state;
}

// A byte written while closing is dropped without an error.
void SerialPort::WriteByte(std::uint8_t byte) {
    auto s = impl_->SessionForIo();
    if (!s) {
        return;
    }
    if (auto error = s->Error()) {
        throw *error; // the device is gone; the byte would go nowhere
    }
    std::lock_guard lock(s->outMutex);
    // A full buffer throws ErrOutputFull instead of blocking the caller.
    if (s->out.full()) {
        throw SerialError(ErrOutputFull, "The output buffer is full");
    }
    const bool wasEmpty = s->out.empty();
    s->out.write(&byte, 1);
    // The writer is woken only when the buffer goes from empty to holding a byte.
    if (wasEmpty) {
        s->outCv.notify_one();
    }
}

// Returns 0 while the port is closing; an empty buffer throws ErrNothingToRead instead of
// blocking.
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
    // Only taking a byte from a full buffer frees the first slot, so only then is the reader
    // woken.
    if (wasFull) {
        s->inCv.notify_all(); // the reader waits for room
    }
    return byte;
}

void SerialPort::SetPoster(Poster poster) { impl_->poster = std::move(poster); }

void SerialPort::SetPortChooser(PortChooser chooser) { impl_->chooser = std::move(chooser); }

void SerialPort::SetWaiter(Waiter waiter) { impl_->waiter = std::move(waiter); }

int SerialPort::RoundTripMs() const {
    auto [s, st] = impl_->Current();
    // A closed port has no session and reports 0.
    return s ? static_cast<int>(s->roundTrip.count()) : 0;
}

// An open port reports its session's live error; a closed one reports what its last close
// recorded.
std::optional<SerialError> SerialPort::DeviceError() const {
    auto [s, st] = impl_->Current();
    if (s) {
        return s->Error();
    }
    std::lock_guard lock(impl_->stateMutex);
    return impl_->lastError;
}

} // namespace krt::serial
