// The VDOLive proxy end to end: the real engine with VDOLive services on
// loopback, a byte-level fake player and fake servers that send every
// message type, split their streams byte by byte with pauses, and send
// datagrams from the right and the wrong addresses. The player, the server
// and a stranger sit on different loopback addresses.
#include "StreamingPeers.h"

#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace streaming;

constexpr std::uint32_t kWait = 10000; // only reached when something is wrong
constexpr std::uint32_t kQuiet = 300;  // how long a dropped datagram is waited for
const char kService[] = "VDOLive";
const char kPlayer[] = "127.0.0.6";
const char kServer[] = "127.0.0.3";
const char kStranger[] = "127.0.0.9";

std::string Padded(const std::string& text) { return text + std::string((4 - text.size() % 4) % 4, '\0'); }

std::string Msg(std::uint32_t type, const std::string& body)
{
    return BE32(static_cast<std::uint32_t>(4 + body.size())) + BE32(type) + body;
}

std::string ProxyRequest(std::uint32_t port, const std::string& host, const std::string& file)
{
    return Msg(32, BE32(port) + BE32(static_cast<std::uint32_t>(host.size())) + Padded(host) +
                       BE32(static_cast<std::uint32_t>(file.size())) + file);
}

std::string OpenRequest(const std::string& name, std::uint32_t udpPort)
{
    return Msg(6, BE32(static_cast<std::uint32_t>(name.size())) + Padded(name) + BE32(11) + BE32(22) + BE32(udpPort));
}

std::string Hello(const std::string& text, std::uint32_t udpPort) { return Msg(1, text + BE32(udpPort)); }

// The open request's port sits after the name, padded, and two values.
std::size_t OpenRequestPortOffset(const std::string& name) { return 12 + Padded(name).size() + 8; }

std::string WithPort(std::string message, std::size_t offset, std::uint32_t port)
{
    return message.replace(offset, 4, BE32(port));
}

class VDOLiveProxy : public StreamingProxyTest {
protected:
    VDOLiveProxy() : StreamingProxyTest(kService, kPlayer, kServer) {}

    // The service with that non-proxy request action (towards the fake server).
    void Run(std::uint32_t nonProxyAction = 0)
    {
        AddStreamingService(engine_, kService, "CVDOLiveService", port_, kAllSessionLines, nonProxyAction, kServer,
                            serverPort_);
        StartEngine();
    }
};

TEST_F(VDOLiveProxy, StreamsWithTheGatewaysUDPPortInPlaceOfThePlayers)
{
    // The service's SOCKS4 server is not used: the player's server is reached directly.
    const std::string key = std::string("Services\\") + kService;
    engine_.SetDWORD(key, "ConnectMethod", 2);
    engine_.SetText(key, "ProxyServer", "127.0.0.77");
    engine_.SetDWORD(key, "ProxyPort", FreeLoopbackPort());
    Run();
    UdpEnd playerUdp(kPlayer), serverUdp(kServer), serverOtherUdp(kServer), stranger(kStranger);

    // The proxy request, one byte at a time; none of it reaches the server.
    px::SOCKET player = Player();
    const std::string request = ProxyRequest(serverPort_, kServer, "movie.vdo");
    ASSERT_TRUE(SendInPieces(player, request, 1, 2));
    px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
    ASSERT_NE(server, px::INVALID_SOCKET);
    EXPECT_TRUE(Logged("\t127.0.0.6\tGuest\t0000000001\tRequested:\tVDOLive://127.0.0.3:" +
                       std::to_string(serverPort_) + "/movie.vdo\r\n"))
        << engine_.Log(kService);

    // The open request reaches the server with the gateway's port in place
    // of the player's.
    const std::string open = OpenRequest("clip", playerUdp.Port());
    ASSERT_TRUE(SendInPieces(player, open, 1, 2));
    std::string atServer = RecvAtLeast(server, open.size(), kWait);
    const std::size_t portAt = OpenRequestPortOffset("clip");
    const std::uint32_t gatewayPort = ReadBE32(atServer, portAt);
    EXPECT_NE(gatewayPort, playerUdp.Port());
    EXPECT_EQ(atServer, WithPort(open, portAt, gatewayPort));

    // A hello with another text and other messages pass unchanged; the exact
    // hello has its port replaced, and what follows it is relayed as it is.
    const std::string notHello = Hello("VDO Lime", 1234);
    const std::string other = Msg(9, "abcd");
    const std::string hello = Hello("VDO Live", playerUdp.Port());
    const std::string after = OpenRequest("next", 4321) + "raw";
    const std::string messages = notHello + other + hello + after;
    ASSERT_TRUE(SendInPieces(player, messages, 1, 1));
    atServer = RecvAtLeast(server, messages.size(), kWait);
    EXPECT_EQ(atServer, notHello + other + WithPort(hello, 16, gatewayPort) + after);

    // A stranger's datagram neither passes nor fixes the server's UDP peer;
    // the server's first one does, and reaches the player whole.
    ASSERT_TRUE(stranger.SendTo("from a stranger", static_cast<std::uint16_t>(gatewayPort)));
    ASSERT_TRUE(playerUdp.SendTo("from the player", static_cast<std::uint16_t>(gatewayPort)));
    const std::string big(5000, 's');
    ASSERT_TRUE(serverUdp.SendTo(big, static_cast<std::uint16_t>(gatewayPort)));
    UdpEnd::Datagram d = playerUdp.Receive(kWait);
    ASSERT_TRUE(d.received);
    EXPECT_EQ(d.bytes, big);
    const std::uint16_t playerSide = d.fromPort; // the client UDP socket
    ASSERT_TRUE(serverOtherUdp.SendTo("from another server port", static_cast<std::uint16_t>(gatewayPort)));
    EXPECT_FALSE(playerUdp.Receive(kQuiet).received);

    // The player's datagrams go whole to the server's first sender; a
    // stranger's do not pass.
    ASSERT_TRUE(stranger.SendTo("from a stranger", playerSide));
    const std::string fromPlayer(4000, 'p');
    ASSERT_TRUE(playerUdp.SendTo(fromPlayer, playerSide));
    d = serverUdp.Receive(kWait);
    ASSERT_TRUE(d.received);
    EXPECT_EQ(d.bytes, fromPlayer);
    EXPECT_EQ(d.fromPort, gatewayPort);
    EXPECT_FALSE(serverUdp.Receive(kQuiet).received);
    EXPECT_FALSE(serverOtherUdp.Receive(kQuiet).received);

    // Server data is relayed; the player's close ends the session with code 1.
    ASSERT_TRUE(SendText(server, "server data"));
    EXPECT_EQ(RecvAtLeast(player, 11, kWait), "server data");
    sockets_.Close(player);
    bool closed = false;
    RecvUntilClosed(server, kWait, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(Logged(TerminatedLine(1, 1))) << engine_.Log(kService);

    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    TrafficLine t = FindTraffic(log, 1);
    ASSERT_TRUE(t.found) << log;
    EXPECT_EQ(t.toClient, 11 + big.size());
    EXPECT_EQ(t.fromClient, request.size() + open.size() + messages.size() + fromPlayer.size());
    EXPECT_EQ(t.toServer, open.size() + messages.size() + fromPlayer.size());
    EXPECT_EQ(t.fromServer, 11 + big.size());
}

TEST_F(VDOLiveProxy, NonProxyPlayerRefusedWithAction0)
{
    Run(0);
    UdpEnd playerUdp(kPlayer);
    px::SOCKET player = Player();
    ASSERT_TRUE(SendText(player, OpenRequest("clip", playerUdp.Port())));
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(player, kWait, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Logged(TerminatedLine(1, 1))) << engine_.Log(kService);
    EXPECT_EQ(AcceptWithin(listener_, kQuiet), px::INVALID_SOCKET);
    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("Requested:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
}

TEST_F(VDOLiveProxy, NonProxyPlayerSentOnWithAction1)
{
    Run(1);
    UdpEnd playerUdp(kPlayer), serverUdp(kServer);
    px::SOCKET player = Player();
    const std::string open = OpenRequest("some clip", playerUdp.Port());
    ASSERT_TRUE(SendInPieces(player, open, 5, 5));
    px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
    ASSERT_NE(server, px::INVALID_SOCKET);
    std::string atServer = RecvAtLeast(server, open.size(), kWait);
    const std::size_t portAt = OpenRequestPortOffset("some clip");
    const std::uint32_t gatewayPort = ReadBE32(atServer, portAt);
    EXPECT_EQ(atServer, WithPort(open, portAt, gatewayPort));
    ASSERT_TRUE(serverUdp.SendTo("stream", static_cast<std::uint16_t>(gatewayPort)));
    EXPECT_EQ(playerUdp.Receive(kWait).bytes, "stream");
    EXPECT_TRUE(Logged("\tRequested:\tVDOLive://127.0.0.3:" + std::to_string(serverPort_) + "/Unknown File\r\n"))
        << engine_.Log(kService);

    // A burst of messages far beyond what one read notification takes all
    // passes, message by message.
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += Msg(9, std::string(2036, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(SendText(player, burst));
    EXPECT_EQ(RecvAtLeast(server, burst.size(), kWait), burst);

    // The server's close ends the session with code 0.
    sockets_.Close(server);
    bool closed = false;
    RecvUntilClosed(player, kWait, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Logged(TerminatedLine(1, 0))) << engine_.Log(kService);
}

TEST_F(VDOLiveProxy, RequestFiltersSeeTheFileAsDetail21)
{
    // Access only for requests whose "VDOLive File" (21) contains "allowed".
    const std::string rights = std::string("Services\\") + kService + "\\AccessRights";
    engine_.SetDWORD(rights, "IncludeDefaultRights", 0);
    engine_.SetText(rights + "\\Recipient0", "UserName", "Everyone");
    engine_.SetDWORD(rights + "\\Recipient0", "SpecifyRequest", 1);
    const std::string criterion = rights + "\\Recipient0\\RequestFilter\\Filter0\\Criterion0";
    engine_.SetText(criterion, "Type", "CRequestCriterion");
    engine_.SetDWORD(criterion, "Comparison", 3); // contains
    engine_.SetDWORD(criterion, "DataIndex", 21);
    engine_.SetDWORD(criterion, "DataType", 2); // text
    engine_.SetText(criterion, "strData", "allowed");
    Run();

    px::SOCKET refused = Player();
    ASSERT_TRUE(SendText(refused, ProxyRequest(serverPort_, kServer, "other.vdo")));
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(refused, kWait, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Logged("\tFailed authorisation:\tVDOLive://127.0.0.3:" + std::to_string(serverPort_) + "/other.vdo\r\n"))
        << engine_.Log(kService);
    EXPECT_TRUE(Logged(TerminatedLine(1, 1)));
    EXPECT_EQ(AcceptWithin(listener_, kQuiet), px::INVALID_SOCKET);

    px::SOCKET player = Player();
    ASSERT_TRUE(SendText(player, ProxyRequest(serverPort_, kServer, "allowed.vdo")));
    px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
    EXPECT_NE(server, px::INVALID_SOCKET) << engine_.Log(kService);
}

TEST_F(VDOLiveProxy, MessagesWhoseLengthsDoNotFitEndTheSession)
{
    Run();
    const std::string request = ProxyRequest(serverPort_, kServer, "movie.vdo");
    struct Case {
        const char* what;
        bool afterRequest;
        std::string send;
        std::string why;
    };
    const Case cases[] = {
        {"a length without a type", false, BE32(2) + BE32(32), "length 2"},
        {"a request over the buffer", false, BE32(5000) + BE32(32), "length 5000"},
        {"a host beyond the request", false, Msg(32, BE32(serverPort_) + BE32(1000) + "127.0.0.3"),
         "proxy request texts beyond its length"},
        {"a file beyond the request", false,
         Msg(32, BE32(serverPort_) + BE32(9) + Padded(kServer) + BE32(100) + "m"),
         "proxy request texts beyond its length"},
        {"a message over the buffer", true, BE32(3000) + BE32(9), "length 3000"},
        {"a short hello", true, Msg(1, "VDO Live"), "hello of length 12"},
        {"an open request's name beyond it", true, Msg(6, BE32(100) + "clip" + BE32(1) + BE32(2) + BE32(3)),
         "open request name beyond its length"},
        {"an open request's port out of range", true, OpenRequest("clip", 70000), "UDP port 70000"},
    };
    std::uint32_t number = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ++number;
        px::SOCKET player = Player();
        if (k.afterRequest) {
            ASSERT_TRUE(SendText(player, request));
            px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
            ASSERT_NE(server, px::INVALID_SOCKET);
            SendInPieces(player, k.send, 3, 2);
            EXPECT_EQ(RecvUntilClosed(server, kWait), ""); // nothing of it passes
        } else {
            SendInPieces(player, k.send, 3, 2);
        }
        bool closed = false;
        EXPECT_EQ(RecvUntilClosed(player, kWait, &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(Logged("\t" + std::string(kPlayer) + "\tGuest\t" + [&] {
            char n[16];
            std::snprintf(n, sizeof n, "%010u", number);
            return std::string(n);
        }() + "\tError:\tBad VDOLive message - " + k.why + " - terminating\r\n"))
            << engine_.Log(kService);
        EXPECT_TRUE(Logged(TerminatedLine(number, 1))) << engine_.Log(kService);
    }

    // Control bytes of the request's texts are blanked in the log.
    px::SOCKET player = Player();
    ASSERT_TRUE(SendText(player, ProxyRequest(serverPort_, kServer, "a\r\nb\tc")));
    sockets_.Add(AcceptWithin(listener_, kWait));
    EXPECT_TRUE(Logged("/a  b c\r\n")) << engine_.Log(kService);
}

} // namespace
