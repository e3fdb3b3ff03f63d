#pragma once
// Serial ports reached over the network. A ports-folder entry COM<n> may be a
// symbolic link whose target is an address instead of a device:
//   rfc2217://HOST:PORT  a telnet server with the COM-PORT option (ser2net's
//                        "telnet(rfc2217)"), which also carries rate changes;
//   tcp://HOST:PORT      a raw byte stream at whatever rate the far end has.
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.

#include "serial/SerialPort.h"
#include "serial/Telnet.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace krt::serial {

struct NetworkAddress {
    bool rfc2217 = true; // false: a raw stream
    std::string host;
    std::string port;
    std::string text; // as written, for messages
};

[[nodiscard]] std::optional<NetworkAddress> ParseNetworkAddress(std::string_view text);
// "Port COM5 (rfc2217://mast:7000)": how messages name a network port.
[[nodiscard]] std::string PortLabel(int comNumber, const NetworkAddress& address);
// The address a ports-folder entry (or a path given as such) stands for, if any.
[[nodiscard]] std::optional<NetworkAddress> NetworkTargetOf(const std::string& path);

// Looks the host up and connects, both within `timeout`; answers a non-blocking
// socket. Throws SerialError with a message that says which step failed.
[[nodiscard]] int ConnectNetwork(const NetworkAddress& address, int comNumber, std::chrono::milliseconds timeout);

// Sets the far end's line up over a fresh rfc2217:// connection and waits, at
// most `timeout`, for the server to confirm the rate. Line data that arrives
// meanwhile is appended to `early`. Throws SerialError: no telnet server, the
// COM-PORT option refused, the port in use by another client.
// `roundTrip`, when given, gets the time from the client's requests to the
// server's first confirmation: one round trip of the path and the server.
void StartComPort(int fd, const NetworkAddress& address, int comNumber, int baud, TelnetClient& telnet,
                  Bytes& early, std::chrono::milliseconds timeout, std::chrono::milliseconds* roundTrip = nullptr);

// Writes all of `bytes` to a non-blocking socket; false when `stopFd` became
// readable first. Throws SerialError (with errno) when the connection failed.
bool SendAll(int fd, const Bytes& bytes, int stopFd);
// Ends the connection at once; what is still queued is not waited for.
void CloseNetwork(int fd);
// To be called after every read: a server that sends an answer in several
// small segments (ser2net without its character delay) waits with the next
// one for the acknowledgement of the last, which Linux delays by up to 40 ms
// unless told otherwise, every time anew.
void AcknowledgeAtOnce(int fd);

} // namespace krt::serial
