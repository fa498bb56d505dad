// The POP3 proxy end to end: the real engine with POP3 services on loopback
// ports; the test plays client and server byte for byte where the bytes
// matter, and runs curl's pop3:// and Python's poplib against a small POP3
// server for the rest.
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/ProxyServiceTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds, and an upper bound for a single wait, not a delay. The slow greeting test passes a
// longer limit of its own because the gateway's line time-out exceeds this one.
constexpr std::uint32_t kWait = 10000; // only reached when something is wrong

// One name for three things: the service itself, its key below "Services\\" and its log. As it is
// a char array, joining it to a literal needs a std::string on one side, hence the
// std::string("Services\\") in the tests.
const char kService[] = "POP3";
const std::string kGreeting = "+OK Pontrix Engine POP3 Gateway ready\r\n";
const std::string kBadUser = "-ERR bad username\r\n";
// Failed authorisation, requested, traffic, terminated, service and error lines.
constexpr std::uint32_t kLogOptions = 2 + 8 + 16 + 32 + 64 + 128;


class POP3Proxy : public ProxyServiceTest {
protected:
    POP3Proxy() : ProxyServiceTest(kService, "CPOP3Service", kGreeting, kLogOptions) {}

    // A scripted server that has accepted the gateway, greeted it with
    // "+OK" and read the gateway's USER line, which is returned in login.
    px::SOCKET ServerAfterLogin(px::SOCKET listener, const std::string& expectedLogin)
    {
        // The greeting has to go out before the login is read, since the gateway sends its USER
        // line in answer to "+OK". The login is compared here, and the accepted socket is what the
        // caller gets. expectedLogin may hold more than the USER line when the client has
        // pipelined further commands.
        px::SOCKET s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
        EXPECT_NE(s, px::INVALID_SOCKET);
        EXPECT_TRUE(SendText(s, "+OK scripted server\r\n"));
        EXPECT_EQ(RecvAtLeast(s, expectedLogin.size(), kWait), expectedLogin);
        return s;
    }
};

TEST_F(POP3Proxy, CapaFirstThenUserWithPipelinedPass)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    // The port variable goes in as 0 and comes back holding the port in use, so it can be put into
    // a USER line only after this call.
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    // No server is known before USER, so the gateway answers by itself and the same socket sends
    // and receives. The refusal does not end the session: STAT is refused the same way, and the
    // login below still works on this connection.
    Exchange(c, "CAPA\r\n", c, "-ERR Please login with USER first\r\n");
    Exchange(c, "STAT\r\n", c, "-ERR Please login with USER first\r\n");

    // USER and PASS in one write: the gateway's USER line still goes first.
    ASSERT_TRUE(SendText(c, "USER joe#127.0.0.1:" + std::to_string(serverPort) + "\r\nPASS secret\r\n"));
    // The destination is cut off the name, and the PASS line that came in the same write has been
    // kept until the server was connected and had greeted.
    px::SOCKET s = ServerAfterLogin(listener, "USER joe\r\nPASS secret\r\n");
    // The server's greeting was the gateway's; its answers are the client's.
    Exchange(s, "+OK send PASS\r\n+OK logged in\r\n", c, "+OK send PASS\r\n+OK logged in\r\n");
    // One mebibyte does not fit into a single small read, so the relay has to carry it in pieces
    // and in order. Its size is also the yardstick for the traffic count at the end.
    std::string big(1024 * 1024, 'm');
    Exchange(s, big, c, big);
    Exchange(c, "QUIT\r\n", s, "QUIT\r\n");

    // A client that closes ends the session with code 1.
    sockets_.Close(c);
    // QUIT has already been read, so nothing may be left on the server's side but the close passed
    // on by the gateway.
    EXPECT_TRUE(ClosedByPeer(s));
    // The engine writes the log while the test runs, so the copy below is taken after the
    // session's last line has appeared.
    EXPECT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 1\r\n")) << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    EXPECT_NE(log.find("\t127.0.0.1\tGuest\t0000000001\tRequested:\tPOP3: joe at 127.0.0.1:" +
                       std::to_string(serverPort) + "\r\n"),
              std::string::npos)
        << log;
    // The PASS line went through the gateway, but the password must not show up in its log.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    unsigned toClient = 0;
    std::size_t at = log.find("\tTraffic\t ");
    // Fatal, because the position is added to a pointer on the next line.
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(log.c_str() + at, "\tTraffic\t %u", &toClient), 1);
    // Strictly greater: besides the 1048576 bytes of the block, the server's two replies of 15
    // bytes were relayed to the client, which makes 1048606.
    EXPECT_GT(toClient, big.size());
}

TEST_F(POP3Proxy, UnusableUserLinesEndTheSession)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    struct Case {
        std::string send;
        std::string reply;
    };
    // No server listens in this test; the gateway has to decide from the line alone. In the long
    // case "USER " and 1100 letters make 1105 bytes before the delimiter is even reached, past the
    // limit of 1024. The lower-case "quit" shows that this command is recognised whatever its
    // case.
    for (const Case& k : {Case{"USER joe\r\n", kBadUser},                       // no delimiter, action 0
                          Case{"USER joe#127.0.0.1:0\r\n", kBadUser},           // port 0
                          Case{"USER joe#127.0.0.1:65536\r\n", kBadUser},       // above 65535
                          Case{"USER joe#127.0.0.1:pop\r\n", kBadUser},         // no digits
                          Case{"USER joe#\r\n", kBadUser},                      // no host
                          Case{"USER " + std::string(1100, 'j') + "#127.0.0.1\r\n", kBadUser},  // over 1 KiB
                          Case{"quit\r\n", "+OK Pontrix Engine POP3 Gateway signing off\r\n"}}) {
        // Shortened so that the case with 1100 letters does not flood the failure output.
        SCOPED_TRACE(k.send.substr(0, 40));
        px::SOCKET c = Client();
        ASSERT_TRUE(SendText(c, k.send));
        // The reply must be the last thing sent, followed by the close. That is why the loop opens
        // a new client for every case.
        EXPECT_TRUE(ClosedByPeer(c, k.reply));
    }
    // Belongs to the first case: the log quotes the name that came without a destination.
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tNon proxy request rejected - client sent joe\r\n"))
        << engine_.Log(kService);
    EXPECT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 0\r\n")) << engine_.Log(kService);
    // A "Requested" line would mean that one of these names had been accepted as naming a server.
    EXPECT_EQ(engine_.Log(kService).find("Requested"), std::string::npos) << engine_.Log(kService);
}

TEST_F(POP3Proxy, DelimitersAndAnErrGreeting)
{
    AddService("Percent");
    // The delimiter is stored as a character code, and 37 is '%'. The main service has no such
    // value and splits at '#'.
    engine_.SetDWORD("Services\\Percent", "Delimiter", 37);
    ASSERT_NO_FATAL_FAILURE(Run());
    const std::uint16_t percentPort = Port("Percent");
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    const std::string server = "127.0.0.1:" + std::to_string(serverPort);

    struct Case {
        std::uint16_t gateway;
        std::string user;
        std::string login;
    };
    // In the first case the name contains the delimiter itself: "a#b#host:port" is split at the
    // last '#', leaving "a#b" as the user. For the "Percent" service '#' is an ordinary character,
    // so the third case arrives at the same user by the other delimiter.
    for (const Case& k : {Case{port_, "a#b#" + server, "USER a#b\r\n"},       // the last delimiter
                          Case{percentPort, "joe%" + server, "USER joe\r\n"},  // Delimiter 37
                          Case{percentPort, "a#b%" + server, "USER a#b\r\n"}}) {
        SCOPED_TRACE(k.user);
        px::SOCKET c = Client(k.gateway);
        ASSERT_TRUE(SendText(c, "USER " + k.user + "\r\n"));
        px::SOCKET s = ServerAfterLogin(listener, k.login);
        Exchange(s, "+OK\r\n", c, "+OK\r\n");
        // A server that closes: its last words first, then the end with code 0.
        ASSERT_TRUE(SendText(s, "-ERR going away\r\n"));
        // Closed directly after the send, so the gateway may see the data and the close together.
        // It has to deliver the line to the client before it closes that side.
        sockets_.Close(s);
        EXPECT_TRUE(ClosedByPeer(c, "-ERR going away\r\n"));
    }
    // Written by the third case, in the log of the "Percent" service and not in that of the main
    // one.
    EXPECT_TRUE(engine_.WaitForLog("Percent", "\tRequested:\tPOP3: a#b at " + server + "\r\n")) << engine_.Log("Percent");
    EXPECT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 0\r\n"));

    // A greeting that is not "+OK" reaches the client, and the relay starts.
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe#" + server + "\r\n"));
    // Accepted by hand, because ServerAfterLogin would greet with "+OK".
    px::SOCKET s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    Exchange(s, "-ERR busy\r\n", c, "-ERR busy\r\n");
    // The first bytes this server receives are the client's second USER line. The gateway's own
    // "USER joe" is therefore not sent after such a greeting; from there on the client talks to
    // the server directly.
    Exchange(c, "USER again\r\n", s, "USER again\r\n");
}

TEST_F(POP3Proxy, SlowOrBrokenGreetingGetsTheTooSlowReply)
{
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    const std::string user = "USER joe#127.0.0.1:" + std::to_string(serverPort) + "\r\n";

    // A greeting that breaks off.
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, user));
    px::SOCKET s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    // No line end, so the gateway cannot take this for a complete greeting. The fragment comes
    // back in the log line checked below.
    ASSERT_TRUE(SendText(s, "+OK hel"));
    sockets_.Close(s);
    EXPECT_TRUE(ClosedByPeer(c, "-ERR Server response was too slow\r\n"));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tServer response was too slow - sent +OK hel\r\n"))
        << engine_.Log(kService);

    // A greeting that never ends: the same after the 30 s line time-out.
    c = Client();
    ASSERT_TRUE(SendText(c, user));
    s = sockets_.Add(AcceptOrTimeOut(listener, kWait));
    ASSERT_TRUE(SendText(s, "+OK"));
    // The wait must exceed the gateway's 30 s; kWait would give up after 10. Here the server stays
    // connected, so the time-out alone can end the session, and this test takes at least half a
    // minute.
    EXPECT_TRUE(ClosedByPeer(c, "-ERR Server response was too slow\r\n", 45000)) << engine_.Log(kService) << engine_.RunOutput();
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tServer response was too slow - sent +OK\r\n"))
        << engine_.Log(kService);
    EXPECT_TRUE(engine_.WaitForLog(kService, "Terminated exit code 1\r\n"));
}

TEST_F(POP3Proxy, UpstreamProxyFormsAndAccessDenied)
{
    // "Chain" hands every login to an upstream POP3 proxy (the scripted server).
    std::uint16_t upstreamPort = 0;
    // Opened before Run, unlike the listeners of most other tests, because its port has to be in
    // the registry when the engine starts.
    px::SOCKET upstream = sockets_.Add(ListenLoopback(upstreamPort));
    AddService("Chain");
    engine_.SetDWORD("Services\\Chain", "ConnectMethod", 1);
    engine_.SetText("Services\\Chain", "ProxyServer", "127.0.0.1");
    engine_.SetDWORD("Services\\Chain", "ProxyPort", upstreamPort);
    AddService("Denied");
    const std::string rights = "Services\\Denied\\AccessRights";
    // With the default rights off, the one recipient below is what can let a client in. It covers
    // everyone, but just from an address range that a loopback client is not in, so the test's
    // connection is refused.
    engine_.SetDWORD(rights, "IncludeDefaultRights", 0);
    engine_.SetText(rights + "\\Recipient0", "UserName", "Everyone");
    engine_.SetDWORD(rights + "\\Recipient0", "SpecifyLocation", 1);
    // The address pattern is the name of the value, not its data.
    engine_.SetDWORD(rights + "\\Recipient0\\IncludedLocations", "10.0.0.*", 0);
    ASSERT_NO_FATAL_FAILURE(Run());
    const std::uint16_t chainPort = Port("Chain");
    const std::uint16_t deniedPort = Port("Denied");

    struct Case {
        std::string user;
        std::string login;
        std::string description;
    };
    // The upstream proxy is expected to split the name, so the gateway passes it on whole, with
    // host and port. For the same reason "joe" without a delimiter is accepted here, while the
    // main service rejects it. The description shows a port just when the client gave one.
    for (const Case& k : {Case{"joe#mailhost", "USER joe#mailhost\r\n", "POP3: joe at mailhost"},
                          Case{"joe#mailhost:1110", "USER joe#mailhost:1110\r\n", "POP3: joe at mailhost:1110"},
                          Case{"joe", "USER joe\r\n", "POP3: user joe piped through proxy"}}) {
        SCOPED_TRACE(k.user);
        px::SOCKET c = Client(chainPort);
        ASSERT_TRUE(SendText(c, "USER " + k.user + "\r\n"));
        px::SOCKET s = ServerAfterLogin(upstream, k.login);
        Exchange(s, "+OK\r\n", c, "+OK\r\n");
        EXPECT_TRUE(engine_.WaitForLog("Chain", "\tRequested:\t" + k.description + "\r\n")) << engine_.Log("Chain");
    }

    // Connected without Client, which would insist on the greeting: a client refused for its
    // address gets the denial in its place.
    px::SOCKET refused = sockets_.Add(ConnectLoopback(deniedPort));
    EXPECT_TRUE(ClosedByPeer(refused, "-ERR Access Denied\r\n"));

    // A server that is not there: the reason, then the end.
    const std::uint16_t closedPort = FreeLoopbackPort();
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe#127.0.0.1:" + std::to_string(closedPort) + "\r\n"));
    // The client already had its greeting and has sent USER, so the reason for the failure has to
    // reach it as a POP3 error line before the close.
    EXPECT_TRUE(ClosedByPeer(c, "-ERR Connection refused by Remote Host\r\n"));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tError:\tCaught socket exception in CPOP3Session::OnRead() Connection "
                                             "refused by Remote Host - terminating\r\n"))
        << engine_.Log(kService);
}

TEST_F(POP3Proxy, NonProxyRequestsGoToTheConfiguredServer)
{
    // Listening before Run, since the port goes into the service's settings below.
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    // With action 1 a name without a delimiter goes to the configured host and port. With action 0
    // the same line ends the session with "bad username", as the test of unusable lines shows.
    engine_.SetDWORD(std::string("Services\\") + kService, "NonProxyRequestAction", 1);
    engine_.SetText(std::string("Services\\") + kService, "NonProxyRequestHost", "127.0.0.1");
    engine_.SetDWORD(std::string("Services\\") + kService, "NonProxyRequestPort", serverPort);
    ASSERT_NO_FATAL_FAILURE(Run());
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe\r\n"));
    px::SOCKET s = ServerAfterLogin(listener, "USER joe\r\n");
    Exchange(s, "+OK\r\n", c, "+OK\r\n");
    // The log describes the request as if the client had named the configured server itself.
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tPOP3: joe at 127.0.0.1:" + std::to_string(serverPort) +
                                             "\r\n"))
        << engine_.Log(kService);
}

// A request filter on "POP3 Username" (session detail 19): joe may, eve may not.
TEST_F(POP3Proxy, RequestFilterOnThePOP3Username)
{
    AllowOnlyRequestsWithText("joe only", 19, "joe");
    ASSERT_NO_FATAL_FAILURE(Run());
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    const std::string server = "127.0.0.1:" + std::to_string(serverPort);

    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe#" + server + "\r\n"));
    px::SOCKET s = ServerAfterLogin(listener, "USER joe\r\n");
    Exchange(s, "+OK\r\n", c, "+OK\r\n");

    px::SOCKET refused = Client();
    ASSERT_TRUE(SendText(refused, "USER eve#" + server + "\r\n"));
    EXPECT_TRUE(ClosedByPeer(refused, "-ERR Access Denied\r\n"));
    EXPECT_EQ(AcceptOrTimeOut(listener, 200), px::INVALID_SOCKET);
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tFailed authorisation:\tPOP3: eve at " + server + "\r\n"))
        << engine_.Log(kService);
}

// ---- real clients ---------------------------------------------------------------------------

// A small POP3 server on 127.0.0.1 with an ephemeral port: the user joe
// (password secret) and the messages in the files given.
const char kPOP3ServerScript[] = R"(
import socketserver, sys
messages = [open(path, "rb").read() for path in sys.argv[1:]]
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        w = self.wfile.write
        w(b"+OK test POP3 server ready\r\n")
        user = None
        while True:
            line = self.rfile.readline()
            if not line:
                return
            words = line.decode("latin-1").strip().split(" ", 1)
            command, argument = words[0].upper(), (words[1] if len(words) > 1 else "")
            if command == "CAPA":
                w(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
            elif command == "USER":
                user = argument
                w(b"+OK send PASS\r\n")
            elif command == "PASS":
                w(b"+OK logged in\r\n" if (user, argument) == ("joe", "secret") else b"-ERR bad login\r\n")
            elif command == "STAT":
                w(b"+OK %d %d\r\n" % (len(messages), sum(map(len, messages))))
            elif command == "LIST" and not argument:
                w(b"+OK\r\n" + b"".join(b"%d %d\r\n" % (i + 1, len(m)) for i, m in enumerate(messages)) + b".\r\n")
            elif command == "UIDL" and not argument:
                w(b"+OK\r\n" + b"".join(b"%d m%d\r\n" % (i + 1, i + 1) for i in range(len(messages))) + b".\r\n")
            elif command == "RETR":
                w(b"+OK\r\n" + messages[int(argument) - 1] + b".\r\n")
            elif command == "QUIT":
                w(b"+OK bye\r\n")
                return
            else:
                w(b"-ERR unknown command\r\n")
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
)";

// Takes the gateway's port, the user name with the destination in it, and the file holding the
// second message. poplib hands back the message as lines without their ends, so they are joined
// with "\r\n" again before the comparison. The test compares what is printed, so any change to the
// output has to be made there too.
const char kPoplibScript[] = R"(
import poplib, sys
client = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=20)
print(client.getwelcome().decode())
client.user(sys.argv[2])
client.pass_("secret")
print("STAT", *client.stat())
response, lines, octets = client.retr(2)
print("MATCH" if b"\r\n".join(lines) + b"\r\n" == open(sys.argv[3], "rb").read() else "DIFFERENT")
client.quit()
)";

TEST_F(POP3Proxy, CurlAndPoplibReadMailThroughTheGateway)
{
    TempDir dir;
    const std::string small = "Subject: one\r\n\r\nThe first message.\r\n";
    std::string big = "Subject: two\r\n\r\n";
    for (int i = 0; big.size() < 1024 * 1024; ++i)
        big += "line " + std::to_string(i) + " of the second message, which is one mebibyte long\r\n";
    WriteFile(dir.Path() + "/1.eml", small);
    WriteFile(dir.Path() + "/2.eml", big);
    WriteFile(dir.Path() + "/server.py", kPOP3ServerScript);
    WriteFile(dir.Path() + "/client.py", kPoplibScript);
    BackgroundProgram server("/usr/bin/python3", {dir.Path() + "/server.py", dir.Path() + "/1.eml", dir.Path() + "/2.eml"});
    ASSERT_TRUE(server.WaitForOutput("\n", 10000)) << server.Err();
    unsigned serverPort = 0;
    ASSERT_EQ(std::sscanf(server.Out().c_str(), "PORT %u", &serverPort), 1);
    ASSERT_NO_FATAL_FAILURE(Run());

    // curl asks CAPA first, then logs in with USER and PASS.
    const std::string url = "pop3://joe%23127.0.0.1%3A" + std::to_string(serverPort) + ":secret@127.0.0.1:" +
                            std::to_string(port_) + "/";
    ProgramResult r = RunProgram("/usr/bin/curl", {"-sS", "--max-time", "30", url + "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == big) << "message differs, " << r.out.size() << " bytes";
    r = RunProgram("/usr/bin/curl", {"-sS", "--max-time", "30", url});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1 " + std::to_string(small.size()) + "\r\n2 " + std::to_string(big.size()) + "\r\n");

    // poplib sends USER first.
    r = RunProgram("/usr/bin/python3", {dir.Path() + "/client.py", std::to_string(port_),
                                        "joe#127.0.0.1:" + std::to_string(serverPort), dir.Path() + "/2.eml"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "+OK Pontrix Engine POP3 Gateway ready\nSTAT 2 " + std::to_string(small.size() + big.size()) +
                         "\nMATCH\n")
        << r.err;

    // Each client closes as soon as it has the server's farewell, which may
    // reach the gateway before or after the server's own close: either code.
    ASSERT_TRUE(engine_.WaitForLog(kService, "\t0000000003\tTerminated exit code ")) << engine_.Log(kService);
    const std::string log = engine_.Log(kService);
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("Caught"), std::string::npos) << log;
}

// A server that sends more than the client reads and then leaves: the rest
// waits for the client without holding the session thread, so the idle
// time-out (2 s here) ends the session and its connections are closed.
TEST_F(POP3Proxy, ClientThatStopsReadingCannotPinTheSession)
{
    // Stands in for Run, because the session time-out is written by the callback handed to
    // StartServices. The port has to be fetched by hand afterwards.
    ASSERT_TRUE(engine_.StartServices(services_, [&] {
        engine_.SetDWORD(std::string("Services\\") + kService, "SessionTimeout", 2);
    })) << engine_.RunOutput();
    port_ = Port(kService);
    std::uint16_t serverPort = 0;
    px::SOCKET listener = sockets_.Add(ListenLoopback(serverPort));
    px::SOCKET c = Client();
    ASSERT_TRUE(SendText(c, "USER joe#127.0.0.1:" + std::to_string(serverPort) + "\r\n"));
    px::SOCKET s = ServerAfterLogin(listener, "USER joe\r\n");
    std::string message = "+OK message follows\r\n";
    // 64 MiB, that is 67108864 bytes, has to be more than the socket buffers and the gateway can
    // take in while the client reads nothing.
    while (message.size() < (std::size_t{64} << 20))
        message += "a line of a long message that the client never reads\r\n";
    std::size_t sent = 0;
    // Gives up after 1500 ms; a send without a limit would hang here once the gateway stops
    // reading. The count in sent is what matters afterwards.
    px::TimedSend(s, message.data(), message.size(), 1500, &sent);
    // Without this the test could pass with no data left waiting, and the situation it is about
    // would not have arisen.
    EXPECT_LT(sent, message.size()) << "the gateway took everything: nothing held the server back";
    sockets_.Close(s);

    // Code 2 stands for the idle time-out here, in contrast to 0 after a server has closed and 1
    // after a client has. The limit of 10 s leaves ample room above the 2 s configured.
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tTerminated exit code 2", 10000)) << engine_.Log(kService);
    // Once the gateway has closed its end, what the client sends is refused
    // at once; reading the rest first would free a thread stuck in a send.
    bool refused = false;
    // At most 25 rounds of 200 ms, about five seconds, for the close to become visible on the
    // client's side.
    for (int i = 0; i < 25 && !refused; ++i) {
        // Sent without waiting, so that the test cannot get stuck itself, and the result is
        // ignored: the send is there to provoke the refusal that poll then reports.
        px::Send(c, "NOOP\r\n", 6, px::SocketDontWait);
        // No events are asked for. poll reports errors and hang-ups regardless, whereas asking for
        // input would make it return at once for the unread message data.
        pollfd p{c, 0, 0};
        refused = ::poll(&p, 1, 200) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    EXPECT_TRUE(refused) << "the client connection stayed open";
}

} // namespace
