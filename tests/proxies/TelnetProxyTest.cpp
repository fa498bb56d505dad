// The Telnet proxy end to end: the real engine with a Telnet service on a
// loopback port, clients that check the bytes exactly, loopback servers to
// connect to, and Debian's telnet client.
#include "net/X1SocketException.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/MiniDnsServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kWait = 10000; // only reached when something is wrong

const std::string kGreeting = std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03", 9) + "Pontrix>";
const char kService[] = "Telnet";

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}


class TelnetProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPort();
        engine_.AddQuietRemoteControl();
        engine_.AddTelnetService(kService, port_);
    }

    // Starts the engine. A port that some other program took between its
    // choice and the engine's bind ("Service failed startup") gets the
    // proxy a fresh port and the engine another start.
    void Run()
    {
        for (int attempt = 0;; ++attempt) {
            const std::size_t logStart = engine_.Log(kService).size();
            ASSERT_TRUE(engine_.Start()) << engine_.RunOutput();
            auto started = [&](const char* text) { return engine_.Log(kService).find(text, logStart) != std::string::npos; };
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!started("Service started") && !started("Service failed startup") &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!started("Service failed startup") || attempt == 2)
                break;
            engine_.Stop();
            port_ = FreeLoopbackPort();
            engine_.AddTelnetService(kService, port_);
        }
        ASSERT_TRUE(engine_.Log(kService).find("Service started") != std::string::npos) << engine_.Log(kService);
    }

    // A client that has read the greeting.
    px::SOCKET Client()
    {
        px::SOCKET c = sockets_.Add(ConnectLoopback(port_));
        EXPECT_NE(c, px::INVALID_SOCKET);
        EXPECT_EQ(RecvAtLeast(c, kGreeting.size(), kWait), kGreeting);
        return c;
    }

    // Sends and expects exactly these bytes back (and nothing before them).
    static void Exchange(px::SOCKET c, const std::string& send, const std::string& expected)
    {
        ASSERT_TRUE(SendText(c, send));
        EXPECT_EQ(RecvAtLeast(c, expected.size(), kWait), expected) << "after sending " << testing::PrintToString(send);
    }

    static bool ClosedByProxy(px::SOCKET c)
    {
        bool closed = false;
        std::string rest = RecvUntilClosed(c, kWait, &closed);
        return closed && rest.empty();
    }

    EngineTestBed engine_;
    SocketsToClose sockets_;
    std::uint16_t port_ = 0;
};

TEST_F(TelnetProxy, LineEntryEchoesAndAnswersNegotiation)
{
    Run();
    px::SOCKET c = Client();

    Exchange(c, "\r\n", "\r\nPontrix>");     // CR ignored, LF ends an empty line: prompt again
    Exchange(c, std::string("\0", 1), "\r\nPontrix>");
    Exchange(c, "\ba", "a");                  // BS on an empty line sends nothing
    Exchange(c, "bc\b", "bc\b \b");
    Exchange(c, Bytes({255, 253, 24}), Bytes({255, 252, 24}));  // DO TERMINAL-TYPE: WONT
    Exchange(c, Bytes({255, 254, 3}), Bytes({255, 251, 3}));    // DONT SGA: WILL SGA
    Exchange(c, Bytes({255, 253, 3}), Bytes({255, 251, 3}));    // DO SGA: WILL SGA
    Exchange(c, Bytes({255, 251, 24}) + "d", "d");              // WILL gets no reply
    Exchange(c, Bytes({255, 253, 1}), Bytes({255, 251, 1}));    // DO ECHO: WILL ECHO
    Exchange(c, "\x01\x7f", "\x01\x7f");                        // other bytes are echoed and kept
    Exchange(c, "\b\b", "\b \b\b \b");

    // The line is "abd"; empty it.
    Exchange(c, "\b\b\b", "\b \b\b \b\b \b");

    // DONT ECHO: WONT ECHO, then no echo, no option replies, no prompt.
    Exchange(c, Bytes({255, 254, 1}), Bytes({255, 252, 1}));
    ASSERT_TRUE(SendText(c, std::string("\r\n") + "e" + Bytes({255, 253, 24}) + "\b"));
    // DO ECHO turns it on again; its reply is the first byte to come back.
    Exchange(c, Bytes({255, 253, 1}), Bytes({255, 251, 1}));

    Exchange(c, "QUIT\r\n", "QUIT\r\n");
    EXPECT_TRUE(ClosedByProxy(c));

    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tTelnet: QUIT\r\n"));
}

TEST_F(TelnetProxy, QuitOrExitInAnyCaseEndsWithoutConnecting)
{
    Run();
    for (const char* word : {"quit", "Exit", "EXIT", "qUiT"}) {
        SCOPED_TRACE(word);
        px::SOCKET c = Client();
        Exchange(c, std::string(word) + "\n", std::string(word) + "\r\n");
        EXPECT_TRUE(ClosedByProxy(c));
        EXPECT_TRUE(engine_.WaitForLog(kService, std::string("\tRequested:\tTelnet: ") + word + "\r\n"));
    }
    EXPECT_EQ(engine_.Log(kService).find("Error:"), std::string::npos) << engine_.Log(kService);
}

TEST_F(TelnetProxy, RelaysBothWaysAndReportsTheServersClose)
{
    Run();
    struct Case {
        const char* separator;
    };
    for (Case k : {Case{":"}, Case{" "}}) {
        SCOPED_TRACE(std::string("separator '") + k.separator + "'");
        std::uint16_t serverPort = 0;
        px::SOCKET listener = sockets_.Add(ListenOn("127.0.0.1", serverPort));
        ASSERT_NE(listener, px::INVALID_SOCKET);
        const std::string line = "127.0.0.1" + std::string(k.separator) + std::to_string(serverPort);

        px::SOCKET c = Client();
        Exchange(c, line + "\r\n", line + "\r\nConnecting to host 127.0.0.1...Connected\r\n");
        px::SOCKET server = sockets_.Add(AcceptOrTimeOut(listener, kWait));
        ASSERT_NE(server, px::INVALID_SOCKET);

        // Server to client, small and large.
        ASSERT_TRUE(SendText(server, "hello from the server\r\n"));
        EXPECT_EQ(RecvAtLeast(c, 23, kWait), "hello from the server\r\n");
        std::string block;
        for (int i = 0; block.size() < 100000; ++i)
            block += std::to_string(i) + ",";
        ASSERT_TRUE(SendText(server, block));
        EXPECT_EQ(RecvAtLeast(c, block.size(), kWait), block);

        // Client to server: no echo and no option handling any more; towards
        // a port other than 23 a NUL arrives as LF.
        ASSERT_TRUE(SendText(c, std::string("ls -l\r\0", 7) + Bytes({255, 253, 1})));
        EXPECT_EQ(RecvAtLeast(server, 10, kWait), std::string("ls -l\r\n") + Bytes({255, 253, 1}));
        // A stream long enough to be moved in large passes, its NULs far
        // apart (runs without one pass unchanged, the rest is edited): every
        // NUL arrives as LF, every other byte as it was, in order.
        std::string typed(300000, '\0');
        for (std::size_t i = 0; i < typed.size(); ++i)
            typed[i] = i % 4099 == 7 ? '\0' : static_cast<char>('a' + i % 23);
        std::string expected = typed;
        for (char& ch : expected)
            if (ch == '\0')
                ch = '\n';
        ASSERT_TRUE(SendText(c, typed));
        EXPECT_TRUE(RecvAtLeast(server, expected.size(), kWait) == expected) << "a NUL or its neighbours went wrong";

        // What the server says last arrives before the proxy's own text.
        ASSERT_TRUE(SendText(server, "bye\r\n"));
        px::CloseSocket(server);
        sockets_.all.back() = px::INVALID_SOCKET;
        bool closed = false;
        EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "bye\r\nConnection terminated by remote host\r\n");
        EXPECT_TRUE(closed);

        // Logged with LogOptions 219: requested and traffic, no created or terminated lines.
        const std::string requested = "\tRequested:\tTelnet: 127.0.0.1:" + std::to_string(serverPort) + "\r\n";
        EXPECT_TRUE(engine_.WaitForLog(kService, requested)) << engine_.Log(kService);
    }
    ASSERT_TRUE(engine_.WaitForLog(kService, "\tTraffic\t "));
    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("Created:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Terminated"), std::string::npos) << log;
    // time, client, user, ten-digit session number, then the event.
    EXPECT_NE(log.find("\t127.0.0.1\tGuest\t0000000001\tRequested:\tTelnet: 127.0.0.1:"), std::string::npos) << log;
}

TEST_F(TelnetProxy, FailedConnectionsLeaveTheSessionInLineEntry)
{
    Run();
    const std::string refused = X1SocketException::TextForCode(10061);
    const std::uint16_t closedPort = FreeLoopbackPort();
    px::SOCKET c = Client();

    struct Case {
        std::string line;
        std::string host;
    };
    for (const Case& k : {Case{"127.0.0.1:" + std::to_string(closedPort), "127.0.0.1"},
                          Case{"127.0.0.1:abc", "127.0.0.1"}}) { // no digits: port 0
        SCOPED_TRACE(k.line);
        // The failure text and CR LF; no new prompt.
        Exchange(c, k.line + "\n", k.line + "\r\nConnecting to host " + k.host + "..." + refused + "\r\n");
    }

    // The session takes the next line as before and connects.
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenOn("127.0.0.1", serverPort));
    const std::string line = "127.0.0.1:" + std::to_string(serverPort);
    Exchange(c, line + "\n", line + "\r\nConnecting to host 127.0.0.1...Connected\r\n");
    px::SOCKET server = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    ASSERT_TRUE(SendText(server, "up"));
    EXPECT_EQ(RecvAtLeast(c, 2, kWait), "up");

    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tCaught socket exception in "
                                             "CTelnetSession::ProcessConnectRequest() " + refused + "\r\n"));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tTelnet: 127.0.0.1:0\r\n"));
}

TEST_F(TelnetProxy, TabsInAHostLineCannotForgeLogFields)
{
    MiniDnsServer dns; // the name is looked up here, and is not found
    engine_.SetText("Settings", "NameServers", dns.ServerText());
    Run();
    px::SOCKET c = Client();
    const std::string line = "nohost\tmallory\t0000000099\tforged";
    ASSERT_TRUE(SendText(c, line + "\n"));
    ASSERT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tTelnet: nohost mallory 0000000099 forged\r\n"))
        << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    const std::size_t end = log.find("forged\r\n");
    const std::size_t start = log.rfind('\n', end) + 1;
    const std::string requested = log.substr(start, end - start);
    // time, client, user, number, "Requested:", description
    EXPECT_EQ(std::count(requested.begin(), requested.end(), '\t'), 5) << requested;
    EXPECT_EQ(log.find("mallory\t"), std::string::npos) << log;
}

TEST_F(TelnetProxy, AccessDeniedByLocationAndByRequestFilter)
{
    // Access only from 10.0.0.*: the loopback client is refused at once.
    const std::uint16_t elsewherePort = FreeLoopbackPort();
    engine_.AddTelnetService("Elsewhere", elsewherePort);
    const std::string elsewhere = "Services\\Elsewhere\\AccessRights";
    engine_.SetDWORD(elsewhere, "IncludeDefaultRights", 0);
    engine_.SetText(elsewhere + "\\Recipient0", "UserName", "Everyone");
    engine_.SetDWORD(elsewhere + "\\Recipient0", "SpecifyLocation", 1);
    engine_.SetDWORD(elsewhere + "\\Recipient0\\IncludedLocations", "10.0.0.*", 0);
    // Access for requests that the (empty) request filters accept: the
    // client gets its prompt, and is refused once it names a destination.
    const std::string filtered = std::string("Services\\") + kService + "\\AccessRights";
    engine_.SetDWORD(filtered, "IncludeDefaultRights", 0);
    engine_.SetText(filtered + "\\Recipient0", "UserName", "Everyone");
    engine_.SetDWORD(filtered + "\\Recipient0", "SpecifyRequest", 1);
    Run();
    ASSERT_TRUE(engine_.WaitForLog("Elsewhere", "Service started"));

    px::SOCKET refused = sockets_.Add(ConnectLoopback(elsewherePort));
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(refused, kWait, &closed), "Access Denied\r\n");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(engine_.WaitForLog("Elsewhere", "\t127.0.0.1\tGuest\t0000000001\tFailed authorisation:\tTelnet:\r\n"))
        << engine_.Log("Elsewhere");

    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "127.0.0.1:9\n"));
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "127.0.0.1:9\r\nAccess Denied\r\n");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tFailed authorisation:\tTelnet: 127.0.0.1:9\r\n")) << engine_.Log(kService);
}

TEST_F(TelnetProxy, NegotiationsAreReplayedToPort23)
{
    // Port 23 on a loopback address of this test's own, held from the start:
    // copies of this test running side by side each find another address.
    std::string host;
    px::SOCKET listener = px::INVALID_SOCKET;
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50 && listener == px::INVALID_SOCKET; ++attempt) {
        host = "127.0.23." + std::to_string(std::uniform_int_distribution<int>(1, 254)(random));
        std::uint16_t port23 = 23;
        listener = ListenOn(host.c_str(), port23);
    }
    if (listener == px::INVALID_SOCKET)
        GTEST_SKIP() << "port 23 cannot be listened on here (not root, or in use)";
    sockets_.Add(listener);
    Run();

    auto connectTo23 = [&](px::SOCKET c, px::SOCKET listener) {
        Exchange(c, host + "\r\n", host + "\r\nConnecting to host " + host + "...Connected\r\n");
        return sockets_.Add(AcceptOrTimeOut(listener, kWait));
    };

    // Each negotiation is replayed as recorded, DONT SGA as DO SGA.
    px::SOCKET c = Client();
    Exchange(c, Bytes({255, 253, 1, 255, 254, 3, 255, 251, 24, 255, 253, 5}),
             Bytes({255, 251, 1, 255, 251, 3, 255, 252, 5}));
    px::SOCKET server = connectTo23(c, listener);
    ASSERT_NE(server, px::INVALID_SOCKET);
    ASSERT_TRUE(SendText(c, std::string("\0Z", 2))); // towards port 23 a NUL stays a NUL
    EXPECT_EQ(RecvAtLeast(server, 14, kWait),
              Bytes({255, 253, 1, 255, 253, 3, 255, 251, 24, 255, 253, 5}) + std::string("\0Z", 2));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tTelnet: " + host + "\r\n"));

    // Only the first 256 negotiations are recorded; all of them are answered.
    px::SOCKET many = Client();
    std::string asked;
    std::string answers;
    for (int i = 0; i < 300; ++i) {
        asked += Bytes({255, 253, 24});
        answers += Bytes({255, 252, 24});
    }
    Exchange(many, asked, answers);
    px::SOCKET server2 = connectTo23(many, listener);
    ASSERT_TRUE(SendText(many, "Z"));
    std::string replay = RecvAtLeast(server2, 256 * 3 + 1, kWait);
    EXPECT_EQ(replay, std::string(asked, 0, 256 * 3) + "Z");
}

TEST_F(TelnetProxy, RealTelnetClientReachesALoopbackServer)
{
    Run();
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenOn("127.0.0.1", serverPort));

    InteractiveProgram telnet("telnet", {"127.0.0.1", std::to_string(port_)});
    ASSERT_TRUE(telnet.WaitForOutput("Pontrix>", kWait)) << telnet.Output();
    ASSERT_TRUE(telnet.Write("127.0.0.1 " + std::to_string(serverPort) + "\n"));
    ASSERT_TRUE(telnet.WaitForOutput("Connecting to host 127.0.0.1...Connected", kWait)) << telnet.Output();

    px::SOCKET server = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    ASSERT_NE(server, px::INVALID_SOCKET) << telnet.Output();
    ASSERT_TRUE(SendText(server, "Welcome to the loopback server\r\n"));
    ASSERT_TRUE(telnet.WaitForOutput("Welcome to the loopback server", kWait)) << telnet.Output();

    ASSERT_TRUE(telnet.Write("hello server\n"));
    std::string received;
    for (int i = 0; i < 100 && received.find("hello server") == std::string::npos; ++i)
        received += RecvSome(server, 100);
    EXPECT_NE(received.find("hello server"), std::string::npos) << testing::PrintToString(received);

    ASSERT_TRUE(SendText(server, "Goodbye\r\n"));
    px::CloseSocket(server);
    sockets_.all.back() = px::INVALID_SOCKET;
    EXPECT_TRUE(telnet.WaitForOutput("Goodbye\r\nConnection terminated by remote host", kWait)) << telnet.Output();
    EXPECT_NE(telnet.Wait(kWait), -2) << telnet.Output();
}

TEST_F(TelnetProxy, AClientThatReadsLateStillGetsEverythingThenTheCloseText)
{
    Run();
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenOn("127.0.0.1", serverPort));
    ASSERT_NE(listener, px::INVALID_SOCKET);
    const std::string line = "127.0.0.1:" + std::to_string(serverPort);
    px::SOCKET c = Client();
    Exchange(c, line + "\r\n", line + "\r\nConnecting to host 127.0.0.1...Connected\r\n");
    px::SOCKET server = AcceptOrTimeOut(listener, kWait);
    ASSERT_NE(server, px::INVALID_SOCKET);

    // More than the buffers on the way hold while the client reads nothing;
    // the server sends it all and closes.
    std::string bulk;
    for (int i = 0; bulk.size() < (std::size_t{24} << 20); ++i)
        bulk += std::to_string(i) + ";";
    std::thread sender([&] {
        SendText(server, bulk);
        px::CloseSocket(server);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool closed = false;
    std::string got = RecvUntilClosed(c, kWait, &closed);
    sender.join();
    EXPECT_TRUE(closed);
    ASSERT_EQ(got.size(), bulk.size() + 38);
    EXPECT_TRUE(got == bulk + "Connection terminated by remote host\r\n") << "the stream arrived changed";
}

} // namespace

namespace {

// A client that types without ever reading what line entry sends back
// (echoes, prompts, option replies) must not hold the session's thread in a
// send: once it stops typing, its idle time-out ends the session.
TEST_F(TelnetProxy, AClientThatNeverReadsItsEchoesIsEndedByItsIdleTimeOut)
{
    engine_.SetDWORD("Services\\" + std::string(kService), "TimeOutSessions", 1);
    engine_.SetDWORD("Services\\" + std::string(kService), "SessionTimeout", 2);
    Run();
    px::SOCKET c = sockets_.Add(ConnectLoopback(port_));
    ASSERT_NE(c, px::INVALID_SOCKET);
    // Empty lines (each answered with a new line and a prompt) and option
    // requests (each answered), far more than every buffer on the way holds.
    std::string flood;
    while (flood.size() < (std::size_t{16} << 20))
        flood += "\n\n\n\n" + Bytes({255, 253, 24});
    std::size_t sent = 0;
    px::TimedSend(c, flood.data(), flood.size(), 3000, &sent);
    EXPECT_LT(sent, flood.size()) << "the gateway kept taking input it could not answer";
    // Stopped typing, still not reading: the idle time-out ends the session
    // (its traffic line is written as it ends).
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tTraffic\t", 20000)) << engine_.Log(kService);
}

} // namespace
