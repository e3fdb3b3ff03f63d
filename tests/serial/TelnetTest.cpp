// The telnet layer of rfc2217:// ports, fed with what servers send.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "serial/NetworkPort.h"
#include "serial/Telnet.h"

namespace krt::serial {
namespace {

// Holds the two outputs of one Receive: data for the application and reply bytes to send back to
// the server.
struct Fed {
    Bytes data;
    Bytes reply;
};

// Starts from an empty Fed, so each call reports only what this piece produced.
Fed Feed(TelnetClient& client, const Bytes& bytes) {
    Fed fed;
    client.Receive(bytes.data(), bytes.size(), fed.data, fed.reply);
    return fed;
}

// Drops the greeting bytes but keeps the state the greeting leaves. After it, CR NUL passes
// through unchanged, as ATextModeServersCrNulIsOneCr shows.
TelnetClient Greeted(int baud = 4800) {
    TelnetClient client;
    (void)client.Greeting(baud);
    return client;
}

TEST(Telnet, TheGreetingAsksForTheOptionsAndSetsTheLineTo8N1AtTheRate) {
    TelnetClient client;
    const Bytes g = client.Greeting(9600);
    const Bytes expected = {
        255, 251, 0, 255, 251, 3, 255, 251, 44, 255, 253, 0, 255, 253, 3, // WILL/DO binary, SGA; WILL COM-PORT
        255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240,                      // 9600 baud
        255, 250, 44, 2, 8, 255, 240,                                     // 8 data bits
        255, 250, 44, 3, 1, 255, 240,                                     // no parity
        255, 250, 44, 4, 1, 255, 240,                                     // 1 stop bit
        255, 250, 44, 5, 1, 255, 240,                                     // no flow control
        255, 250, 44, 5, 8, 255, 240,                                     // DTR on
        255, 250, 44, 5, 11, 255, 240,                                    // RTS on
    };
    // Compared whole, so any change in the order or the values of the options fails here.
    EXPECT_EQ(g, expected);
    EXPECT_EQ(TelnetClient::PurgeReceived(), (Bytes{255, 250, 44, 12, 1, 255, 240}));
}

// ser2net's first words to a client, as seen on the wire; only its offer to
// echo needs an answer, and the COM-PORT option is agreed.
TEST(Telnet, Ser2netsOpeningIsAnsweredOnlyWhereItChangesSomething) {
    TelnetClient client = Greeted();
    const Fed fed = Feed(client, {0xff, 0xfb, 0x03, 0xff, 0xfd, 0x03, 0xff, 0xfb, 0x01, 0xff, 0xfe, 0x01, 0xff, 0xfd,
                                  0x00, 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x2c});
    EXPECT_TRUE(fed.data.empty());
    EXPECT_EQ(fed.reply, (Bytes{255, 254, 1})); // DONT ECHO
    EXPECT_TRUE(client.ComPortAgreed());
    // Asked again, nothing more is said: two sides never answer each other forever.
    EXPECT_TRUE(Feed(client, {0xff, 0xfb, 0x01, 0xff, 0xfd, 0x18, 0xff, 0xfd, 0x18}).reply ==
                (Bytes{255, 252, 0x18}));
}

TEST(Telnet, TheRateAndPurgeConfirmationsAreReadInAnyCutAndOtherNoticesAreSkipped) {
    const Bytes stream = {'a', 255, 250, 44, 107, 0, 255, 240,           // modem-state notice
                          255, 250, 44, 101, 0, 0, 0x12, 0xc0, 255, 240, // 4800 set
                          'b', 255, 250, 44, 112, 1, 255, 240,           // purge done
                          255, 255, 'c'};
    // Every split point is tried, including an empty first or second piece. Each command,
    // subnegotiation and doubled 255 must therefore be reassembled across any byte boundary.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        TelnetClient client = Greeted();
        Fed first = Feed(client, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        const Fed second = Feed(client, Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        first.data.insert(first.data.end(), second.data.begin(), second.data.end());
        // The doubled 255 becomes one data byte; the two notices in between yield no data.
        EXPECT_EQ(first.data, (Bytes{'a', 'b', 255, 'c'})) << cut;
        EXPECT_EQ(client.ConfirmedBaud(), 4800) << cut;
        EXPECT_EQ(client.Confirmations(), 1u) << cut;
        EXPECT_EQ(client.PurgesConfirmed(), 1u) << cut;
    }
}

TEST(Telnet, HostileSubnegotiationsNeitherGrowNorSwallowTheData) {
    TelnetClient client = Greeted();
    Bytes stream = {255, 250, 44, 101};
    // A subnegotiation of 100000 bytes must not reach the data, and it counts no confirmation.
    stream.insert(stream.end(), 100000, 0x41); // never ends in bounds
    stream.insert(stream.end(), {255, 240, 'x'});
    const Fed fed = Feed(client, stream);
    EXPECT_EQ(fed.data, (Bytes{'x'}));
    EXPECT_EQ(client.Confirmations(), 0u);
    // A subnegotiation broken off by another command: the command counts.
    EXPECT_EQ(Feed(client, {255, 250, 44, 101, 0, 255, 255, 'y'}).data, Bytes{}); // still inside
    // The option refusal breaks off the open subnegotiation, so 'z' is data again.
    EXPECT_EQ(Feed(client, {255, 254, 44, 'z'}).data, (Bytes{'z'}));
    EXPECT_TRUE(client.ComPortRefused());
}

TEST(Telnet, ATextModeServersCrNulIsOneCr) {
    TelnetClient client; // binary never agreed
    // Without binary mode, CR NUL folds to CR, while CR LF and a NUL after LF stay as they are.
    EXPECT_EQ(Feed(client, {'\r', 0, 'a', '\r', '\n', 0}).data, (Bytes{'\r', 'a', '\r', '\n', 0}));
    TelnetClient binary = Greeted();
    EXPECT_EQ(Feed(binary, {'\r', 0}).data, (Bytes{'\r', 0}));
}

RC_GTEST_PROP(Telnet, AnyFrameEscapedComesOutWholeInAnyPieces, (const Bytes& frame, std::size_t seed)) {
    Bytes wire;
    // Escaping any frame and feeding it back must return the frame exactly and provoke no reply.
    TelnetClient::Escape(frame.data(), frame.size(), wire);
    TelnetClient client = Greeted();
    Bytes data;
    Bytes reply;
    std::size_t at = 0;
    std::size_t step = seed;
    while (at < wire.size()) {
        // Advances step from the seed, so the piece sizes vary per run.
        step = step * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top four bits give 1 + 0..15, i.e. pieces of 1 to 16 bytes when size_t is 64 bits,
        // capped by what is left.
        const std::size_t n = std::min(wire.size() - at, 1 + (step >> 60));
        client.Receive(wire.data() + at, n, data, reply);
        at += n;
    }
    RC_ASSERT(data == frame);
    RC_ASSERT(reply.empty());
}

TEST(NetworkAddress, TakesHostsAndPortsOfBothKindsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool valid;
        bool rfc2217;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"rfc2217://mast.example:7000", true, true, "mast.example", "7000"},
        {"tcp://192.168.1.20:4001/", true, false, "192.168.1.20", "4001"},
        {"rfc2217://[fe80::1]:2217", true, true, "fe80::1", "2217"},
        {"rfc2217://mast.example", false, false, "", ""},
        {"rfc2217://:7000", false, false, "", ""},
        {"rfc2217://mast:0", false, false, "", ""},
        {"rfc2217://mast:65536", false, false, "", ""},
        {"rfc2217://mast:70a0", false, false, "", ""},
        {"rfc2217://fe80::1:7000", false, false, "", ""},
        {"rfc2217://user@mast:7000", false, false, "", ""},
        {"telnet://mast:7000", false, false, "", ""},
        {"/dev/ttyUSB0", false, false, "", ""},
    };
    for (const Case& c : cases) {
        const auto address = ParseNetworkAddress(c.text);
        ASSERT_EQ(address.has_value(), c.valid) << c.text;
        // Rejected texts are checked only for having no value; their host and port fields go
        // unused.
        if (!c.valid)
            continue;
        EXPECT_EQ(address->rfc2217, c.rfc2217) << c.text;
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

} // namespace
} // namespace krt::serial
