// The real engine refusing a client of the network the way into its own
// loopback: a network namespace of the test's own (user and network
// namespaces, no privileges needed) gives the client an address that is not
// a loopback address, 10.9.8.7 on the namespace's loopback device.
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Files.h"
#include "support/Loopback.h"

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr std::uint32_t kWait = 10000;
const std::size_t kGreetingSize = 17;
const char kClientAddress[] = "10.9.8.7";

// Moves this process into new user and network namespaces with a
// non-loopback address of its own; false where the system does not allow it.
bool EnterNetworkOfItsOwn()
{
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + uid + " 1") || !WriteFile("/proc/self/gid_map", "0 " + gid + " 1"))
        return false;
    return std::system("ip link set lo up && ip addr add 10.9.8.7/32 dev lo") == 0;
}

// Connects from address to address:port.
px::SOCKET ConnectFrom(const char* address, std::uint16_t port)
{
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
        std::string answer = RecvAtLeast(outside, request.size() + 1 + refused.size(), kWait);
        self.Report(answer.find(refused) != std::string::npos ? "refused" : "answer: " + answer);
        px::CloseSocket(outside);

        // From the gateway itself: connected.
        px::SOCKET inside = ConnectLoopback(port);
        RecvAtLeast(inside, kGreetingSize, kWait);
        SendText(inside, request);
        answer = RecvAtLeast(inside, request.size() + 1 + 40, kWait);
        self.Report(answer.find("Connected\r\n") != std::string::npos ? "connected" : "answer: " + answer);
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
        std::string request = {4, 1, static_cast<char>(serverPort >> 8), static_cast<char>(serverPort & 0xFF),
                               127, 0, 0, 1, 'u', 0};
        // From the network: the SOCKS 4 refusal, nothing reaches the server.
        px::SOCKET outside = ConnectFrom(kClientAddress, port);
        SendText(outside, request);
        const std::string refused = {0, 91, 0, 0, 0, 0, 0, 0};
        self.Report(RecvUntilClosed(outside, kWait) == refused ? "refused" : "not refused");
        px::CloseSocket(outside);
        // From the gateway itself: granted.
        px::SOCKET inside = ConnectLoopback(port);
        SendText(inside, request);
        const std::string granted = {0, 90, 0, 0, 0, 0, 0, 0};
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

} // namespace
