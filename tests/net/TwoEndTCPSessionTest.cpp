// The two-end session: the four connect methods against small loopback
// servers (a SOCKS4 server, an HTTP proxy), the failure texts and their
// registry overrides, and the relay of a whole session with its drain.

#include "net/HostPort.h"
#include "net/TwoEndTCPSession.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "remote/PXDataObject.h"

#include "support/FrameworkFixture.h"
#include "support/MiniDnsServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A loopback server that runs a script on its first connection and keeps
// what it received.
class ScriptedServer {
public:
    using Script = std::function<void(px::SOCKET connection, ScriptedServer& self)>;

    // The listener is open before the thread starts, so Port() is valid once the constructor
    // returns and a client may connect before the thread reaches Accept. Only one connection is
    // taken.
    explicit ScriptedServer(Script script) : script_(std::move(script))
    {
        listener_ = ListenLoopback(port_);
        thread_ = std::thread([this] {
            px::SOCKET c = px::Accept(listener_, nullptr);
            // Accept fails when the destructor closes the listener before a client came; the
            // script is then not run.
            if (c == px::INVALID_SOCKET)
                return;
            script_(c, *this);
            px::CloseSocket(c);
        });
    }
    ~ScriptedServer()
    {
        // The listener goes before the join: a thread still waiting in Accept would otherwise hold
        // the join until a client came.
        px::Shutdown(listener_, 2);
        px::CloseSocket(listener_);
        if (thread_.joinable())
            thread_.join();
    }

    std::uint16_t Port() const { return port_; }
    void Keep(const std::string& data)
    {
        // The script keeps data on the server's thread while the test may read it on its own.
        std::lock_guard<std::mutex> g(mu_);
        received_ += data;
    }
    std::string Received() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return received_;
    }
    // After this the script has ended and its connection is closed, so Received() is complete.
    // Call it only when a client has connected, because the thread otherwise stays in Accept. The
    // destructor's own join is then skipped.
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    Script script_;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::string received_;
};

// Reads a SOCKS4 request (up to and including the NUL after the user id).
std::string ReadSocksRequest(px::SOCKET c)
{
    std::string request;
    while (request.size() < 8 || request.back() != '\0') {
        std::string more = RecvSome(c, 5000, 1);
        if (more.empty())
            break;
        request += more;
    }
    return request;
}

// Reads up to the blank line that ends an HTTP head and leaves what follows unread. If nothing
// more arrives, the part read so far is returned, and the caller's comparison shows the gap.
std::string ReadHead(px::SOCKET c)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string more = RecvSome(c, 5000, 1);
        if (more.empty())
            break;
        head += more;
    }
    return head;
}

class ConnectOut : public FrameworkFixture {
protected:
    void SetUp() override
    {
        FrameworkFixture::SetUp();
        // Names are looked up here, never by the machine's own name service.
        WriteText("Settings", std::string("NameServers"), dns_.ServerText());
    }

    MiniDnsServer dns_;

    // A session without a thread: ConnectToServer runs on the test thread.
    std::unique_ptr<CTwoEndTCPSession> Session(std::uint32_t method, std::uint16_t proxyPort,
                                               const std::string& userId = "ident")
    {
        auto session = std::make_unique<CTwoEndTCPSession>();
        // A client of this machine may reach the loopback servers of the test.
        session->SetClient("127.0.0.1", 40000);
        session->TakeConnectSettings(method, "127.0.0.1", proxyPort, userId);
        // ConnectToServer is handed this socket, so it is created before Connect() runs.
        session->ServerSocket().Create(X1Socket::kStream);
        return session;
    }

    // Runs ConnectToServer; the failure, if any, as code and text.
    bool Connect(CTwoEndTCPSession& s, const std::string& host, std::uint32_t port, int* code = nullptr,
                 std::string* text = nullptr)
    {
        // Only socket exceptions become false; another exception fails the test. On success code
        // and text keep the caller's values, so a test that starts with -1 can tell a reported
        // code 0 from none at all.
        try {
            s.ConnectToServer(s.ServerSocket(), host, port);
            return true;
        } catch (const X1SocketException& e) {
            if (code != nullptr)
                *code = e.GetCode();
            if (text != nullptr)
                *text = e.GetText();
            return false;
        }
    }

    // The next bytes from the server side (what the derived session would see).
    std::string Following(CTwoEndTCPSession& s, int count)
    {
        std::string data(static_cast<std::size_t>(count), '\0');
        int n = s.ServerSocket().RecvFixedAmount(data.data(), count, 5000);
        // An error or a closed connection gives an empty string, and a short read gives only the
        // bytes that came.
        data.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        return data;
    }
};

TEST_F(ConnectOut, DirectConnectsToTheDestination)
{
    ScriptedServer server([](px::SOCKET c, ScriptedServer&) { SendText(c, "DIRECT"); });
    // Port 1 is the proxy port, which a direct connect must not use; reading "DIRECT" shows that
    // the destination itself was reached.
    auto s = Session(CTwoEndTCPSession::kConnectDirect, 1);
    ASSERT_TRUE(Connect(*s, "127.0.0.1", server.Port()));
    EXPECT_TRUE(s->ServerSocket().IsConnected());
    EXPECT_EQ(Following(*s, 6), "DIRECT");

    // Opening and closing a listener yields a port number on which nothing listens any more, so
    // the connect is refused instead of timing out.
    std::uint16_t closedPort = 0;
    px::SOCKET l = ListenLoopback(closedPort);
    px::CloseSocket(l);
    auto refused = Session(CTwoEndTCPSession::kConnectDirect, 1);
    int code = 0;
    EXPECT_FALSE(Connect(*refused, "127.0.0.1", closedPort, &code));
    EXPECT_EQ(code, px::WSAECONNREFUSED);
}

TEST_F(ConnectOut, UpstreamProxyIsConnectedWhateverTheDestinationAndHearsNothing)
{
    ScriptedServer proxy([](px::SOCKET c, ScriptedServer& self) {
        bool closed = false;
        self.Keep(RecvUntilClosed(c, 5000, &closed));
    });
    auto s = Session(CTwoEndTCPSession::kConnectUpstreamProxy, proxy.Port());
    // The destination name cannot lead to the local proxy, so a connection there must come from
    // the proxy settings alone.
    ASSERT_TRUE(Connect(*s, "destination.example", 80));
    EXPECT_EQ(s->ServerSocket().GetPeerPort(), proxy.Port());
    // The script reads until the connection closes. Without this close it would wait out its five
    // seconds before Join() returned.
    s->ServerSocket().Close();
    proxy.Join();
    EXPECT_EQ(proxy.Received(), "");
}

// One answer of the SOCKS server and the outcome expected from it. The text is compared only when
// the request is not granted.
struct SocksCase {
    const char* name;
    std::string reply; // what the SOCKS server answers before it closes
    bool granted;
    const char* text;  // the failure text
};

class SocksReplies : public ConnectOut, public ::testing::WithParamInterface<SocksCase> {};

TEST_P(SocksReplies, OnlyResultNinetyOpensTheTunnel)
{
    const SocksCase& param = GetParam();
    ScriptedServer socks([&](px::SOCKET c, ScriptedServer& self) {
        self.Keep(ReadSocksRequest(c));
        SendText(c, param.reply);
        // Sent right behind the reply, so a connect that read past the reply would swallow part of
        // it.
        if (param.granted)
            SendText(c, "TUNNEL");
    });
    auto s = Session(CTwoEndTCPSession::kConnectSOCKS4, socks.Port());
    int code = -1;
    std::string text;
    bool ok = Connect(*s, "127.0.0.1", 8080, &code, &text);
    EXPECT_EQ(ok, param.granted);
    socks.Join();
    EXPECT_EQ(socks.Received(), std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01ident\x00", 14));
    if (param.granted) {
        EXPECT_EQ(Following(*s, 6), "TUNNEL"); // the reply's eight bytes were consumed
    } else {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(text, param.text);
    }
}

const char* const kDenied = "SOCKS4 connect to 127.0.0.1:8080 failed - denied by SOCKS server";
const char* const kNoResponse = "SOCKS4 connect to 127.0.0.1:8080 failed - no response from SOCKS server";

// The second reply byte is the result: 0x5a is 90, granted, and 0x5b to 0x5d are 91 to 93, which
// share one text. "closedEarly" carries 90 in only three of eight bytes and must count as no
// response. Each string is given its length because it starts with a NUL.
INSTANTIATE_TEST_SUITE_P(
    Codes, SocksReplies,
    ::testing::Values(SocksCase{"granted", std::string("\x00\x5a\x1f\x90\x7f\x00\x00\x01", 8), true, ""},
                      SocksCase{"refused", std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), false, kDenied},
                      SocksCase{"noIdent", std::string("\x00\x5c\x00\x00\x00\x00\x00\x00", 8), false, kDenied},
                      SocksCase{"badIdent", std::string("\x00\x5d\x00\x00\x00\x00\x00\x00", 8), false, kDenied},
                      SocksCase{"closedEarly", std::string("\x00\x5a\x00", 3), false, kNoResponse}),
    [](const ::testing::TestParamInfo<SocksCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectOut, SocksUserIdIsCutToEightyBytes)
{
    ScriptedServer socks([](px::SOCKET c, ScriptedServer& self) {
        self.Keep(ReadSocksRequest(c));
        SendText(c, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
    });
    auto s = Session(CTwoEndTCPSession::kConnectSOCKS4, socks.Port(), std::string(100, 'u'));
    ASSERT_TRUE(Connect(*s, "127.0.0.1", 25));
    socks.Join();
    std::string request = socks.Received();
    // Eight fixed bytes, 80 of the 100 user id bytes and the closing NUL make 89. The NUL must
    // survive the cut, since it marks the end of the request.
    ASSERT_EQ(request.size(), 8u + 80u + 1u);
    EXPECT_EQ(request.substr(8, 80), std::string(80, 'u'));
    EXPECT_EQ(request.back(), '\0');
}

TEST_F(ConnectOut, FailureTextsComeFromTheRegistryWhenSet)
{
    // The first %s takes the host, %u the port, and %% becomes one percent sign. The second %s has
    // no value to take and must come out unchanged.
    WriteText("ErrorStrings\\SOCKS", std::string("AccessDenied"), std::string("No %s on %u, 100%% sure %s"));
    ScriptedServer socks([](px::SOCKET c, ScriptedServer&) {
        ReadSocksRequest(c);
        SendText(c, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
    });
    auto s = Session(CTwoEndTCPSession::kConnectSOCKS4, socks.Port());
    std::string text;
    EXPECT_FALSE(Connect(*s, "127.0.0.1", 8080, nullptr, &text));
    // Only the first %s and %u are filled in: the text is never a format.
    EXPECT_EQ(text, "No 127.0.0.1 on 8080, 100% sure %s");
}

TEST_F(ConnectOut, SocksDestinationThatDoesNotResolveFails)
{
    ScriptedServer socks([](px::SOCKET c, ScriptedServer& self) {
        bool closed = false;
        self.Keep(RecvUntilClosed(c, 5000, &closed));
    });
    auto s = Session(CTwoEndTCPSession::kConnectSOCKS4, socks.Port());
    int code = 0;
    std::string text;
    EXPECT_FALSE(Connect(*s, "nowhere.test", 80, &code, &text));
    EXPECT_EQ(code, 10022);
    EXPECT_EQ(text, "Host name lookup for 'nowhere.test' failed");
    EXPECT_FALSE(s->ServerSocket().IsConnected()); // the SOCKS server was not even connected
    EXPECT_EQ(socks.Received(), "");
}

// A destination name that answers one address to one lookup and another to
// the next: the SOCKS4 server and the HTTP proxy are asked for the address
// that was checked (the name is looked up once), and a name whose first
// answer is the gateway's loopback stays refused whatever it answers next.
struct ChangingCase {
    const char* name;
    std::uint32_t method;
    bool loopbackFirst;
    std::string asked; // what the proxy received; "" for none
};

class ChangingName : public ConnectOut, public ::testing::WithParamInterface<ChangingCase> {};

TEST_P(ChangingName, TheNameIsLookedUpOnceAndItsCheckStands)
{
    const ChangingCase& k = GetParam();
    const std::vector<std::string> outside = {"192.0.2.10"}, loopback = {"127.0.0.1"};
    dns_.AddChangingHost("changing.test", k.loopbackFirst ? std::vector<std::vector<std::string>>{loopback, outside}
                                                          : std::vector<std::vector<std::string>>{outside, loopback});
    ScriptedServer proxy([&](px::SOCKET c, ScriptedServer& self) {
        if (k.method == CTwoEndTCPSession::kConnectSOCKS4) {
            self.Keep(ReadSocksRequest(c));
            SendText(c, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
        } else {
            self.Keep(ReadHead(c));
            SendText(c, "HTTP/1.0 200 Connection established\r\n\r\n");
        }
    });
    auto s = Session(k.method, proxy.Port());
    s->SetClient("10.0.0.5", 40000); // a client of the network
    int code = 0;
    std::string text;
    const bool connected = Connect(*s, "changing.test", 443, &code, &text);
    if (k.loopbackFirst) {
        EXPECT_FALSE(connected);
        EXPECT_EQ(code, 10013);
        EXPECT_EQ(text, "Connections to the gateway's own loopback addresses are not allowed");
        EXPECT_FALSE(s->ServerSocket().IsConnected());
    } else {
        EXPECT_TRUE(connected) << text;
        proxy.Join();
        EXPECT_EQ(proxy.Received(), k.asked);
    }
    EXPECT_EQ(dns_.QueryCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ChangingName,
    ::testing::Values(ChangingCase{"socks4", CTwoEndTCPSession::kConnectSOCKS4, false,
                                   std::string("\x04\x01\x01\xbb\xc0\x00\x02\x0aident\x00", 14)},
                      ChangingCase{"socks4LoopbackFirst", CTwoEndTCPSession::kConnectSOCKS4, true, ""},
                      // The tunnelling proxy connects on its own: it gets the name,
                      // and the gateway's check of it stands.
                      ChangingCase{"tunnel", CTwoEndTCPSession::kConnectHTTPTunnel, false,
                                   "CONNECT changing.test:443 HTTP/1.0\r\n\r\n"},
                      ChangingCase{"tunnelLoopbackFirst", CTwoEndTCPSession::kConnectHTTPTunnel, true, ""}),
    [](const ::testing::TestParamInfo<ChangingCase>& info) { return std::string(info.param.name); });

// One answer of the HTTP proxy, and whether it opens the tunnel.
struct TunnelCase {
    const char* name;
    std::vector<std::string> reply; // pieces, sent 100 ms apart
    bool accepted;
};

class TunnelReplies : public ConnectOut, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(TunnelReplies, StatusLineDecidesAndTheProxyHeadIsConsumed)
{
    const TunnelCase& param = GetParam();
    ScriptedServer proxy([&](px::SOCKET c, ScriptedServer& self) {
        self.Keep(ReadHead(c));
        for (std::size_t i = 0; i < param.reply.size(); ++i) {
            // The pause makes the pieces arrive in separate reads, so the session must go on
            // reading until the head is whole.
            if (i > 0)
                px::Sleep(100);
            SendText(c, param.reply[i]);
        }
        if (param.accepted)
            SendText(c, "PAYLOAD");
    });
    auto s = Session(CTwoEndTCPSession::kConnectHTTPTunnel, proxy.Port());
    int code = -1;
    std::string text;
    bool ok = Connect(*s, "secure.example", 443, &code, &text);
    EXPECT_EQ(ok, param.accepted) << text;
    proxy.Join();
    // The host name goes to the proxy unresolved, unlike with SOCKS4. The request is a bare
    // request line and a blank line.
    EXPECT_EQ(proxy.Received(), "CONNECT secure.example:443 HTTP/1.0\r\n\r\n");
    if (param.accepted) {
        EXPECT_EQ(Following(*s, 7), "PAYLOAD"); // no byte of the proxy's head is left over
    } else {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(text, "SSLTunnelling connect to secure.example:443 failed - bad response from HTTP server");
    }
}

// Versions 1.0 and 1.1 pass, in either letter case. "HTTP/1.0 200 OK" has 15 characters: with "\n"
// the line has 16 and is refused, with "\r\n" it has 17 and passes. "closedInTheHead" has a good
// status line, but the proxy closes before the blank line, and that is a failure too.
INSTANTIATE_TEST_SUITE_P(
    Lines, TunnelReplies,
    ::testing::Values(TunnelCase{"http10", {"HTTP/1.0 200 Connection established\r\n\r\n"}, true},
                      TunnelCase{"http11", {"HTTP/1.1 200 Connection established\r\n\r\n"}, true},
                      TunnelCase{"lowerCase", {"http/1.0 200 connection established\r\n\r\n"}, true},
                      TunnelCase{"sixteenCharacters", {"HTTP/1.0 200 OK\n\r\n"}, false},
                      TunnelCase{"seventeenCharacters", {"HTTP/1.0 200 OK\r\n\r\n"}, true},
                      TunnelCase{"headersTogether", {"HTTP/1.0 200 OK\r\nProxy-agent: t\r\nVia: x\r\n\r\n"}, true},
                      TunnelCase{"headersLater", {"HTTP/1.0 200 OK\r\n", "Proxy-agent: t\r\n", "\r\n"}, true},
                      TunnelCase{"forbidden", {"HTTP/1.0 403 Forbidden\r\n\r\n"}, false},
                      TunnelCase{"otherVersion", {"HTTP/1.2 200 Connection established\r\n\r\n"}, false},
                      TunnelCase{"closedInTheHead", {"HTTP/1.0 200 Connection established\r\n"}, false}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectOut, UnknownConnectMethodsFailWithAClearText)
{
    // This server does listen, so a session that dialled the proxy in spite of the unknown method
    // would get a connection and fail the IsConnected() check. Nobody connects, and the destructor
    // ends the waiting thread.
    ScriptedServer unused([](px::SOCKET, ScriptedServer&) {});
    for (std::uint32_t method : {3u, 5u, 99u}) {
        auto s = Session(method, unused.Port());
        int code = -1;
        std::string text;
        EXPECT_FALSE(Connect(*s, "host.example", 80, &code, &text));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(text, "Connect method " + std::to_string(method) +
                            " is not supported - no connection to host.example:80");
        EXPECT_FALSE(s->ServerSocket().IsConnected());
    }
}

TEST(HostPort, RegistryAndArchiveForms)
{
    TempMachine machine;
    CHostPort saved("mail.example", 25);
    saved.SaveToRegistry("Services\\Map\\Target");
    EXPECT_EQ(ReadText("Services\\Map\\Target", "Host", ""), "mail.example");
    EXPECT_EQ(ReadDWORD("Services\\Map\\Target", "Port", 0), 25u);
    CHostPort loaded;
    loaded.LoadFromRegistry("Services\\Map\\Target");
    EXPECT_EQ(loaded, saved);
    // Starts with values set, to show that loading from a key that does not exist clears them to
    // "" and 0 and does not leave the old ones in place.
    CHostPort empty("x", 1);
    empty.LoadFromRegistry("Services\\Map\\Nothing");
    EXPECT_EQ(empty, CHostPort("", 0));

    px::Archive out;
    // Serialize works in both directions: it writes into this archive and reads from the one made
    // by ForLoading.
    saved.Serialize(out);
    std::vector<std::uint8_t> bytes = out.TakeBytes();
    // One length byte (12), the 12 characters without a NUL, then the port in four bytes with the
    // lowest first: 17 bytes in all. A change here would make data stored earlier unreadable.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{12, 'm', 'a', 'i', 'l', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 25, 0, 0, 0}));
    CHostPort back;
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    back.Serialize(in);
    EXPECT_EQ(back, saved);
}

// ---- whole sessions ------------------------------------------------------------------

using Relay = FrameworkFixture;

TEST_F(Relay, RelaysBothWaysAndDrainsTheServerBeforeItEnds)
{
    const std::string bulk(300000, 'b');
    // The order is fixed by the script: greeting, then the client's five bytes, then the bulk. The
    // server closes while much of the bulk may still be on its way, and the session must deliver
    // it before ending.
    ScriptedServer destination([&](px::SOCKET c, ScriptedServer& self) {
        SendText(c, "HELLO\n");
        self.Keep(RecvAtLeast(c, 5, 5000));
        SendText(c, bulk); // then the server closes
    });
    AuditUser("Guest");
    CTestService& service = StartService(
        "Relay",
        [&](CTestService& s) {
            s.m_LogOptions = 255;
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    EXPECT_EQ(RecvAtLeast(c, 6, kWait), "HELLO\n");
    ASSERT_TRUE(SendText(c, "ping\n"));
    bool closed = false;
    std::string rest = RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest.size(), bulk.size());
    EXPECT_EQ(rest, bulk);
    // The joined script has stored all it received, so the comparison below cannot run too early.
    destination.Join();
    EXPECT_EQ(destination.Received(), "ping\n");

    StandInEngine::Event ended;
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait, &ended));
    // The server sent 6 + 300000 = 300006 bytes and the client 5, so the text is "300006 5 5
    // 300006": each amount appears once as received and once as passed on.
    std::string counts = std::to_string(6 + bulk.size()) + " 5 5 " + std::to_string(6 + bulk.size());
    EXPECT_EQ(ended.text3, counts);
    StandInEngine::Counters guest = engine_->UserCounters("Guest");
    EXPECT_EQ(guest.nonClientSend, 5u);
    EXPECT_EQ(guest.nonClientRecv, 6u + bulk.size());

    // The client can see the close before the log is complete, so the lines are taken only once
    // "Terminated" is there.
    auto lines = LogLinesWhen(LogPath("Relay"), [](const std::string& t) { return Contains(t, "Terminated"); });
    std::vector<std::string> kinds;
    for (auto& line : lines) {
        auto f = Fields(line);
        // Field 4 holds the kind of entry; shorter lines have none and are passed over.
        if (f.size() < 5)
            continue;
        kinds.push_back(f[4]);
        if (f[4] == "Requested:") {
            EXPECT_EQ(f[5], "Relay:");
        }
        if (f[4] == "Traffic") {
            // The counts start at field 5, the last field is left out, and the first count keeps
            // the space in front of it.
            EXPECT_EQ(std::vector<std::string>(f.begin() + 5, f.end() - 1),
                      (std::vector<std::string>{" " + std::to_string(6 + bulk.size()), "5", "5",
                                                std::to_string(6 + bulk.size())}));
        }
    }
    // Comparing the whole list also proves the order and that no other kind of entry, such as an
    // error, was logged.
    EXPECT_EQ(kinds, (std::vector<std::string>{"Created:", "Requested:", "Traffic", "Terminated exit code 0"}));
}

// Bytes whose value depends on their offset and on the 2048-byte block they
// fall in, so a lost, doubled or misplaced block shows.
std::string Pattern(std::size_t offset, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The offset counts from the start of the stream, so chunks made one by one join without a
        // seam. Offset 0 gives 0 and offset 2048 gives 1, because 2048 * 131 is a multiple of 256
        // and only the block number remains. The pattern repeats after 512 KiB; a loss of exactly
        // that much shows in the size.
        std::size_t k = offset + i;
        out[i] = static_cast<char>((k * 131u + (k >> 11)) & 0xFF);
    }
    return out;
}

// The server sends without a pause while the client sends one short line. A relay that served the
// client only when the server fell silent would never pass that line on.
TEST_F(Relay, ClientBytesGetThroughWhileTheServerStreams)
{
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    constexpr std::size_t kGiveUp = std::size_t{64} << 20; // the client's bytes never came
    std::atomic<std::size_t> sent{0};
    ScriptedServer destination([&](px::SOCKET c, ScriptedServer& self) {
        // Streams in large writes, which keep the relay's side readable,
        // until the client's line arrives.
        std::atomic<bool> heardLine{false};
        // Stops the listener when sending ends for another reason than the line: a failed send or
        // the 64 MiB limit. It must be set before the join, or the join could wait forever.
        std::atomic<bool> done{false};
        std::string heard;
        std::thread listener([&] {
            // Each receive waits only briefly, so the loop looks at done again soon. It reads on
            // the same connection to which the script's own thread is writing.
            while (!done && heard.find('\n') == std::string::npos)
                heard += RecvSome(c, 50, 64);
            heardLine = true;
        });
        std::size_t offset = 0;
        while (offset < kGiveUp && !heardLine) {
            // A failed chunk is not added to offset, so sent counts only chunks that were sent
            // whole.
            if (!SendText(c, Pattern(offset, kChunk)))
                break;
            offset += kChunk;
        }
        done = true;
        listener.join();
        sent = offset;
        // The listener has been joined, so heard is no longer shared between threads.
        self.Keep(heard);
    });
    CTestService& service = StartService(
        "RelayBurst",
        [&](CTestService& s) {
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    // Takes 4 MiB first, so that the stream is well under way when the line is sent. The bytes
    // stay in got, as the final comparison covers the stream from offset 0.
    std::string got = RecvAtLeast(c, 4 * kChunk, kWait);
    ASSERT_TRUE(SendText(c, "ping\n"));
    bool closed = false;
    got += RecvUntilClosed(c, kWait, &closed);
    destination.Join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(destination.Received(), "ping\n");
    // Reaching the limit would mean that the server stopped by itself and not because it heard the
    // line.
    EXPECT_LT(sent.load(), kGiveUp);
    ASSERT_EQ(got.size(), sent.load());
    // A plain truth check keeps megabytes of data out of the failure message.
    EXPECT_TRUE(got == Pattern(0, got.size())) << "the stream arrived out of order";
}

TEST_F(Relay, ClientCloseEndsTheSessionAndClosesTheServer)
{
    ScriptedServer destination([](px::SOCKET c, ScriptedServer& self) {
        bool closed = false;
        self.Keep(RecvUntilClosed(c, 10000, &closed));
        // The marker tells a close passed on by the session from a read that merely ran out of
        // time.
        self.Keep(closed ? "<closed>" : "<open>");
    });
    CTestService& service = StartService(
        "RelayOut",
        [&](CTestService& s) {
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    ASSERT_TRUE(SendText(c, "last words"));
    // The client leaves straight after sending, so its last bytes may still be inside the relay;
    // they must reach the server ahead of the close.
    CloseClient(c);
    destination.Join();
    EXPECT_EQ(destination.Received(), "last words<closed>");
    EXPECT_TRUE(engine_->WaitForNoMachines(kWait));
}

TEST_F(Relay, TunnelledSessionNamesItsDestination)
{
    ScriptedServer proxy([](px::SOCKET c, ScriptedServer& self) {
        self.Keep(ReadHead(c));
        SendText(c, "HTTP/1.1 200 Connection established\r\n\r\n");
        std::string data = RecvAtLeast(c, 4, 5000);
        SendText(c, "echo:" + data);
        bool closed = false;
        // Holds the connection until the session closes it, so that the session is still alive
        // when the test looks into it.
        RecvUntilClosed(c, 10000, &closed);
    });
    CTestService& service = StartService(
        "Tunnel",
        [&](CTestService& s) {
            s.m_NonProxyRequestHost = "secure.example";
            s.m_NonProxyRequestPort = 443;
            s.m_ConnectMethod = CTwoEndTCPSession::kConnectHTTPTunnel;
            s.m_ProxyServer = "127.0.0.1";
            s.m_ProxyPort = proxy.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    ASSERT_TRUE(SendText(c, "data"));
    EXPECT_EQ(RecvAtLeast(c, 9, kWait), "echo:data");
    // Having received the echo, the client knows that the tunnel is up. Values 2 and 3 must name
    // the destination, secure.example and 443, and not the proxy that the socket is connected to.
    WithSession("127.0.0.1", [](CSession& s) {
        CPXDataObject host, port;
        s.GetSessionValue(2, host);
        s.GetSessionValue(3, port);
        EXPECT_EQ(host.GetText(), "secure.example");
        EXPECT_EQ(port.GetUnsigned(), 443u);
        EXPECT_TRUE(s.HasServerSide());
    });
    // The script waits for the session to close, so the client has to leave before the proxy is
    // joined.
    CloseClient(c);
    proxy.Join();
    EXPECT_EQ(proxy.Received(), "CONNECT secure.example:443 HTTP/1.0\r\n\r\n");
}

TEST_F(Relay, RefusedConnectOutEndsTheSessionWithItsText)
{
    ScriptedServer socks([](px::SOCKET c, ScriptedServer&) {
        ReadSocksRequest(c);
        SendText(c, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
    });
    CTestService& service = StartService(
        "Refused",
        [&](CTestService& s) {
            s.m_LogOptions = 255;
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = 8080;
            s.m_ConnectMethod = CTwoEndTCPSession::kConnectSOCKS4;
            s.m_ProxyServer = "127.0.0.1";
            s.m_ProxyPort = socks.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    bool closed = false;
    // The client is only expected to be disconnected; the reason is looked for in the log.
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    auto lines = LogLinesWhen(LogPath("Refused"), [](const std::string& t) { return Contains(t, "Terminated"); });
    bool error = false;
    for (auto& line : lines)
        error = error || Contains(line, "\tError:\tCaught socket exception in CTCPSession::InitInstance() SOCKS4 "
                                        "connect to 127.0.0.1:8080 failed - denied by SOCKS server - terminating");
    EXPECT_TRUE(error) << ReadWholeFile(LogPath("Refused"));
    EXPECT_TRUE(Contains(lines.back(), "\tTerminated exit code 1"));
}

TEST_F(Relay, FailedDiallingEndsTheSessionBeforeItConnects)
{
    // Set before the client connects, since the failure has to be in place when the session starts
    // to connect out.
    engine_->FailDialling(10060, "No dial-up profile could be dialled");
    // Leaves a mark as soon as anyone connects, so an empty result shows that no connection was
    // accepted.
    ScriptedServer destination([](px::SOCKET c, ScriptedServer& self) { self.Keep("connected"); });
    CTestService& service = StartService(
        "Offline",
        [&](CTestService& s) {
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    bool closed = false;
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    auto lines = LogLinesWhen(LogPath("Offline"), [](const std::string& t) { return Contains(t, "Traffic"); });
    bool error = false;
    for (auto& line : lines)
        error = error || Contains(line, "\tError:\tCaught socket exception in CTCPSession::InitInstance() No dial-up "
                                        "profile could be dialled - terminating");
    EXPECT_TRUE(error) << ReadWholeFile(LogPath("Offline"));
    // Read without Join(): with no client the thread is still in Accept, and only the destructor
    // releases it.
    EXPECT_EQ(destination.Received(), "");
}

} // namespace

// ---- back-pressure, time-outs and half-close ------------------------------------------------

TEST_F(Relay, DestinationThatNeverReadsCannotPinTheSessionPastItsIdleTimeOut)
{
    // Keeps the destination from reading until the test has seen the session end by itself.
    std::atomic<bool> sessionGone{false};
    ScriptedServer destination([&](px::SOCKET c, ScriptedServer& self) {
        // Reads nothing while the session lives.
        StandInEngine::WaitForZero([&] { return sessionGone ? 0u : 1u; }, 3 * kWait);
        bool closed = false;
        RecvUntilClosed(c, kWait, &closed);
        self.Keep(closed ? "<closed>" : "<open>");
    });
    CTestService& service = StartService(
        "Stuck",
        [&](CTestService& s) {
            s.m_LogOptions = 255;
            s.m_SessionTimeout = 1;
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    // More than every buffer on the way holds; the client gives up and leaves.
    const std::string bulk(std::size_t{64} << 20, 'x');
    std::size_t sent = 0;
    // The send is given 1500 ms. That it cannot finish shows that the blockage has reached the
    // client and the relay does not take in data without limit.
    px::TimedSend(c, bulk.data(), bulk.size(), 1500, &sent);
    EXPECT_LT(sent, bulk.size());
    CloseClient(c);

    auto lines = LogLinesWhen(LogPath("Stuck"), [](const std::string& t) { return Contains(t, "Terminated"); });
    // Code 2 sets this end apart from a normal one (0) and from a failed connect out (1).
    EXPECT_TRUE(Contains(lines.back(), "\tTerminated exit code 2"));
    EXPECT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait)) << "the thread stayed";
    // Set only after the session is gone. Earlier, the destination's reading could free the relay
    // and hide a session that was stuck.
    sessionGone = true;
    destination.Join();
    // The destination first reads what was still buffered, and must then find the connection
    // closed.
    EXPECT_EQ(destination.Received(), "<closed>") << "the server connection stayed open";
}

TEST_F(Relay, EverythingTheServerSentBeforeItClosedReachesASlowClient)
{
    // More than one relay pass takes, most of it still waiting at the
    // gateway when the server's close is seen.
    const std::string bulk = Pattern(0, std::size_t{24} << 20);
    // The script returns once the data is handed over, and the server side closes while the client
    // has read little or nothing.
    ScriptedServer destination([&](px::SOCKET c, ScriptedServer&) { SendText(c, bulk); });
    CTestService& service = StartService(
        "SlowReader",
        [&](CTestService& s) {
            s.m_LogOptions = 255;
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    // The client reads nothing for a while, so the data piles up on the way and the close
    // overtakes the delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    bool closed = false;
    std::string got = RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), bulk.size());
    EXPECT_TRUE(got == bulk) << "the bytes differ";
    destination.Join();
}

TEST_F(Relay, HalfCloseFromTheClientStillDeliversTheLateReply)
{
    ScriptedServer destination([](px::SOCKET c, ScriptedServer& self) {
        SendText(c, "HELLO\n");
        bool closed = false;
        self.Keep(RecvUntilClosed(c, kWait, &closed));
        self.Keep(closed ? "<end>" : "<open>");
        // A session that ended at the client's end of stream would be gone during this pause, and
        // the reply would be lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SendText(c, "late reply");
    });
    CTestService& service = StartService(
        "HalfClose",
        [&](CTestService& s) {
            s.m_LogOptions = 255;
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = destination.Port();
        },
        MakeRelaySession);
    px::SOCKET c = Connect(service);
    EXPECT_EQ(RecvAtLeast(c, 6, kWait), "HELLO\n");
    ASSERT_TRUE(SendText(c, "request"));
    // Ends only the sending direction; the client can still receive. The relay must pass this end
    // on, because the script replies only after it.
    ASSERT_EQ(px::Shutdown(c, 1), 0);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "late reply");
    EXPECT_TRUE(closed);
    destination.Join();
    EXPECT_EQ(destination.Received(), "request<end>");
    auto lines = LogLinesWhen(LogPath("HalfClose"), [](const std::string& t) { return Contains(t, "Terminated"); });
    EXPECT_TRUE(Contains(lines.back(), "\tTerminated exit code 0"));
}

TEST_F(Relay, ConnectOutEndsAtItsTimeOutAndAtOnceWhenTheClientLeaves)
{
    FullListener unreachable;
    ASSERT_TRUE(unreachable.Full());
    struct Case {
        std::uint32_t timeoutSeconds;
        bool clientLeaves;
        const char* text;
    };
    // With one second the time-out ends the connect. With 120 seconds it is too far off to matter,
    // so a prompt end can only come from the client's leaving.
    const Case cases[] = {
        {1, false, "Caught socket exception in CTCPSession::InitInstance() Connection to Remote Host timed out - terminating"},
        {120, true, "Caught socket exception in CTCPSession::InitInstance() Timed Out - terminating"},
    };
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // Written before the service and its session exist, so the connect of this round runs with
        // this value.
        WriteDWORD("Settings", "ConnectTimeout", k.timeoutSeconds);
        // A name for each round, "Unreachable0" and "Unreachable1", gives each its own log; the
        // wait for "Terminated" cannot be met by the round before.
        std::string name = "Unreachable" + std::to_string(round++);
        CTestService& service = StartService(
            name,
            [&](CTestService& s) {
                s.m_LogOptions = 255;
                s.m_NonProxyRequestHost = "127.0.0.1";
                s.m_NonProxyRequestPort = unreachable.Port();
            },
            MakeRelaySession);
        auto start = std::chrono::steady_clock::now();
        px::SOCKET c = Connect(service);
        if (k.clientLeaves) {
            // Gives the session time to get into its connect before the client goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            CloseClient(c);
        }
        auto lines = LogLinesWhen(LogPath(name), [](const std::string& t) { return Contains(t, "Terminated"); });
        auto took = std::chrono::steady_clock::now() - start;
        bool found = false;
        for (const std::string& line : lines)
            found = found || Contains(line, k.text);
        EXPECT_TRUE(found);
        EXPECT_TRUE(Contains(lines.back(), "\tTerminated exit code 1"));
        // 900 ms and not the full second, to allow for coarse timers. The other round has no lower
        // bound, as it should end early.
        if (!k.clientLeaves)
            EXPECT_GE(took, std::chrono::milliseconds(900)); // not before its time-out
        // The session must be gone before the next round changes the setting.
        EXPECT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));
    }
}
