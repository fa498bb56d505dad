// The FTP proxy end to end: the real engine with an FTP service on a
// loopback port; the test plays client and server byte for byte where the
// bytes matter, and runs lftp and curl against pyftpdlib for everything else.
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/ProxyServiceTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kWait = 10000; // only reached when something is wrong

const char kService[] = "FTP";
const std::string kGreeting = "220 Pontrix Engine FTP Gateway ready\r\n";


// Reads until the text holds what (or the time runs out).
std::string RecvUntilContains(px::SOCKET s, const std::string& what)
{
    std::string text;
    for (int i = 0; i < 100 && text.find(what) == std::string::npos; ++i)
        text += RecvSome(s, 100);
    return text;
}

std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// "a,b,c,d,p1,p2" of 127.0.0.1 and port.
std::string HostPort(const char* address, std::uint16_t port)
{
    std::string text = address;
    for (char& c : text)
        if (c == '.')
            c = ',';
    return text + "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

// The port of the six numbers in "... (a,b,c,d,p1,p2)".
std::uint16_t PortOf(const std::string& reply)
{
    std::size_t open = reply.find('(');
    unsigned n[6] = {};
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
        return 0;
    return static_cast<std::uint16_t>(n[4] * 256 + n[5]);
}

std::string SampleBytes(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

class FTPProxy : public ProxyServiceTest {
protected:
    // Failed authorisation, requested, traffic, terminated, service and error lines.
    static constexpr std::uint32_t kLogOptions = 2 + 8 + 16 + 32 + 64 + 128;

    FTPProxy() : ProxyServiceTest(kService, "CFTPService", kGreeting, kLogOptions) {}

    // A client logged in at a scripted server through the gateway: the
    // server's socket, after its greeting and the gateway's USER line.
    px::SOCKET LoginAtScriptedServer(px::SOCKET c, px::SOCKET listener, std::uint16_t serverPort,
                                     const std::string& greeting = "220 scripted server\r\n")
    {
        EXPECT_TRUE(SendText(c, "USER joe@127.0.0.1:" + std::to_string(serverPort) + "\r\n"));
        px::SOCKET s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
        EXPECT_NE(s, px::INVALID_SOCKET);
        EXPECT_TRUE(SendText(s, greeting));
        EXPECT_EQ(RecvAtLeast(s, 10, kWait), "USER joe\r\n");
        return s;
    }
};

// ---- the gateway's own replies ----------------------------------------------------------

TEST_F(FTPProxy, BeforeLoginCommandsAndBadUserLinesKeepTheSession)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    px::SOCKET c = Client();
    struct Case {
        std::string send;
        std::string reply;
    };
    const std::string badUser = "500 Bad username format - format is user@host:port\r\n";
    for (const Case& k : {Case{"FEAT\r\n", "530 Please login with USER first\r\n"},
                          Case{"AUTH TLS\r\n", "530 Please login with USER first\r\n"},
                          Case{"PASV\r\n", "530 Please login with USER first\r\n"},
                          Case{"USER joe\r\n", badUser},                  // no '@', non-proxy action 0
                          Case{"USER joe@127.0.0.1:0\r\n", badUser},      // port 0
                          Case{"USER joe@127.0.0.1:65536\r\n", badUser},  // above 65535
                          Case{"USER joe@127.0.0.1:x\r\n", badUser},      // no digits
                          Case{"USER joe@\r\n", badUser},                 // no host
                          Case{std::string(9000, 'A') + "\r\n", "500 Line too long\r\n"},
                          Case{"NOOP\r\n", "530 Please login with USER first\r\n"}}) {
        SCOPED_TRACE(k.send.substr(0, 40));
        Exchange(c, k.send, c, k.reply);
    }
    // A line of 8192 bytes with its line end is taken; one byte more is not.
    Exchange(c, "NOOP " + std::string(8192 - 7, 'x') + "\r\n", c, "530 Please login with USER first\r\n");
    Exchange(c, "NOOP " + std::string(8192 - 6, 'x') + "\r\n", c, "500 Line too long\r\n");
    // Client text reaches the log with its control characters as blanks.
    Exchange(c, "USER j\to\x01" "e\r\n", c, badUser);
    Exchange(c, "quit\r\n", c, "221 Goodbye\r\n");
    EXPECT_TRUE(ClosedByPeer(c));

    ASSERT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 0\r\n")) << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    EXPECT_NE(log.find("\tError:\tBad Username format - user sent USER joe\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tError:\tBad Username format - user sent USER joe@127.0.0.1:65536\r\n"), std::string::npos);
    EXPECT_NE(log.find("\tError:\tBad Username format - user sent USER j o e\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Requested"), std::string::npos) << log;
}

TEST_F(FTPProxy, GreetingLoginAndPipelinedLines)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();

    // USER, PASS and NOOP in one write, before the server has even greeted:
    // the gateway's USER line still goes first, then each line in order.
    ASSERT_TRUE(SendText(c, "USER joe@127.0.0.1:" + std::to_string(serverPort) + "\r\nPASS secret\r\nNOOP\r\n"));
    px::SOCKET s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    ASSERT_NE(s, px::INVALID_SOCKET);
    // A multi-line greeting whose middle line has no code, in pieces.
    ASSERT_TRUE(SendText(s, "220-Welcome\r\n  to the scripted"));
    ASSERT_TRUE(SendText(s, " server\r\n220-more\r\n220 ready\r\n"));
    const std::string forwarded = "USER joe\r\nPASS secret\r\nNOOP\r\n";
    EXPECT_EQ(RecvAtLeast(s, forwarded.size(), kWait), forwarded);
    // Replies in one block, and a multi-line one: each reaches the client.
    Exchange(s, "331 Password\r\n230 Logged in\r\n211-Features:\r\n PASV\r\n211 End\r\n200 NOOP ok\r\n", c,
             "331 Password\r\n230 Logged in\r\n211-Features:\r\n PASV\r\n211 End\r\n200 NOOP ok\r\n");
    // A line in two pieces.
    ASSERT_TRUE(SendText(c, "SY"));
    Exchange(c, "ST\r\n", s, "SYST\r\n");

    const std::string requested = "\tRequested:\tFTP: joe at 127.0.0.1:" + std::to_string(serverPort) + "\r\n";
    EXPECT_TRUE(engine_.WaitForLog(kService, requested)) << engine_.Log(kService);

    // The server closes: its last reply first, then the end with code 0.
    ASSERT_TRUE(SendText(s, "221 Bye\r\n"));
    sockets_.Close(s);
    EXPECT_TRUE(ClosedByPeer(c, "221 Bye\r\n"));
    ASSERT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 0\r\n")) << engine_.Log(kService);
    EXPECT_EQ(engine_.Log(kService).find("secret"), std::string::npos) << engine_.Log(kService);
}

TEST_F(FTPProxy, SecondUserLineReplacesTheServerAndClientCloseEndsWithCode1)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t firstPort = 0, secondPort = 0;
    px::SOCKET first = sockets_.Add(ListenLoopback(firstPort));
    px::SOCKET second = sockets_.Add(ListenLoopback(secondPort));
    px::SOCKET c = Client();
    px::SOCKET s1 = LoginAtScriptedServer(c, first, firstPort);
    Exchange(s1, "331 one\r\n", c, "331 one\r\n");
    px::SOCKET s2 = LoginAtScriptedServer(c, second, secondPort);
    EXPECT_TRUE(ClosedByPeer(s1)); // the old server connection went first
    Exchange(s2, "331 two\r\n", c, "331 two\r\n");
    sockets_.Close(c);
    EXPECT_TRUE(ClosedByPeer(s2));
    EXPECT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 1\r\n")) << engine_.Log(kService);
}

TEST_F(FTPProxy, PassiveModeRewritesThe227AndNeverReachesAThirdHost)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);

    // The server's data listener, and one on a third host with the same port.
    std::uint16_t dataPort = 0;
    px::SOCKET serverData = sockets_.Add(ListenOn("127.0.0.1", dataPort));
    std::uint16_t thirdPort = dataPort;
    px::SOCKET third = sockets_.Add(ListenOn("127.0.0.9", thirdPort));

    Exchange(c, "PASV\r\n", s, "PASV\r\n");
    // The reply names the third host; a 200 follows in the same block.
    ASSERT_TRUE(SendText(s, "227 Entering Passive Mode (" + HostPort("127.0.0.9", dataPort) + ").\r\n200 Next\r\n"));
    std::string reply = RecvUntilContains(c, "200 Next\r\n");
    ASSERT_EQ(reply.compare(0, 37, "227 Entering passive mode (127,0,0,1,"), 0) << reply;
    const std::uint16_t gatewayPort = PortOf(reply);
    ASSERT_NE(gatewayPort, 0);
    EXPECT_EQ(reply.substr(reply.find(')')), ")\r\n200 Next\r\n");

    // A foreign machine may not use the data listener; the client still can.
    px::SOCKET foreign = sockets_.Add(ConnectLoopback(gatewayPort, "127.0.0.2"));
    ASSERT_NE(foreign, px::INVALID_SOCKET);
    EXPECT_TRUE(ClosedByPeer(foreign));
    px::SOCKET clientData = sockets_.Add(ConnectLoopback(gatewayPort));
    ASSERT_NE(clientData, px::INVALID_SOCKET);
    px::SOCKET data = sockets_.Add(AcceptOrTimeOut(serverData, kWait));
    ASSERT_NE(data, px::INVALID_SOCKET);
    EXPECT_EQ(AcceptOrTimeOut(third, 200), px::INVALID_SOCKET);

    // Both ways, byte for byte; the server's close ends the transfer only.
    const std::string down = SampleBytes(300000, 1);
    const std::string up = SampleBytes(70000, 2);
    ASSERT_TRUE(SendText(clientData, up));
    EXPECT_EQ(RecvAtLeast(data, up.size(), kWait), up);
    ASSERT_TRUE(SendText(data, down));
    sockets_.Close(data);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(clientData, kWait, &closed), down);
    EXPECT_TRUE(closed);
    Exchange(s, "226 Done\r\n", c, "226 Done\r\n");

    // Unreadable 227 replies get a 425.
    for (const char* bad : {"227 Entering Passive Mode\r\n", "227 (127,0,0,1,300,1)\r\n", "227 (127,0,0,1,0,0)\r\n"}) {
        SCOPED_TRACE(bad);
        Exchange(c, "PASV\r\n", s, "PASV\r\n");
        Exchange(s, bad, c, "425 Cannot open data connection\r\n");
    }

    sockets_.Close(c);
    ASSERT_TRUE(engine_.WaitForLog(kService, "\tTraffic\t ")) << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    EXPECT_NE(log.find("\tError:\tRefused data connection from 127.0.0.2 - expected 127.0.0.1\r\n"), std::string::npos)
        << log;
    // The data bytes are in the traffic line: to the client, from the client,
    // to the server, from the server (each with the control bytes).
    unsigned toClient = 0, fromClient = 0, toServer = 0, fromServer = 0;
    std::size_t at = log.find("\tTraffic\t ");
    ASSERT_EQ(std::sscanf(log.c_str() + at, "\tTraffic\t %u\t%u\t%u\t%u", &toClient, &fromClient, &toServer, &fromServer),
              4);
    EXPECT_GT(toClient, down.size());
    EXPECT_LT(toClient, down.size() + 1000);
    EXPECT_GT(fromClient, up.size());
    EXPECT_LT(fromClient, up.size() + 1000);
    EXPECT_GT(toServer, up.size());
    EXPECT_GT(fromServer, down.size());
}

TEST_F(FTPProxy, DataListenerClosesAfterItsTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);
    Exchange(c, "PASV\r\n", s, "PASV\r\n");
    ASSERT_TRUE(SendText(s, "227 Entering Passive Mode (127,0,0,1,4,1)\r\n"));
    const std::uint16_t gatewayPort = PortOf(RecvUntilContains(c, ")\r\n"));
    ASSERT_NE(gatewayPort, 0);
    // A stranger is turned away; after 30 s nobody gets in any more.
    px::SOCKET foreign = sockets_.Add(ConnectLoopback(gatewayPort, "127.0.0.2"));
    EXPECT_TRUE(ClosedByPeer(foreign));
    // The time-out is the engine's timer, which a loaded machine delays:
    // wait (without connecting, which would be a data connection) for the
    // listening socket to go, then try it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!CanListenOn("127.0.0.1", gatewayPort) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ConnectLoopback(gatewayPort), px::INVALID_SOCKET);
    // The control connection goes on.
    Exchange(c, "NOOP\r\n", s, "NOOP\r\n");
    EXPECT_EQ(engine_.Log(kService).find("Terminated"), std::string::npos) << engine_.Log(kService) << engine_.RunOutput();
}

TEST_F(FTPProxy, ActiveModeRewritesPortAndRefusesBounces)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);

    struct Case {
        std::string send;
        std::string reply;
    };
    for (const Case& k : {Case{"PORT 127,0,0,2,0,25\r\n", "500 Bad Port command\r\n"},   // another host
                          Case{"PORT 10,0,0,5,4,1\r\n", "500 Bad Port command\r\n"},
                          Case{"PORT 127,0,0,1,300,1\r\n", "500 Bad Port command\r\n"},  // a byte above 255
                          Case{"PORT 383,0,0,1,4,1\r\n", "500 Bad Port command\r\n"},    // 383 = 127 + 256
                          Case{"PORT 127,0,0,1,0,0\r\n", "500 Bad Port command\r\n"},    // port 0
                          Case{"PORT 127,0,0,1\r\n", "500 Bad Port command\r\n"},
                          Case{"EPSV\r\n", "500 EPSV/EPRT not supported through this gateway\r\n"},
                          Case{"EPRT |1|127.0.0.1|5000|\r\n", "500 EPSV/EPRT not supported through this gateway\r\n"}}) {
        SCOPED_TRACE(k.send);
        Exchange(c, k.send, c, k.reply);
    }

    // A good PORT, with a NOOP behind it in the same write.
    std::uint16_t clientPort = 0;
    px::SOCKET clientListener = sockets_.Add(ListenOn("127.0.0.1", clientPort));
    ASSERT_TRUE(SendText(c, "PORT " + HostPort("127.0.0.1", clientPort) + "\r\nNOOP\r\n"));
    std::string port = RecvUntilContains(s, "NOOP\r\n");
    ASSERT_EQ(port.compare(0, 15, "PORT 127,0,0,1,"), 0) << port;
    unsigned p1 = 0, p2 = 0;
    ASSERT_EQ(std::sscanf(port.c_str() + 15, "%u,%u", &p1, &p2), 2) << port;
    EXPECT_EQ(port.substr(port.find("\r\n")), "\r\nNOOP\r\n");
    Exchange(s, "200 PORT ok\r\n200 NOOP ok\r\n", c, "200 PORT ok\r\n200 NOOP ok\r\n");

    // The server connects to the gateway, the gateway to the client.
    const std::uint16_t gatewayPort = static_cast<std::uint16_t>(p1 * 256 + p2);
    px::SOCKET foreign = sockets_.Add(ConnectLoopback(gatewayPort, "127.0.0.3"));
    EXPECT_TRUE(ClosedByPeer(foreign));
    px::SOCKET serverData = sockets_.Add(ConnectLoopback(gatewayPort));
    ASSERT_NE(serverData, px::INVALID_SOCKET);
    px::SOCKET clientData = sockets_.Add(AcceptOrTimeOut(clientListener, kWait));
    ASSERT_NE(clientData, px::INVALID_SOCKET);
    const std::string upload = SampleBytes(200000, 3);
    ASSERT_TRUE(SendText(clientData, upload));
    sockets_.Close(clientData);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(serverData, kWait, &closed), upload);
    EXPECT_TRUE(closed);

    const std::string log = engine_.Log(kService);
    EXPECT_NE(log.find("\tError:\tBad Port command - user sent PORT 127,0,0,2,0,25\r\n"), std::string::npos) << log;
}

TEST_F(FTPProxy, OverlongServerLineEndsTheSession)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);
    ASSERT_TRUE(SendText(s, "331 " + std::string(9000, 'x')));
    EXPECT_TRUE(ClosedByPeer(c, "421 Server reply line too long\r\n"));
    EXPECT_TRUE(ClosedByPeer(s));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tServer sent a reply line longer than 8192 bytes - terminating\r\n"))
        << engine_.Log(kService);
    EXPECT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 1\r\n"));
}

TEST_F(FTPProxy, RefusedConnectionsAndAccess)
{
    AddService("Denied");
    const std::string rights = "Services\\Denied\\AccessRights";
    engine_.SetDWORD(rights, "IncludeDefaultRights", 0);
    engine_.SetText(rights + "\\Recipient0", "UserName", "Everyone");
    engine_.SetDWORD(rights + "\\Recipient0", "SpecifyLocation", 1);
    engine_.SetDWORD(rights + "\\Recipient0\\IncludedLocations", "10.0.0.*", 0);
    ASSERT_NO_FATAL_FAILURE(Run());
    px::SOCKET refused = sockets_.Add(ConnectLoopback(Port("Denied")));
    EXPECT_TRUE(ClosedByPeer(refused, "500 Pontrix Engine Access Denied\r\n"));

    // A server that is not there: the reason, then the end.
    const std::uint16_t closedPort = FreeLoopbackPort();
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe@127.0.0.1:" + std::to_string(closedPort) + "\r\n"));
    EXPECT_TRUE(ClosedByPeer(c, "421 Connection refused by Remote Host\r\n"));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tCaught socket exception in CFTPSession::OnRead() Connection "
                                             "refused by Remote Host - terminating\r\n"))
        << engine_.Log(kService);
}

} // namespace

TEST_F(FTPProxy, NonProxyRequestsGoToTheConfiguredServer)
{
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    engine_.SetDWORD(std::string("Services\\") + kService, "NonProxyRequestAction", 1);
    engine_.SetText(std::string("Services\\") + kService, "NonProxyRequestHost", "127.0.0.1");
    engine_.SetDWORD(std::string("Services\\") + kService, "NonProxyRequestPort", serverPort);
    ASSERT_NO_FATAL_FAILURE(Run());
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe\r\n"));
    px::SOCKET s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    ASSERT_NE(s, px::INVALID_SOCKET);
    Exchange(s, "220 ready\r\n", s, "USER joe\r\n");
    Exchange(s, "331 Password\r\n", c, "331 Password\r\n");
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tFTP: joe at 127.0.0.1:" + std::to_string(serverPort) +
                                             "\r\n"))
        << engine_.Log(kService);
}

// A request filter on "FTP Username" (session detail 20): joe may, eve may not.
TEST_F(FTPProxy, RequestFilterOnTheFTPUsername)
{
    AllowOnlyRequestsWithText("joe only", 20, "joe");
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));

    px::SOCKET c = Client();
    px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);
    Exchange(s, "331 Password\r\n", c, "331 Password\r\n");

    px::SOCKET refused = Client();
    ASSERT_TRUE(SendText(refused, "USER eve@127.0.0.1:" + std::to_string(serverPort) + "\r\n"));
    EXPECT_TRUE(ClosedByPeer(refused, "500 Pontrix Engine Access Denied\r\n"));
    EXPECT_EQ(AcceptOrTimeOut(listener, 200), px::INVALID_SOCKET);
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tFailed authorisation:\tFTP: eve at 127.0.0.1:" +
                                             std::to_string(serverPort) + "\r\n"))
        << engine_.Log(kService);
}

TEST_F(FTPProxy, UpstreamGatewayGetsTheUserLineWithTheServer)
{
    // "Chain" hands every login to an upstream FTP proxy (the scripted server).
    std::uint16_t upstreamPort = 0;
    px::SOCKET upstream = sockets_.Add(ListenLoopback(upstreamPort));
    AddService("Chain");
    engine_.SetDWORD("Services\\Chain", "ConnectMethod", 1);
    engine_.SetText("Services\\Chain", "ProxyServer", "127.0.0.1");
    engine_.SetDWORD("Services\\Chain", "ProxyPort", upstreamPort);
    ASSERT_NO_FATAL_FAILURE(Run());
    const std::uint16_t chainPort = Port("Chain");
    struct Case {
        std::string user;
        std::string login;
        std::string description;
    };
    for (const Case& k : {Case{"joe@ftp.example.org", "USER joe@ftp.example.org\r\n", "FTP: joe at ftp.example.org"},
                          Case{"joe@ftp.example.org:2121", "USER joe@ftp.example.org:2121\r\n",
                               "FTP: joe at ftp.example.org:2121"}}) {
        SCOPED_TRACE(k.user);
        px::SOCKET c = Client(chainPort);
        ASSERT_TRUE(SendText(c, "USER " + k.user + "\r\n"));
        px::SOCKET s = sockets_.Add(AcceptOrTimeOut(upstream, kWait));
        ASSERT_NE(s, px::INVALID_SOCKET);
        Exchange(s, "220 Pontrix Engine FTP Gateway ready\r\n", s, k.login);
        Exchange(s, "331 Password\r\n", c, "331 Password\r\n");
        EXPECT_TRUE(engine_.WaitForLog("Chain", "\tRequested:\t" + k.description + "\r\n")) << engine_.Log("Chain");
    }
}

// ---- real clients against a real server ---------------------------------------------------

namespace {

// pyftpdlib on 127.0.0.1 with an ephemeral port, the user joe (password
// secret) at home in root, and a greeting of more than one line.
const char kFTPServerScript[] = R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
import logging
logging.basicConfig(level=logging.ERROR)
authorizer = DummyAuthorizer()
authorizer.add_user("joe", "secret", sys.argv[1], perm="elradfmwMT")
class Handler(FTPHandler):
    pass
Handler.authorizer = authorizer
Handler.banner = "Welcome to the loopback FTP server of this test.\r\nIt greets on more than one line, as many servers do."
server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.address[1], flush=True)
server.serve_forever()
)";

// A SOCKS 4 server on 127.0.0.1 with an ephemeral port that grants every CONNECT.
const char kSOCKS4Script[] = R"(
import socket, socketserver, struct, threading
class Relay(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        head = b""
        while len(head) < 8 or not head[8:].count(b"\0"):
            more = c.recv(512)
            if not more:
                return
            head += more
        port, = struct.unpack(">H", head[2:4])
        address = socket.inet_ntoa(head[4:8])
        print("CONNECT", address, port, flush=True)
        s = socket.create_connection((address, port))
        c.sendall(b"\0\x5a" + head[2:8])
        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            finally:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        t = threading.Thread(target=pump, args=(s, c), daemon=True)
        t.start()
        pump(c, s)
        t.join()
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Relay)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
)";

// A program that prints "PORT <n>" once it listens, run until the test ends.
class LoopbackPeer {
public:
    LoopbackPeer(const std::string& script, const std::string& dir, const std::vector<std::string>& args)
    {
        const std::string path = dir + "/" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".py";
        WriteFile(path, script);
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        program_ = std::make_unique<BackgroundProgram>("/usr/bin/python3", all);
        if (program_->WaitForOutput("\n", 10000)) {
            unsigned port = 0;
            if (std::sscanf(program_->Out().c_str(), "PORT %u", &port) == 1)
                port_ = static_cast<std::uint16_t>(port);
        }
    }
    std::uint16_t Port() const { return port_; }
    std::string Output() const { return program_->Out() + program_->Err(); }

private:
    std::unique_ptr<BackgroundProgram> program_;
    std::uint16_t port_ = 0;
};

bool HavePyftpdlib()
{
    return RunProgram("/usr/bin/python3", {"-c", "import pyftpdlib"}).exitCode == 0;
}

bool HaveProgram(const std::string& name)
{
    return RunProgram("/bin/sh", {"-c", "command -v " + name}).exitCode == 0;
}

class FTPProxyClients : public FTPProxy {
protected:
    void SetUp() override
    {
        if (!HavePyftpdlib())
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
        FTPProxy::SetUp();
        root_ = dir_.Path() + "/root";
        local_ = dir_.Path() + "/local";
        ::mkdir(root_.c_str(), 0700);
        ::mkdir(local_.c_str(), 0700);
        big_ = SampleBytes(3 * 1024 * 1024 + 17, 7);
        WriteFile(root_ + "/big.bin", big_);
        WriteFile(root_ + "/small.txt", "hello through the gateway\n");
        server_ = std::make_unique<LoopbackPeer>(kFTPServerScript, dir_.Path(), std::vector<std::string>{root_});
        ASSERT_NE(server_->Port(), 0) << server_->Output();
    }

    // The gateway's user name for joe at the test server.
    std::string GatewayUser() const { return "joe@127.0.0.1:" + std::to_string(server_->Port()); }

    // ftp://joe%40127.0.0.1%3Aport:secret@127.0.0.1:gateway/path
    std::string CurlURL(const std::string& path, std::uint16_t gateway = 0) const
    {
        return "ftp://joe%40127.0.0.1%3A" + std::to_string(server_->Port()) + ":secret@127.0.0.1:" +
               std::to_string(gateway != 0 ? gateway : port_) + "/" + path;
    }

    ProgramResult Curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-sS", "--max-time", "30"});
        return RunProgram("/usr/bin/curl", args);
    }

    // lftp with its default settings, plus those given, on a home of its own.
    ProgramResult Lftp(const std::string& settings, const std::string& commands)
    {
        const std::string script = "set net:max-retries 1; set net:timeout 15; " + settings + "; open -u '" +
                                   GatewayUser() + ",secret' -p " + std::to_string(port_) + " 127.0.0.1; " + commands;
        return RunProgram("/usr/bin/env", {"HOME=" + dir_.Path(), "/usr/bin/lftp", "-c", script});
    }

    TempDir dir_;
    std::string root_;
    std::string local_;
    std::string big_;
    std::unique_ptr<LoopbackPeer> server_;
};

TEST_F(FTPProxyClients, CurlDownloadsListsAndUploadsInEveryMode)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    int n = 0;
    for (const Case& k : {Case{"EPSV first, then PASV", {}},
                          Case{"PASV", {"--disable-epsv"}},
                          Case{"active: EPRT first, then PORT", {"-P", "-"}},
                          Case{"active PORT", {"-P", "-", "--disable-eprt"}}}) {
        SCOPED_TRACE(k.name);
        const std::string out = local_ + "/down" + std::to_string(++n);
        std::vector<std::string> get = k.options;
        get.insert(get.end(), {"-o", out, CurlURL("big.bin")});
        ProgramResult r = Curl(get);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(out) == big_) << "download differs, " << ReadFile(out).size() << " bytes";

        std::vector<std::string> list = k.options;
        list.push_back(CurlURL(""));
        r = Curl(list);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("small.txt"), std::string::npos) << r.out;

        const std::string upload = SampleBytes(1024 * 1024 + static_cast<std::size_t>(n), 10 + n);
        const std::string source = local_ + "/up" + std::to_string(n);
        WriteFile(source, upload);
        std::vector<std::string> put = k.options;
        put.insert(put.end(), {"-T", source, CurlURL("up" + std::to_string(n) + ".bin")});
        r = Curl(put);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(root_ + "/up" + std::to_string(n) + ".bin") == upload) << "upload differs";
    }
    ASSERT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tFTP: joe at 127.0.0.1:" + std::to_string(server_->Port())));
    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("Caught"), std::string::npos) << log;
    // Each download's session carries its bytes in the traffic line.
    std::size_t at = log.find("\tTraffic\t ");
    ASSERT_NE(at, std::string::npos) << log;
    unsigned toClient = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "\tTraffic\t %u", &toClient), 1);
    EXPECT_GT(toClient, big_.size());
}

TEST_F(FTPProxyClients, LargeTransfersArriveByteForByteInBothModes)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    // Far more than the socket buffers on the way hold: both halves fill up
    // and wait for each other many times over.
    const std::string large = SampleBytes((std::size_t{48} << 20) + 5, 21);
    WriteFile(root_ + "/large.bin", large);
    WriteFile(local_ + "/large.up", large);
    int n = 0;
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--disable-epsv"}, std::vector<std::string>{"-P", "-", "--disable-eprt"}}) {
        SCOPED_TRACE(mode.size() == 1 ? "passive" : "active");
        const std::string name = "large" + std::to_string(++n);
        std::vector<std::string> get = mode;
        get.insert(get.end(), {"-o", local_ + "/" + name + ".down", CurlURL("large.bin")});
        ProgramResult r = Curl(get);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(local_ + "/" + name + ".down") == large) << "download differs";
        std::vector<std::string> put = mode;
        put.insert(put.end(), {"-T", local_ + "/large.up", CurlURL(name + ".up")});
        r = Curl(put);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(root_ + "/" + name + ".up") == large) << "upload differs";
    }
    for (int i = 0; i < 100 && CountOf(engine_.Log(kService), "\tTerminated") < 4; ++i)
        ::usleep(100000);
    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("Caught"), std::string::npos) << log;
    // Every session's traffic line carries its transfer: to the client for
    // a download, to the server for an upload.
    unsigned downloads = 0, uploads = 0;
    for (std::size_t at = log.find("\tTraffic\t "); at != std::string::npos; at = log.find("\tTraffic\t ", at + 1)) {
        unsigned toClient = 0, fromClient = 0, toServer = 0, fromServer = 0;
        ASSERT_EQ(std::sscanf(log.c_str() + at, "\tTraffic\t %u\t%u\t%u\t%u", &toClient, &fromClient, &toServer,
                              &fromServer),
                  4);
        downloads += toClient > large.size() && fromServer > large.size();
        uploads += fromClient > large.size() && toServer > large.size();
    }
    EXPECT_EQ(downloads, 2u) << log;
    EXPECT_EQ(uploads, 2u) << log;
}

TEST_F(FTPProxyClients, LftpWithItsDefaultsAndInActiveMode)
{
    if (!HaveProgram("lftp"))
        GTEST_SKIP() << "lftp is not installed";
    ASSERT_NO_FATAL_FAILURE(Run());
    for (const char* mode : {"set ftp:passive-mode on", "set ftp:passive-mode off"}) {
        SCOPED_TRACE(mode);
        const std::string name = std::string(mode).find("on") != std::string::npos ? "passive" : "active";
        const std::string upload = SampleBytes(600000, name.size());
        WriteFile(local_ + "/" + name + ".up", upload);
        ProgramResult r = Lftp(mode, "get big.bin -o " + local_ + "/" + name + ".bin; put " + local_ + "/" + name +
                                         ".up -o " + name + ".up; cls -1");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(ReadFile(local_ + "/" + name + ".bin") == big_) << "download differs";
        EXPECT_TRUE(ReadFile(root_ + "/" + name + ".up") == upload) << "upload differs";
        EXPECT_NE(r.out.find("small.txt"), std::string::npos) << r.out;
    }
    EXPECT_EQ(engine_.Log(kService).find("Caught"), std::string::npos) << engine_.Log(kService);
}

// Python's ftplib in passive mode (its default) and in active mode.
const char kFtplibScript[] = R"(
import ftplib, io, sys
port, user, local = int(sys.argv[1]), sys.argv[2], sys.argv[3]
for passive in (True, False):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    print(ftp.getwelcome())
    ftp.login(user, "secret")
    ftp.set_pasv(passive)
    data = io.BytesIO()
    ftp.retrbinary("RETR big.bin", data.write)
    print("RETR", "MATCH" if data.getvalue() == open(local + "/big.expected", "rb").read() else "DIFFERENT")
    name = "ftplib-%s.bin" % ("passive" if passive else "active")
    ftp.storbinary("STOR " + name, io.BytesIO(b"ftplib upload " * 50000))
    print("NLST", sorted(n for n in ftp.nlst() if n.startswith("ftplib") or n == "big.bin"))
    ftp.quit()
)";

TEST_F(FTPProxyClients, PythonFtplibInBothModes)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    WriteFile(local_ + "/big.expected", big_);
    WriteFile(dir_.Path() + "/ftplib_client.py", kFtplibScript);
    ProgramResult r =
        RunProgram("/usr/bin/python3", {dir_.Path() + "/ftplib_client.py", std::to_string(port_), GatewayUser(), local_});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "220 Pontrix Engine FTP Gateway ready\nRETR MATCH\nNLST ['big.bin', 'ftplib-passive.bin']\n"
                     "220 Pontrix Engine FTP Gateway ready\nRETR MATCH\n"
                     "NLST ['big.bin', 'ftplib-active.bin', 'ftplib-passive.bin']\n")
        << r.err;
    std::string upload;
    for (int i = 0; i < 50000; ++i)
        upload += "ftplib upload ";
    EXPECT_TRUE(ReadFile(root_ + "/ftplib-passive.bin") == upload);
    EXPECT_TRUE(ReadFile(root_ + "/ftplib-active.bin") == upload);
}

TEST_F(FTPProxyClients, ThroughAnUpstreamGatewayAndThroughSOCKS4)
{
    // "Chain" reaches the test server through the FTP service "FTP"
    // (connect method 1), "Socks" through a SOCKS 4 server (method 2).
    LoopbackPeer socks(kSOCKS4Script, dir_.Path(), {});
    ASSERT_NE(socks.Port(), 0) << socks.Output();
    AddService("Chain");
    AddService("Socks");
    engine_.SetDWORD("Services\\Chain", "ConnectMethod", 1);
    engine_.SetText("Services\\Chain", "ProxyServer", "127.0.0.1");
    engine_.SetDWORD("Services\\Socks", "ConnectMethod", 2);
    engine_.SetText("Services\\Socks", "ProxyServer", "127.0.0.1");
    engine_.SetDWORD("Services\\Socks", "ProxyPort", socks.Port());
    ASSERT_NO_FATAL_FAILURE(Run([&] { engine_.SetDWORD("Services\\Chain", "ProxyPort", Port(kService)); }));
    const std::uint16_t chainPort = Port("Chain");
    const std::uint16_t socksPort = Port("Socks");

    for (std::uint16_t gateway : {chainPort, socksPort}) {
        SCOPED_TRACE(gateway == chainPort ? "upstream gateway" : "SOCKS 4");
        const std::string out = local_ + "/via" + std::to_string(gateway);
        ProgramResult r = Curl({"-o", out, CurlURL("big.bin", gateway)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(out) == big_) << "download differs";
    }
    // The upstream gateway was asked for joe at the server, and logged it.
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tFTP: joe at 127.0.0.1:" + std::to_string(server_->Port())))
        << engine_.Log(kService);
    // Through SOCKS only PASV works.
    ProgramResult r =
        Curl({"-v", "-P", "-", "--disable-eprt", "-o", local_ + "/active", CurlURL("big.bin", socksPort)});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("< 500 only PASV mode is supported for non-direct proxy connections\r\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(engine_.WaitForLog("Socks", "\tError:\tUser sent PORT command, but we are configured for connection out "
                                            "through a proxy - pnly PASV is supported for this\r\n"))
        << engine_.Log("Socks");
    EXPECT_NE(socks.Output().find("CONNECT 127.0.0.1 " + std::to_string(server_->Port())), std::string::npos)
        << socks.Output();
}

// vsftpd checks what pyftpdlib leaves alone: a PORT must name the address
// of the control connection and a passive data connection must come from
// it, so the gateway's rewritten PORT and its data connections are
// checked by a second server.
TEST_F(FTPProxy, VsftpdServesAnonymousUsersInBothModes)
{
    if (!HaveProgram("/usr/sbin/vsftpd"))
        GTEST_SKIP() << "vsftpd is not installed";
    TempDir dir;
    const std::string root = dir.Path() + "/root";
    ::mkdir(root.c_str(), 0700);
    ::mkdir((dir.Path() + "/empty").c_str(), 0700);
    const std::string file = SampleBytes(2 * 1024 * 1024 + 3, 5);
    WriteFile(root + "/file.bin", file);
    ::chmod(root.c_str(), 0555); // vsftpd serves no writable anonymous root

    // vsftpd needs its port in the configuration: a free one, tried again
    // when another program took it first.
    std::unique_ptr<BackgroundProgram> vsftpd;
    std::uint16_t serverPort = 0;
    for (int attempt = 0; attempt < 3 && serverPort == 0; ++attempt) {
        const std::uint16_t port = FreeLoopbackPort();
        WriteFile(dir.Path() + "/vsftpd.conf",
                  "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                      "\nrun_as_launching_user=YES\nanonymous_enable=YES\nanon_root=" + root +
                      "\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\nseccomp_sandbox=NO\nbackground=NO\n"
                      "secure_chroot_dir=" + dir.Path() + "/empty\nconnect_from_port_20=NO\nisolate=NO\n"
                      "isolate_network=NO\nftpd_banner=vsftpd under test\n");
        vsftpd = std::make_unique<BackgroundProgram>("/usr/sbin/vsftpd", std::vector<std::string>{dir.Path() + "/vsftpd.conf"});
        for (int i = 0; i < 100 && serverPort == 0; ++i) {
            px::SOCKET probe = ConnectLoopback(port);
            if (probe != px::INVALID_SOCKET) {
                px::CloseSocket(probe);
                serverPort = port;
            } else {
                ::usleep(20000);
            }
        }
    }
    ASSERT_NE(serverPort, 0) << vsftpd->Err();
    ASSERT_NO_FATAL_FAILURE(Run());

    const std::string url = "ftp://anonymous%40127.0.0.1%3A" + std::to_string(serverPort) + "@127.0.0.1:" +
                            std::to_string(port_) + "/file.bin";
    int n = 0;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-P", "-"}}) {
        SCOPED_TRACE(options.empty() ? "passive" : "active");
        const std::string out = dir.Path() + "/out" + std::to_string(++n);
        std::vector<std::string> args{"-sS", "--max-time", "30", "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(url);
        ProgramResult r = RunProgram("/usr/bin/curl", args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(out) == file) << "download differs, " << ReadFile(out).size() << " bytes";
    }
    EXPECT_EQ(engine_.Log(kService).find("Caught"), std::string::npos) << engine_.Log(kService);
}

// ---- peers that stop reading ------------------------------------------------------------

// A session whose control client (or data peer) stops reading and whose other
// side then goes quiet: nothing waits for the peer, so the idle time-out (2 s
// here) ends the session and every connection of it is closed by the gateway.
class FTPProxyStuckPeer : public FTPProxy {
protected:
    static constexpr std::uint32_t kIdleSeconds = 2;

    void RunWithIdleTimeOut()
    {
        Run([&] { engine_.SetDWORD(std::string("Services\\") + kService, "SessionTimeout", kIdleSeconds); });
    }

    // A data connection through the gateway: passive (the client connects
    // to the gateway's listener) or active (the server does).
    void OpenData(px::SOCKET c, px::SOCKET s, bool passive, px::SOCKET& clientData, px::SOCKET& serverData)
    {
        if (passive) {
            std::uint16_t dataPort = 0;
            px::SOCKET serverListener = sockets_.Add(ListenOn("127.0.0.1", dataPort));
            Exchange(c, "PASV\r\n", s, "PASV\r\n");
            ASSERT_TRUE(SendText(s, "227 Entering Passive Mode (" + HostPort("127.0.0.1", dataPort) + ")\r\n"));
            const std::uint16_t gatewayPort = PortOf(RecvUntilContains(c, ")\r\n"));
            ASSERT_NE(gatewayPort, 0);
            clientData = sockets_.Add(ConnectLoopback(gatewayPort));
            serverData = sockets_.Add(AcceptOrTimeOut(serverListener, kWait));
        } else {
            std::uint16_t clientPort = 0;
            px::SOCKET clientListener = sockets_.Add(ListenOn("127.0.0.1", clientPort));
            ASSERT_TRUE(SendText(c, "PORT " + HostPort("127.0.0.1", clientPort) + "\r\n"));
            const std::string port = RecvUntilContains(s, "\r\n");
            unsigned n[6] = {};
            ASSERT_EQ(std::sscanf(port.c_str(), "PORT %u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]), 6)
                << port;
            serverData = sockets_.Add(ConnectLoopback(static_cast<std::uint16_t>(n[4] * 256 + n[5])));
            clientData = sockets_.Add(AcceptOrTimeOut(clientListener, kWait));
        }
        ASSERT_NE(clientData, px::INVALID_SOCKET);
        ASSERT_NE(serverData, px::INVALID_SOCKET);
    }

    // Sends more than every buffer on the way holds for a while; the peer
    // does not read, so not all of it goes.
    static void Flood(px::SOCKET to)
    {
        const std::string bulk(std::size_t{64} << 20, 'x');
        std::size_t sent = 0;
        px::TimedSend(to, bulk.data(), bulk.size(), 1500, &sent);
        EXPECT_LT(sent, bulk.size()) << "the gateway took everything: nothing held the sender back";
    }

    // The session ended by its idle time-out, and its thread closed each
    // connection: first those that hold nothing unread (reading the others
    // would let a thread stuck in a send go on), then the others.
    void ExpectEndedByIdleTimeOut(const std::vector<px::SOCKET>& peers)
    {
        EXPECT_TRUE(engine_.WaitForLog(kService, "\tTerminated exit code 2", 10000)) << engine_.Log(kService);
        for (px::SOCKET peer : peers) {
            bool closed = false;
            RecvUntilClosed(peer, 5000, &closed);
            EXPECT_TRUE(closed) << "a connection of the session stayed open";
        }
        EXPECT_EQ(engine_.Log(kService).find("Caught"), std::string::npos) << engine_.Log(kService);
    }
};

TEST_F(FTPProxyStuckPeer, DataPeerThatStopsReadingCannotPinTheSession)
{
    ASSERT_NO_FATAL_FAILURE(RunWithIdleTimeOut());
    struct Case {
        const char* name;
        bool passive;
        bool download; // the server sends to a client that stops reading; else the client uploads
    };
    for (const Case& k : {Case{"passive download", true, true}, Case{"active download", false, true},
                          Case{"passive upload", true, false}, Case{"active upload", false, false}}) {
        SCOPED_TRACE(k.name);
        std::uint16_t serverPort = 0;
        px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
        px::SOCKET c = Client();
        px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);
        px::SOCKET clientData = px::INVALID_SOCKET;
        px::SOCKET serverData = px::INVALID_SOCKET;
        ASSERT_NO_FATAL_FAILURE(OpenData(c, s, k.passive, clientData, serverData));
        const std::size_t endedBefore = CountOf(engine_.Log(kService), "\tTerminated exit code 2");
        // The sender leaves its data connection; control stays open and silent.
        px::SOCKET sender = k.download ? serverData : clientData;
        px::SOCKET reader = k.download ? clientData : serverData;
        Flood(sender);
        sockets_.Close(sender);
        for (int i = 0; i < 100 && CountOf(engine_.Log(kService), "\tTerminated exit code 2") == endedBefore; ++i)
            ::usleep(100000);
        EXPECT_GT(CountOf(engine_.Log(kService), "\tTerminated exit code 2"), endedBefore) << engine_.Log(kService);
        ExpectEndedByIdleTimeOut({c, s, reader});
        sockets_.Close(reader);
        sockets_.Close(c);
        sockets_.Close(s);
        sockets_.Close(listener);
    }
}

TEST_F(FTPProxyStuckPeer, ControlClientThatStopsReadingCannotPinTheSession)
{
    ASSERT_NO_FATAL_FAILURE(RunWithIdleTimeOut());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    px::SOCKET s = LoginAtScriptedServer(c, listener, serverPort);
    // One endless multi-line reply to a client that reads none of it.
    std::string reply = "211-Status follows\r\n";
    while (reply.size() < (std::size_t{64} << 20))
        reply += " a line of a long status reply that the client never reads\r\n";
    std::size_t sent = 0;
    px::TimedSend(s, reply.data(), reply.size(), 1500, &sent);
    EXPECT_LT(sent, reply.size()) << "the gateway took everything: nothing held the server back";
    ExpectEndedByIdleTimeOut({s, c});
}

} // namespace
