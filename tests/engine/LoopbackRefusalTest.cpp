// The real engine refusing a client of the network the way into its own
// loopback: a network namespace of the test's own (user and network
// namespaces, no privileges needed) gives the client an address that is not
// a loopback address, 10.9.8.7 on the namespace's loopback device. Nothing
// in the namespace reaches any other network.
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/MiniDnsServer.h"

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWait = 10000;
// Bytes read from the Telnet proxy before the request is sent, so that they are not counted as
// part of the answer to it.
const std::size_t kGreetingSize = 17;
const char kClientAddress[] = "10.9.8.7";

// Moves this process into new user and network namespaces with a
// non-loopback address of its own; false where the system does not allow it.
bool EnterNetworkOfItsOwn()
{
    // Both ids are read before unshare: in a new user namespace without mappings getuid and getgid
    // return the overflow id, not the caller's own.
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    // Lasts for the rest of the process's life and needs a process with a single thread, so it
    // belongs in the forked child before the engine is created.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // An unprivileged process may write gid_map only after setgroups has been denied. The result
    // is not looked at here, because a denial that was needed and did not happen makes the gid_map
    // write below fail.
    WriteFile("/proc/self/setgroups", "deny");
    // Each map reads: id inside, id outside, length of the range. For user 1000 the text is "0
    // 1000 1", which makes this process root inside the namespace and lets the ip commands below
    // configure its devices.
    if (!WriteFile("/proc/self/uid_map", "0 " + uid + " 1") || !WriteFile("/proc/self/gid_map", "0 " + gid + " 1"))
        return false;
    // The loopback device of a new network namespace starts down, so it is brought up before it
    // gets the second address.
    return std::system("ip link set lo up && ip addr add 10.9.8.7/32 dev lo") == 0;
}

// Connects from address to address:port.
px::SOCKET ConnectFrom(const char* address, std::uint16_t port)
{
    // Binding before connecting fixes the source address that the server sees, and local port 0
    // lets the system pick the port. If either call fails the socket is closed here and
    // INVALID_SOCKET returned; otherwise the caller has to close it.
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    px::SocketAddress local;
    px::ParseDottedAddress(address, local.address);
    local.port = 0;
    px::SocketAddress remote;
    px::ParseDottedAddress(address, remote.address);
    remote.port = port;
    if (px::Bind(s, local) != 0 || px::Connect(s, remote) != 0) {
        px::CloseSocket(s);
        return px::INVALID_SOCKET;
    }
    return s;
}

TEST(LoopbackRefusal, ANetworkClientOfTheTelnetProxyCannotReachTheGatewaysLoopback)
{
    ForkedChild child([](ForkedChild& self) {
        if (!EnterNetworkOfItsOwn()) {
            self.Report("SKIP");
            return 0;
        }
        EngineTestBed engine;
        engine.AddQuietRemoteControl();
        // Chosen after the move, since a port that was free in the old namespace says nothing
        // about the new one.
        const std::uint16_t port = FreeLoopbackPort();
        engine.AddTelnetService("Telnet", port, 255);
        // Reachable from the namespace's network address too.
        engine.SetText("Services\\Telnet", "InterfaceAddress", "0.0.0.0");
        engine.SetDWORD("Services\\Telnet", "SpecifiedInterfaceAddress", 0);
        if (!engine.Start() || !engine.WaitForLog("Telnet", "Service started")) {
            self.Report("engine did not start: " + engine.RunOutput());
            return 1;
        }
        // A loopback-only server of the gateway.
        std::uint16_t serverPort = 0;
        // Fills in serverPort, which the request on the next line is built from.
        px::SOCKET listener = ListenLoopback(serverPort);
        const std::string request = "127.0.0.1:" + std::to_string(serverPort) + "\n";

        // From the network: refused with the text, nothing reaches the server.
        px::SOCKET outside = ConnectFrom(kClientAddress, port);
        if (outside == px::INVALID_SOCKET) {
            self.Report("no connection from the network address");
            return 1;
        }
        RecvAtLeast(outside, kGreetingSize, kWait);
        SendText(outside, request);
        const std::string refused = "Connections to the gateway's own loopback addresses are not allowed\r\n";
        // Asks for the request's length plus one byte ahead of the refusal text. With a five-digit
        // port that is 16 + 1 + 69 = 86 bytes. The text is then searched for, so what precedes it
        // does not matter.
        std::string answer = RecvAtLeast(outside, request.size() + 1 + refused.size(), kWait);
        self.Report(answer.find(refused) != std::string::npos ? "refused" : "answer: " + answer);
        px::CloseSocket(outside);

        // From the gateway itself: connected.
        px::SOCKET inside = ConnectLoopback(port);
        RecvAtLeast(inside, kGreetingSize, kWait);
        SendText(inside, request);
        answer = RecvAtLeast(inside, request.size() + 1 + 40, kWait);
        self.Report(answer.find("Connected\r\n") != std::string::npos ? "connected" : "answer: " + answer);
        // TCP completes a connection in the listener's queue, so the proxy could report success
        // before this call takes the connection out.
        px::SOCKET accepted = px::Accept(listener, nullptr);
        self.Report(accepted != px::INVALID_SOCKET ? "one accepted" : "none accepted");
        px::CloseSocket(accepted);
        px::CloseSocket(inside);
        px::CloseSocket(listener);

        self.Report(engine.WaitForLog("Telnet", "Connections to the gateway's own loopback addresses are not allowed")
                        ? "logged"
                        : "not logged: " + engine.Log("Telnet"));
        engine.Stop();
        return 0;
    });
    std::string line;
    // ASSERT and not EXPECT for reading: once a line is missing, the comparisons after it would
    // look at an old one.
    ASSERT_TRUE(child.ReadLine(&line));
    if (line == "SKIP")
        GTEST_SKIP() << "user and network namespaces are not available here";
    EXPECT_EQ(line, "refused");
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "one accepted");
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "logged");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(LoopbackRefusal, ANetworkClientOfTheSOCKSProxyCannotReachTheGatewaysLoopback)
{
    ForkedChild child([](ForkedChild& self) {
        if (!EnterNetworkOfItsOwn()) {
            self.Report("SKIP");
            return 0;
        }
        EngineTestBed engine;
        engine.AddQuietRemoteControl();
        const std::uint16_t port = FreeLoopbackPort();
        const std::string key = "Services\\SOCKS";
        engine.SetText(key, "ServiceType", "CSOCKSService");
        engine.SetText(key, "Name", "SOCKS");
        engine.SetDWORD(key, "PortNumber", port);
        engine.SetDWORD(key, "SpecifiedInterfaceAddress", 0);
        engine.SetDWORD(key, "LogOptions", 255);
        if (!engine.Start() || !engine.WaitForLog("SOCKS", "Service started")) {
            self.Report("engine did not start: " + engine.RunOutput());
            return 1;
        }
        std::uint16_t serverPort = 0;
        px::SOCKET listener = ListenLoopback(serverPort);
        // A SOCKS 4 connect request: version 4, command 1, the port with its high byte first, the
        // address and a user id ended by a zero. Port 8080 becomes the bytes 31 and 144. The
        // braces matter, because a string built from a literal would stop at the first zero byte.
        std::string request = {4, 1, static_cast<char>(serverPort >> 8), static_cast<char>(serverPort & 0xFF),
                               127, 0, 0, 1, 'u', 0};
        // From the network: the SOCKS 4 refusal, nothing reaches the server.
        px::SOCKET outside = ConnectFrom(kClientAddress, port);
        SendText(outside, request);
        const std::string refused = {0, 91, 0, 0, 0, 0, 0, 0};
        // Reads until the proxy closes and compares everything, so bytes after the eight of the
        // refusal (code 91) would fail the test as well.
        self.Report(RecvUntilClosed(outside, kWait) == refused ? "refused" : "not refused");
        px::CloseSocket(outside);
        // From the gateway itself: granted.
        px::SOCKET inside = ConnectLoopback(port);
        SendText(inside, request);
        const std::string granted = {0, 90, 0, 0, 0, 0, 0, 0};
        // A granted connection stays open, so this reads the eight bytes of the reply (code 90)
        // and does not wait for a close.
        self.Report(RecvAtLeast(inside, 8, kWait) == granted ? "granted" : "not granted");
        px::SOCKET accepted = px::Accept(listener, nullptr);
        self.Report(accepted != px::INVALID_SOCKET ? "one accepted" : "none accepted");
        px::CloseSocket(accepted);
        px::CloseSocket(inside);
        px::CloseSocket(listener);
        engine.Stop();
        return 0;
    });
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    if (line == "SKIP")
        GTEST_SKIP() << "user and network namespaces are not available here";
    EXPECT_EQ(line, "refused");
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "granted");
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "one accepted");
    EXPECT_EQ(child.Wait(), 0);
}

// ---- a destination name whose answer changes -----------------------------------------

// A name looked up once to check the destination and again to connect could
// answer the outside address to the check and the gateway's loopback to the
// connect. Every proxy connects to the address it checked: the name answers
// kClientAddress (reachable, not loopback) to its first lookup and 127.0.0.1
// to every later one, or the other way round, and a listener on each of the
// two addresses (the same port) tells where the proxy went.
const char kChangingName[] = "changing.test";

struct ChangingCase {
    const char* name;
    // Registry values of the service "Proxy" on the port (reachable from the
    // namespace's network address); destinationPort for a mapping.
    std::function<void(EngineTestBed&, std::uint16_t port, std::uint16_t destinationPort)> configure;
    // What the client sends first, and on which answer (if any) the next part.
    std::function<void(px::SOCKET client, std::uint16_t destinationPort)> request;
    const char* refusal; // a part of the refusal the client is shown; "" for none
};

void ConfigureService(EngineTestBed& engine, const std::string& serviceType, std::uint16_t port)
{
    const std::string key = "Services\\Proxy";
    engine.SetText(key, "ServiceType", serviceType);
    engine.SetText(key, "Name", "Proxy");
    engine.SetDWORD(key, "PortNumber", port);
    engine.SetText(key, "InterfaceAddress", "0.0.0.0");
    engine.SetDWORD(key, "SpecifiedInterfaceAddress", 0);
    engine.SetDWORD(key, "LogOptions", 255);
}

std::string PortBytes(std::uint16_t port)
{
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

const ChangingCase kChangingCases[] = {
    {"Telnet",
     [](EngineTestBed& e, std::uint16_t port, std::uint16_t) { e.AddTelnetService("Proxy", port, 255);
         e.SetText("Services\\Proxy", "InterfaceAddress", "0.0.0.0");
         e.SetDWORD("Services\\Proxy", "SpecifiedInterfaceAddress", 0); },
     [](px::SOCKET c, std::uint16_t destination) {
         RecvAtLeast(c, kGreetingSize, kWait);
         SendText(c, std::string(kChangingName) + ":" + std::to_string(destination) + "\n");
     },
     "own loopback addresses are not allowed"},
    {"SOCKS5",
     [](EngineTestBed& e, std::uint16_t port, std::uint16_t) { ConfigureService(e, "CSOCKSService", port); },
     [](px::SOCKET c, std::uint16_t destination) {
         SendText(c, std::string("\x05\x01\x00", 3));
         RecvAtLeast(c, 2, kWait);
         SendText(c, std::string("\x05\x01\x00\x03", 4) + static_cast<char>(sizeof kChangingName - 1) +
                         kChangingName + PortBytes(destination));
     },
     "\\x05\\x01"}, // general failure
    {"WWW",
     [](EngineTestBed& e, std::uint16_t port, std::uint16_t) { ConfigureService(e, "CWWWService", port); },
     [](px::SOCKET c, std::uint16_t destination) {
         SendText(c, std::string("GET http://") + kChangingName + ":" + std::to_string(destination) +
                         "/ HTTP/1.0\r\n\r\n");
     },
     "own loopback addresses are not allowed"},
    {"TCPMapping",
     [](EngineTestBed& e, std::uint16_t port, std::uint16_t destination) {
         ConfigureService(e, "CTCPMappingService", port);
         e.SetText("Services\\Proxy\\Mappings", "Host", kChangingName);
         e.SetDWORD("Services\\Proxy\\Mappings", "Port", destination);
     },
     [](px::SOCKET, std::uint16_t) {}, ""},
};

// Bytes as one line: other than printable characters as \xHH.
std::string Printable(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Where the proxy's connection arrived ("outside", "loopback"), else what the
// client was told ("told:" and the bytes, Printable; the end of the
// connection counts).
std::string Outcome(px::SOCKET client, px::SOCKET outsideListener, px::SOCKET loopbackListener)
{
    pollfd fds[3] = {{outsideListener, POLLIN, 0}, {loopbackListener, POLLIN, 0}, {client, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(kWait)) <= 0)
        return "nothing";
    if (fds[2].revents != 0 && fds[0].revents == 0 && fds[1].revents == 0) {
        // A refusal: the session may still be connecting (it is not), so
        // the listeners get a moment more.
        std::string told;
        for (std::string more = RecvSome(client, 500); !more.empty(); more = RecvSome(client, 300))
            told += more;
        if (::poll(fds, 2, 200) <= 0)
            return "told:" + Printable(told);
    }
    return fds[0].revents != 0 ? "outside" : "loopback";
}

class ChangingName : public ::testing::TestWithParam<ChangingCase> {};

TEST_P(ChangingName, TheProxyConnectsToTheAddressItChecked)
{
    const ChangingCase& k = GetParam();
    for (bool outsideFirst : {true, false}) {
        SCOPED_TRACE(outsideFirst ? "outside address first" : "loopback first");
        ForkedChild child([&](ForkedChild& self) {
            if (!EnterNetworkOfItsOwn()) {
                self.Report("SKIP");
                return 0;
            }
            MiniDnsServer dns;
            const std::vector<std::string> outside = {kClientAddress}, loopback = {"127.0.0.1"};
            dns.AddChangingHost(kChangingName, outsideFirst ? std::vector<std::vector<std::string>>{outside, loopback}
                                                             : std::vector<std::vector<std::string>>{loopback, outside});
            setenv("PONTRIX_NAMESERVERS", dns.ServerText().c_str(), 1);

            std::uint16_t destination = 0;
            px::SOCKET loopbackListener = ListenLoopback(destination);
            px::SOCKET outsideListener = px::CreateSocket(px::SocketType::Stream);
            px::SocketAddress at;
            px::ParseDottedAddress(kClientAddress, at.address);
            at.port = destination;
            if (px::Bind(outsideListener, at) != 0 || px::Listen(outsideListener, 4) != 0) {
                self.Report("no listener on the outside address");
                return 1;
            }

            EngineTestBed engine;
            engine.AddQuietRemoteControl();
            const std::uint16_t port = FreeLoopbackPort();
            k.configure(engine, port, destination);
            engine.SetText("Settings", "NameServers", dns.ServerText());
            if (!engine.Start() || !engine.WaitForLog("Proxy", "Service started")) {
                self.Report("engine did not start: " + engine.RunOutput());
                return 1;
            }
            px::SOCKET client = ConnectFrom(kClientAddress, port);
            k.request(client, destination);
            self.Report(Outcome(client, outsideListener, loopbackListener));
            const std::vector<std::string> names = dns.QueriedNames();
            self.Report(std::to_string(std::count(names.begin(), names.end(), std::string(kChangingName))));
            px::CloseSocket(client);
            px::CloseSocket(outsideListener);
            px::CloseSocket(loopbackListener);
            engine.Stop();
            return 0;
        });
        std::string line;
        ASSERT_TRUE(child.ReadLine(&line));
        if (line == "SKIP")
            GTEST_SKIP() << "user and network namespaces are not available here";
        if (outsideFirst) {
            EXPECT_EQ(line, "outside");
        } else {
            ASSERT_EQ(line.rfind("told:", 0), 0u) << line;
            EXPECT_NE(line.find(k.refusal), std::string::npos) << line;
        }
        ASSERT_TRUE(child.ReadLine(&line));
        EXPECT_EQ(line, "1") << "lookups of the destination";
        EXPECT_EQ(child.Wait(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Proxies, ChangingName, ::testing::ValuesIn(kChangingCases),
                         [](const ::testing::TestParamInfo<ChangingCase>& info) { return std::string(info.param.name); });

} // namespace
