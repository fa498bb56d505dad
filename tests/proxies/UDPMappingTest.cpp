// UDP port mapping end to end: the real engine with a UDP mapping on a
// loopback port, a loopback UDP echo server and a loopback name server as
// destinations, clients of our own and dig.
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/MiniDnsServer.h"

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kService[] = "UDPMap";
const std::string kKey = std::string("Services\\") + kService;

class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1")
    {
        s_ = px::CreateSocket(px::SocketType::Datagram);
        px::SocketAddress local;
        px::ParseDottedAddress(address, local.address);
        px::Bind(s_, local);
        px::SocketAddress bound;
        px::GetSockName(s_, bound);
        port_ = bound.port;
    }
    ~UdpSocket() { px::CloseSocket(s_); }
    std::uint16_t Port() const { return port_; }
    void SendTo(std::uint16_t port, const std::string& bytes)
    {
        px::SendTo(s_, bytes.data(), bytes.size(), px::SocketAddress{px::kLoopbackAddress, port});
    }
    // The next datagram within timeoutMs ("" when none), and its sender's port.
    std::string Receive(int timeoutMs, std::uint16_t* fromPort = nullptr)
    {
        pollfd p{s_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        std::string buffer(65536, '\0');
        px::SocketAddress from;
        int n = px::RecvFrom(s_, buffer.data(), buffer.size(), &from);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (fromPort)
            *fromPort = from.port;
        return buffer;
    }
    px::SOCKET Handle() const { return s_; }

private:
    px::SOCKET s_;
    std::uint16_t port_ = 0;
};

// Sends every datagram back with "echo:" in front; records the senders' ports.
class UdpEchoServer {
public:
    UdpEchoServer() : thread_([this] { Run(); }) {}
    ~UdpEchoServer()
    {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t Port() const { return socket_.Port(); }
    std::vector<std::uint16_t> Senders()
    {
        std::lock_guard<std::mutex> g(mu_);
        return senders_;
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{socket_.Handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::string buffer(65536, '\0');
            px::SocketAddress from;
            int n = px::RecvFrom(socket_.Handle(), buffer.data(), buffer.size(), &from);
            if (n < 0)
                continue;
            buffer.resize(static_cast<std::size_t>(n));
            {
                std::lock_guard<std::mutex> g(mu_);
                senders_.push_back(from.port);
            }
            std::string reply = "echo:" + buffer;
            px::SendTo(socket_.Handle(), reply.data(), reply.size(), from);
        }
    }

    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::uint16_t> senders_;
    std::thread thread_;
};

class UDPMapping : public ::testing::Test {
protected:
    void Configure(std::uint32_t sessionTimeout = 60)
    {
        port_ = FreeUdpLoopbackPort();
        engine_.AddQuietRemoteControl();
        engine_.SetText(kKey, "ServiceType", "CUDPMappingService");
        engine_.SetText(kKey, "Name", kService);
        engine_.SetDWORD(kKey, "PortNumber", port_);
        engine_.SetDWORD(kKey, "SpecifiedInterfaceAddress", 1);
        engine_.SetText(kKey, "InterfaceAddress", "127.0.0.1");
        engine_.SetDWORD(kKey, "LogOptions", 0x2FF);
        engine_.SetDWORD(kKey, "SessionTimeout", sessionTimeout);
        // 127.0.0.2 goes to the name server, everybody else to the echo server.
        engine_.SetText(kKey + "\\Mappings", "Host", "127.0.0.1");
        engine_.SetDWORD(kKey + "\\Mappings", "Port", echo_.Port());
        engine_.SetDWORD(kKey + "\\Mappings\\Mapping0", "SpecifyLocation", 1);
        engine_.SetText(kKey + "\\Mappings\\Mapping0", "Host", "127.0.0.1");
        engine_.SetDWORD(kKey + "\\Mappings\\Mapping0", "Port", names_.Port());
        engine_.SetDWORD(kKey + "\\Mappings\\Mapping0\\IncludedLocations", "127.0.0.2", 0);
    }
    void Run()
    {
        ASSERT_TRUE(engine_.Start()) << engine_.RunOutput();
        ASSERT_TRUE(engine_.WaitForLog(kService, "Service started")) << engine_.Log(kService);
    }
    void TearDown() override
    {
        if (engine_.Running())
            EXPECT_EQ(engine_.Stop(), 0) << engine_.RunOutput();
    }

    // Waits (the log is written by its own thread) until the log holds text
    // count times; the count found.
    int WaitForCount(const std::string& text, int count) const
    {
        int n = Count(text);
        for (int i = 0; i < 1000 && n < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = Count(text);
        }
        return n;
    }

    int Count(const std::string& text) const
    {
        const std::string log = engine_.Log(kService);
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    UdpEchoServer echo_;
    MiniDnsServer names_;
    EngineTestBed engine_;
    std::uint16_t port_ = 0;
};

TEST_F(UDPMapping, EachSourceIsASessionWithItsOwnAnswersAndDatagramsStayWhole)
{
    Configure();
    Run();
    UdpSocket one, two;
    for (int round = 0; round < 3; ++round) {
        one.SendTo(port_, "one " + std::to_string(round));
        two.SendTo(port_, "two " + std::to_string(round));
        std::uint16_t from = 0;
        EXPECT_EQ(one.Receive(5000, &from), "echo:one " + std::to_string(round));
        EXPECT_EQ(from, port_); // answered from the service's socket
        EXPECT_EQ(two.Receive(5000), "echo:two " + std::to_string(round));
    }
    EXPECT_TRUE(one.Receive(200).empty());
    EXPECT_EQ(WaitForCount("\tCreated:\t", 2), 2) << engine_.Log(kService);
    // Two outside sockets, one per client, each used for all its datagrams.
    std::vector<std::uint16_t> senders = echo_.Senders();
    std::set<std::uint16_t> outside(senders.begin(), senders.end());
    EXPECT_EQ(outside.size(), 2u);

    for (std::size_t size : {3000u, 30000u, 65000u}) {
        std::string big;
        for (std::size_t i = 0; big.size() < size; ++i)
            big += static_cast<char>('a' + i % 26);
        one.SendTo(port_, big);
        EXPECT_EQ(one.Receive(5000), "echo:" + big) << size;
    }
    const std::string requested = "\tRequested:\tUDPMapping: 127.0.0.1:" + std::to_string(one.Port()) +
                                  " -> 127.0.0.1:" + std::to_string(echo_.Port()) + "\r\n";
    EXPECT_TRUE(engine_.WaitForLog(kService, requested)) << engine_.Log(kService);
}

TEST_F(UDPMapping, NoThirdPartyGetsInThroughTheOutsideSocket)
{
    Configure();
    Run();
    UdpSocket client;
    client.SendTo(port_, "hello");
    ASSERT_EQ(client.Receive(5000), "echo:hello");
    std::vector<std::uint16_t> senders = echo_.Senders();
    ASSERT_EQ(senders.size(), 1u);
    // Someone else aims at the outside socket.
    UdpSocket stranger;
    stranger.SendTo(senders[0], "forged answer");
    EXPECT_TRUE(client.Receive(500).empty());
    client.SendTo(port_, "again");
    EXPECT_EQ(client.Receive(5000), "echo:again");
}

TEST_F(UDPMapping, DigThroughTheMappingChosenByLocation)
{
    names_.AddHost("mapped.example.test", {"198.51.100.4"});
    Configure();
    Run();
    ProgramResult r = RunProgram("/usr/bin/dig", {"@127.0.0.1", "-p", std::to_string(port_), "-b", "127.0.0.2",
                                                  "+tries=1", "+time=5", "mapped.example.test"});
    EXPECT_NE(r.out.find("198.51.100.4"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(names_.QueryCount(), 1);
    EXPECT_TRUE(echo_.Senders().empty());
}

TEST_F(UDPMapping, IdleSessionsEndWithCodeTwoAndTheNextDatagramStartsAnother)
{
    Configure(1);
    Run();
    UdpSocket client;
    client.SendTo(port_, "first");
    ASSERT_EQ(client.Receive(5000), "echo:first");
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine_.WaitForLog(kService, "\tTerminated exit code 2\r\n", 10000)) << engine_.Log(kService);
    // The idle walk runs every 2 seconds: a generous bound, not a speed goal.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(6));

    client.SendTo(port_, "second");
    ASSERT_EQ(client.Receive(5000), "echo:second");
    EXPECT_EQ(WaitForCount("\tCreated:\t", 2), 2);
    std::vector<std::uint16_t> senders = echo_.Senders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_NE(senders[0], senders[1]); // a new outside socket
}

TEST_F(UDPMapping, RefusedWithoutMappingAndBeyondTheSessionLimit)
{
    Configure();
    engine_.SetDWORD(kKey + "\\Mappings", "AllowDefault", 0);
    engine_.SetDWORD(kKey, "LimitSessions", 1);
    engine_.SetDWORD(kKey, "SessionLimit", 1);
    Run();
    UdpSocket refused;
    refused.SendTo(port_, "anyone there?");
    EXPECT_TRUE(refused.Receive(500).empty());
    ASSERT_TRUE(engine_.WaitForLog(kService, "\tFailed authorisation:\tNo mapping or default not allowed - terminating\r\n"))
        << engine_.Log(kService);
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tTerminated exit code 1\r\n"));
    EXPECT_TRUE(echo_.Senders().empty());

    // 127.0.0.2 has a mapping; it fills the limit of one, so a second client waits.
    UdpSocket mapped("127.0.0.2");
    mapped.SendTo(port_, std::string("\0\1\1\0\0\1\0\0\0\0\0\0\1a\0\0\1\0\1", 19));
    EXPECT_FALSE(mapped.Receive(5000).empty());
    UdpSocket beyond("127.0.0.2");
    beyond.SendTo(port_, std::string("\0\2\1\0\0\1\0\0\0\0\0\0\1a\0\0\1\0\1", 19));
    EXPECT_TRUE(beyond.Receive(500).empty());
    EXPECT_TRUE(engine_.WaitForLog(kService, "Session limit of 1 reached - datagrams from new clients dropped"))
        << engine_.Log(kService);
}

} // namespace
