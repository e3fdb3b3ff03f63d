#pragma once
// One open port as its workers and the port object share it: the line's
// descriptor, the receive and send rings, the hand-over of notifications and
// the first error. Workers and posted notifications hold it by shared pointer,
// so a notification that runs after a close finds it marked closing, never
// freed. Used only inside the serial library.

#include "serial/ByteRing.h"
#include "serial/NetworkPort.h"
#include "serial/PortNames.h"
#include "serial/SerialPort.h"
#include "serial/Telnet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace krt::serial::detail {

inline constexpr std::size_t ReceiveRingSize = 8192;
// Polls of DrainOutput before a rate change gives up waiting (10 s).
inline constexpr int DrainPolls = 5000;
// How long a network server may take to confirm the line's set-up or a rate.
inline constexpr auto LineSetupTimeout = std::chrono::milliseconds(3000);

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
    // The path's round trip as the line's set-up measured it (0: not measured).
    std::chrono::milliseconds roundTrip{0};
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

// Waits until the bytes handed over have left the writer and the driver's
// queue, at most `polls` polls; true when there was anything to wait for.
bool DrainOutput(Session& s, int polls);

// The workers of an open port, each on a thread of its own until the session's
// stop is requested.
void RunReader(const std::shared_ptr<Session>& s);
void RunWriter(const std::shared_ptr<Session>& s);
void RunDispatcher(const std::shared_ptr<Session>& s);

// A new bit rate on a local tty, after the frame before it has left whole.
void SetTtyBaud(Session& s, int oldBaud, int baud);
// A new bit rate through a network server (rfc2217:// only).
void SetNetworkBaud(Session& s, int oldBaud, int baud);
// Drops what the network server and this side hold of the received line.
void PurgeNetwork(Session& s);

} // namespace krt::serial::detail
