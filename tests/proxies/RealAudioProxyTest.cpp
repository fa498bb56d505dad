// The RealAudio proxy end to end: the real engine with RealAudio services
// on loopback, a byte-level fake player and fake servers that send every
// packet type, split their streams byte by byte with pauses, and send
// datagrams from the right and the wrong addresses. The player, the server
// and a stranger sit on different loopback addresses, so that the proxy can
// tell their datagrams apart.
#include "StreamingPeers.h"

#include "net/X1SocketException.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace streaming;

constexpr std::uint32_t kWait = 10000; // only reached when something is wrong
constexpr std::uint32_t kQuiet = 300;  // how long a dropped datagram is waited for
const char kService[] = "RealAudio";
const char kPlayer[] = "127.0.0.5";
const char kServer[] = "127.0.0.3";
const char kStranger[] = "127.0.0.9";

const std::string kHello = Bytes({0x00, 0x02, 0x01, 0x01});
const std::string kHelloAnswer = Bytes({0x02, 0x00, 0x01, 0x01});

std::string Packet(int command, const std::string& payload)
{
    return BE16(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(command) + payload;
}

std::string Status(int code, const std::string& text)
{
    return BE16(static_cast<std::uint32_t>(text.size() + 2)) + '\x06' + static_cast<char>(code) + text;
}

std::string Message(int id, const std::string& body)
{
    return BE16(static_cast<std::uint32_t>(id)) + BE16(static_cast<std::uint32_t>(body.size())) + body;
}

// hello, server name, server port, connect (with a payload, which is skipped).
std::string ProxyOpening(const char* host, std::uint16_t port, bool tcpMode = false, const std::string& connectPayload = "")
{
    std::string out = kHello + Packet(2, host) + Packet(3, BE16(port));
    if (tcpMode)
        out += Packet(5, "\x01");
    return out + Packet(0, connectPayload);
}

// The player's opening of its stream.
const std::string kOpening("PNA\x00\x0a", 5);

const std::string kConnectedOK = Status(0, "Connected OK");
const std::string kBadInfo = Status(2, "Bad Info Passed");

class RealAudioProxy : public StreamingProxyTest {
protected:
    RealAudioProxy() : StreamingProxyTest(kService, kPlayer, kServer) {}

    void Run(std::uint32_t logOptions = kAllSessionLines)
    {
        AddStreamingService(engine_, kService, "CRealAudioService", port_, logOptions);
        StartEngine();
    }

    // A player connected through the proxy to the fake server.
    void Connect(px::SOCKET player, px::SOCKET& server, bool tcpMode, const std::string& connectPayload = "")
    {
        ASSERT_TRUE(SendInPieces(player, ProxyOpening(kServer, serverPort_, tcpMode, connectPayload), 4, 2));
        ASSERT_EQ(RecvAtLeast(player, kHelloAnswer.size() + kConnectedOK.size(), kWait), kHelloAnswer + kConnectedOK);
        server = sockets_.Add(AcceptWithin(listener_, kWait));
        ASSERT_NE(server, px::INVALID_SOCKET);
    }
};

TEST_F(RealAudioProxy, StreamsOverUDPWithTheGatewaysPortsInPlaceOfTheEnds)
{
    Run();
    UdpEnd playerData(kPlayer), playerRobust(kPlayer), serverData(kServer), serverRobust(kServer);
    UdpEnd stranger(kStranger);

    // Every proxy packet, one byte at a time. The port packet of length 4
    // and the unknown command are skipped whole: a misread would change the
    // port or the stream after them.
    px::SOCKET player = Player();
    const std::string packets = kHello + Packet(2, kServer) + Packet(3, BE16(serverPort_)) +
                                Packet(3, Bytes({0x00, 0x09, 0x09})) + Packet(4, BE16(7)) + Packet(6, "player\tready") +
                                Packet(9, "abc") + Packet(0, "");
    ASSERT_TRUE(SendInPieces(player, packets, 1, 2));
    std::string toPlayer = kHelloAnswer + kConnectedOK;
    ASSERT_EQ(RecvAtLeast(player, toPlayer.size(), kWait), toPlayer);
    px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
    ASSERT_NE(server, px::INVALID_SOCKET);

    // The player's opening and messages, one byte at a time; what follows
    // message 0 is relayed unchanged.
    const std::string opening = kOpening;
    const std::string rest = Message(3, "hello") + Message(0, "") + "raw after the end";
    const std::string stream = opening + Message(1, BE16(playerData.Port())) +
                               Message(7, BE16(playerRobust.Port()) + "wxyz") + rest;
    ASSERT_TRUE(SendInPieces(player, stream, 1, 2));
    std::string atServer = RecvAtLeast(server, stream.size(), kWait);
    ASSERT_EQ(atServer.size(), stream.size()) << testing::PrintToString(atServer);
    const std::uint32_t dataPort = ReadBE16(atServer, 9);
    const std::uint32_t robustPort = ReadBE16(atServer, 15);
    EXPECT_NE(dataPort, playerData.Port());
    EXPECT_NE(robustPort, playerRobust.Port());
    EXPECT_NE(dataPort, robustPort);
    EXPECT_EQ(atServer, opening + Message(1, BE16(dataPort)) + Message(7, BE16(robustPort) + "wxyz") + rest);

    // The server's opening and robust answer, one byte at a time.
    const std::string serverOpening = "PNAserver";
    const std::string tail = "tail";
    const std::string serverStream = serverOpening + "O\x08" + BE16(7) + BE16(serverRobust.Port()) + tail + "server data";
    ASSERT_TRUE(SendInPieces(server, serverStream, 1, 2));
    std::string atPlayer = RecvAtLeast(player, serverStream.size(), kWait);
    toPlayer += atPlayer;
    EXPECT_EQ(atPlayer, serverOpening + "O\x08" + BE16(7) + BE16(robustPort) + tail + "server data");

    // Stream data: only the server's datagrams reach the player's data
    // port, whole; a stranger's and the player's own are dropped.
    ASSERT_TRUE(stranger.SendTo("from a stranger", static_cast<std::uint16_t>(dataPort)));
    ASSERT_TRUE(playerRobust.SendTo("from the player", static_cast<std::uint16_t>(dataPort)));
    const std::string big(9000, 'd');
    ASSERT_TRUE(serverData.SendTo(big, static_cast<std::uint16_t>(dataPort)));
    UdpEnd::Datagram d = playerData.Receive(kWait);
    ASSERT_TRUE(d.received);
    EXPECT_EQ(d.bytes, big);
    EXPECT_EQ(d.fromPort, dataPort);

    // Robust datagrams: only the player's reach the server's robust port.
    ASSERT_TRUE(stranger.SendTo("from a stranger", static_cast<std::uint16_t>(robustPort)));
    ASSERT_TRUE(serverData.SendTo("from the server", static_cast<std::uint16_t>(robustPort)));
    const std::string robust = "robust from the player";
    ASSERT_TRUE(playerRobust.SendTo(robust, static_cast<std::uint16_t>(robustPort)));
    d = serverRobust.Receive(kWait);
    ASSERT_TRUE(d.received);
    EXPECT_EQ(d.bytes, robust);
    EXPECT_EQ(d.fromPort, robustPort);
    EXPECT_FALSE(playerData.Receive(kQuiet).received);
    EXPECT_FALSE(serverRobust.Receive(kQuiet).received);

    // Both sides relay; the server's close ends the session with code 0.
    ASSERT_TRUE(SendText(player, "more from the player"));
    EXPECT_EQ(RecvAtLeast(server, 20, kWait), "more from the player");
    ASSERT_TRUE(SendText(server, "more from the server"));
    EXPECT_EQ(RecvAtLeast(player, 20, kWait), "more from the server");
    toPlayer += "more from the server";
    sockets_.Close(server);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(player, kWait, &closed), "");
    EXPECT_TRUE(closed);

    ASSERT_TRUE(Logged(TerminatedLine(1, 0))) << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    EXPECT_NE(log.find("\tRequested:\tRealPlayer: 127.0.0.3\r\n"), std::string::npos) << log;
    const std::string debug = "\t" + std::string(kPlayer) + "\tGuest\t0000000001\tDebug:\t";
    for (const std::string& line :
         {std::string("RealPlayer: Server name 127.0.0.3"), "RealPlayer: Server port number " + std::to_string(serverPort_),
          std::string("RealPlayer: Client port offset 7"), std::string("RealPlayer: status player ready"),
          std::string("Received unknown command in RealPlayer Proxy session 9 "),
          std::string("Client Message ID 1 length 2, received 2"), std::string("Client Message ID 7 length 6, received 6"),
          std::string("Client Message ID 3 length 5, received 5")})
        EXPECT_NE(log.find(debug + line + "\r\n"), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;

    // The counts hold the datagrams that went through, not the dropped ones.
    TrafficLine t = FindTraffic(log, 1);
    ASSERT_TRUE(t.found) << log;
    const std::uint32_t fromPlayer = static_cast<std::uint32_t>(packets.size() + stream.size() + 20 + robust.size());
    const std::uint32_t fromServer = static_cast<std::uint32_t>(serverStream.size() + 20 + big.size());
    EXPECT_EQ(t.toClient, toPlayer.size() + big.size());
    EXPECT_EQ(t.fromClient, fromPlayer);
    EXPECT_EQ(t.toServer, stream.size() + 20 + robust.size());
    EXPECT_EQ(t.fromServer, fromServer);
}

TEST_F(RealAudioProxy, TCPModeRelaysBothWaysUnchanged)
{
    // The service's upstream proxy is not used: the player's server is reached directly.
    const std::string key = std::string("Services\\") + kService;
    engine_.SetDWORD(key, "ConnectMethod", 1);
    engine_.SetText(key, "ProxyServer", "127.0.0.77");
    engine_.SetDWORD(key, "ProxyPort", FreeLoopbackPort());
    Run(kNoDebugLines);
    px::SOCKET player = Player();
    px::SOCKET server = px::INVALID_SOCKET;
    Connect(player, server, true, "connect payload"); // skipped, not relayed

    // Bytes that would be watched and rewritten in UDP mode pass as they are.
    const std::string stream = kOpening + Message(1, BE16(4000)) + Message(0, "") + "rest";
    ASSERT_TRUE(SendInPieces(player, stream, 3, 2));
    EXPECT_EQ(RecvAtLeast(server, stream.size(), kWait), stream);
    const std::string reply = "PNAserver" + std::string("O\x08") + BE16(7) + BE16(4001) + "tail";
    ASSERT_TRUE(SendText(server, reply));
    EXPECT_EQ(RecvAtLeast(player, reply.size(), kWait), reply);

    // The player's close ends the session with code 1.
    sockets_.Close(player);
    bool closed = false;
    RecvUntilClosed(server, kWait, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(Logged(TerminatedLine(1, 1))) << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("Debug:"), std::string::npos) << log; // LogOptions without 512
    EXPECT_NE(log.find("\tRequested:\tRealPlayer: 127.0.0.3\r\n"), std::string::npos) << log;
}

TEST_F(RealAudioProxy, ABurstOfMessagesAndAServerWithoutRobustUDP)
{
    Run();
    UdpEnd playerData(kPlayer), serverData(kServer);
    px::SOCKET player = Player();
    px::SOCKET server = px::INVALID_SOCKET;
    Connect(player, server, false);

    // A burst of messages far beyond what one read notification takes:
    // all of them are watched and passed on, none is left waiting.
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += Message(3, std::string(508, static_cast<char>('a' + i % 26)));
    const std::string stream = kOpening + Message(1, BE16(playerData.Port())) + burst + Message(0, "");
    ASSERT_TRUE(SendText(player, stream));
    std::string atServer = RecvAtLeast(server, stream.size(), kWait);
    const std::uint32_t dataPort = ReadBE16(atServer, 9);
    EXPECT_EQ(atServer, kOpening + Message(1, BE16(dataPort)) + burst + Message(0, ""));

    const std::string reply = "PNAserver" + std::string("X\x08") + BE16(7) + BE16(4001) + "tail" + "data";
    ASSERT_TRUE(SendInPieces(server, reply, 4, 2));
    EXPECT_EQ(RecvAtLeast(player, reply.size(), kWait), reply);
    EXPECT_TRUE(Logged("\tDebug:\tRobust UDP not supported by server\r\n")) << engine_.Log(kService);

    // The data socket still works.
    ASSERT_TRUE(serverData.SendTo("stream", static_cast<std::uint16_t>(dataPort)));
    EXPECT_EQ(playerData.Receive(kWait).bytes, "stream");
}

TEST_F(RealAudioProxy, RefusalsAndFailuresEndTheSession)
{
    // A service whose (empty) request filters refuse every destination.
    const std::uint16_t filteredPort = FreeLoopbackPort();
    AddStreamingService(engine_, "Filtered", "CRealAudioService", filteredPort, kAllSessionLines);
    engine_.SetDWORD("Services\\Filtered\\AccessRights", "IncludeDefaultRights", 0);
    engine_.SetText("Services\\Filtered\\AccessRights\\Recipient0", "UserName", "Everyone");
    engine_.SetDWORD("Services\\Filtered\\AccessRights\\Recipient0", "SpecifyRequest", 1);
    Run();
    ASSERT_TRUE(engine_.WaitForLog("Filtered", "Service started"));

    // Refused at connect: no status packet, the failed-authorisation line, code 1.
    px::SOCKET filtered = Player(filteredPort);
    ASSERT_TRUE(SendText(filtered, ProxyOpening(kServer, serverPort_)));
    bool filteredClosed = false;
    EXPECT_EQ(RecvUntilClosed(filtered, kWait, &filteredClosed), kHelloAnswer);
    EXPECT_TRUE(filteredClosed);
    EXPECT_TRUE(engine_.WaitForLog("Filtered", "\tFailed authorisation:\tRealPlayer: 127.0.0.3\r\n"))
        << engine_.Log("Filtered");
    EXPECT_TRUE(engine_.WaitForLog("Filtered", TerminatedLine(1, 1))) << engine_.Log("Filtered");
    EXPECT_EQ(AcceptWithin(listener_, kQuiet), px::INVALID_SOCKET);

    const std::string refused = X1SocketException::TextForCode(10061);
    const std::uint16_t closedPort = FreeLoopbackPort();
    const std::string connected = ProxyOpening(kServer, serverPort_);
    struct Case {
        const char* what;
        std::string send;
        std::string reply;   // what the player receives before the close
        std::string logged;  // a line the session writes
        int exitCode;
        bool reachesServer;
    };
    const Case cases[] = {
        {"connect without a port", kHello + Packet(2, kServer) + Packet(0, ""), kHelloAnswer + kBadInfo,
         "\tError:\tBad protocol - no server name given or bad port number\r\n", 0, false},
        {"hello of version 2", Bytes({0x00, 0x02, 0x01, 0x02}), "", "", 1, false},
        {"a length of 0", kHello + Bytes({0x00, 0x00, 0x02}), kHelloAnswer + kBadInfo,
         "\tError:\tBad RealAudio proxy packet - length 0 - terminating\r\n", 1, false},
        {"a name of 300 bytes", kHello + Packet(2, std::string(300, 'n')), kHelloAnswer + kBadInfo,
         "\tError:\tBad RealAudio proxy packet - text of 300 bytes - terminating\r\n", 1, false},
        {"a status text of 256 bytes", kHello + Packet(6, std::string(256, 's')), kHelloAnswer + kBadInfo,
         "\tError:\tBad RealAudio proxy packet - text of 256 bytes - terminating\r\n", 1, false},
        {"a refused connection", ProxyOpening(kServer, closedPort), kHelloAnswer + Status(1, refused),
         "\tError:\tCaught socket exception in CRealAudioSession::ReadPacket() " + refused + " - terminating\r\n", 1,
         false},
        {"a message body of 509 bytes", connected + kOpening + Message(3, std::string(509, 'b')),
         kHelloAnswer + kConnectedOK, "\tError:\tBad RealAudio stream message - body of 509 bytes - terminating\r\n", 1,
         true},
        {"a data port message without a port", connected + kOpening + Message(1, "x"),
         kHelloAnswer + kConnectedOK,
         "\tError:\tBad RealAudio stream message - port message without a port - terminating\r\n", 1, true},
    };
    std::uint32_t number = 1; // numbers are the engine's: the refused session above had 1
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ++number;
        px::SOCKET player = Player();
        SendInPieces(player, k.send, 7, 2); // the proxy may close before the end
        bool closed = false;
        std::string got = RecvUntilClosed(player, kWait, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got, k.reply);
        if (k.reachesServer) {
            px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
            EXPECT_NE(server, px::INVALID_SOCKET);
            // The refused message is not passed on: the opening is all.
            EXPECT_EQ(RecvUntilClosed(server, kWait), kOpening);
        }
        EXPECT_TRUE(Logged(TerminatedLine(number, k.exitCode))) << engine_.Log(kService);
        if (!k.logged.empty()) {
            EXPECT_TRUE(Logged(k.logged)) << engine_.Log(kService);
        }
    }
    // A name with control bytes is shown with blanks.
    px::SOCKET player = Player();
    ASSERT_TRUE(SendText(player, kHello + Packet(2, "evil\r\n\thost")));
    EXPECT_EQ(RecvAtLeast(player, 4, kWait), kHelloAnswer);
    EXPECT_TRUE(Logged("\tRequested:\tRealPlayer: evil   host\r\n")) << engine_.Log(kService);
}

TEST_F(RealAudioProxy, PlayersThatDoNotSpeakTheProxyProtocol)
{
    const std::uint16_t openPort = FreeLoopbackPort();
    AddStreamingService(engine_, "RealAudioOpen", "CRealAudioService", openPort, kAllSessionLines, 1, kServer,
                        serverPort_);
    Run();
    ASSERT_TRUE(engine_.WaitForLog("RealAudioOpen", "Service started"));
    const std::string opening = kOpening;

    // Action 0: "Bad Info Passed", the error line, code 0.
    px::SOCKET refused = Player();
    ASSERT_TRUE(SendInPieces(refused, opening, 2, 20)); // fewer than 3 bytes first
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(refused, kWait, &closed), kBadInfo);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Logged("\tError:\tNon proxy request rejected\r\n")) << engine_.Log(kService);
    EXPECT_TRUE(Logged(TerminatedLine(1, 0))) << engine_.Log(kService);

    // Action 1: connected to the non-proxy host and port; what the player
    // sent is its stream's opening, watched as in UDP mode.
    UdpEnd playerData(kPlayer), serverData(kServer);
    px::SOCKET player = Player(openPort);
    const std::string stream = opening + Message(1, BE16(playerData.Port())) + Message(0, "") + "raw";
    ASSERT_TRUE(SendInPieces(player, stream, 2, 20));
    px::SOCKET server = sockets_.Add(AcceptWithin(listener_, kWait));
    ASSERT_NE(server, px::INVALID_SOCKET);
    std::string atServer = RecvAtLeast(server, stream.size(), kWait);
    const std::uint32_t dataPort = ReadBE16(atServer, 9);
    EXPECT_EQ(atServer, opening + Message(1, BE16(dataPort)) + Message(0, "") + "raw");
    ASSERT_TRUE(serverData.SendTo("stream", static_cast<std::uint16_t>(dataPort)));
    EXPECT_EQ(playerData.Receive(kWait).bytes, "stream");
    EXPECT_TRUE(engine_.WaitForLog("RealAudioOpen",
                                   "\tRequested:\tRealPlayer: 127.0.0.3:" + std::to_string(serverPort_) + "\r\n"))
        << engine_.Log("RealAudioOpen");
    EXPECT_EQ(RecvSome(player, kQuiet), ""); // nothing is sent to the player
}

} // namespace
