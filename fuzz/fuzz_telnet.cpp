// Any bytes from a server on an rfc2217:// port, in any pieces: the telnet
// layer keeps its memory bounded, answers only with whole option commands and
// never more of them than it was asked, and hands on no more data than came in.
// The same bytes then play a server for the line's set-up over a socket pair,
// sent at once and then kept open (a server that never answers) or closed:
// the set-up ends within its time-out with a port error, or with the rate.
//
// Input: byte 0 bit 0 closes the server's end after its bytes; then pieces, a
// length byte (modulo 16) and that many bytes.
#include "serial/NetworkPort.h"
#include "serial/Telnet.h"

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

using namespace krt::serial;

namespace {

void CheckReplies(const Bytes& reply) {
    if (reply.size() % 3 != 0)
        std::abort();
    for (std::size_t i = 0; i < reply.size(); i += 3)
        if (reply[i] != 255 || reply[i + 1] < 251 || reply[i + 1] > 254)
            std::abort(); // only WILL, WONT, DO, DONT
}

std::size_t Requests(const std::uint8_t* bytes, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (bytes[i] == 255 && bytes[i + 1] >= 251 && bytes[i + 1] <= 254)
            ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool closeAfter = data[0] & 1;
    Bytes server;
    TelnetClient client;
    (void)client.Greeting(4800);
    Bytes lineData;
    Bytes reply;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at] % 16, size - at - 1);
        ++at;
        client.Receive(data + at, n, lineData, reply);
        server.insert(server.end(), data + at, data + at + n);
        at += n;
    }
    CheckReplies(reply);
    if (lineData.size() > server.size() || reply.size() > 3 * Requests(server.data(), server.size()))
        std::abort();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    (void)!::write(pair[1], server.data(), server.size());
    if (closeAfter) {
        ::close(pair[1]);
        pair[1] = -1;
    }
    TelnetClient setUp;
    Bytes early;
    try {
        StartComPort(pair[0], NetworkAddress{true, "fuzz", "1", "rfc2217://fuzz:1"}, 1, 4800, setUp, early,
                     std::chrono::milliseconds(2));
    } catch (const SerialError&) {
    }
    ::close(pair[0]);
    if (pair[1] >= 0)
        ::close(pair[1]);
    return 0;
}
