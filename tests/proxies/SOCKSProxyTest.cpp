// The SOCKS proxy with byte-level clients: exact reply bytes of SOCKS 4 and
// 5, RFC 1929 log-in, requests split over segments, BIND with the right and
// the wrong peer, UDP ASSOCIATE with large and junk datagrams, and the
// refusals (unknown commands, versions and address types).
#include "config/RegistryAccess.h"
#include "framework/Machine.h"
#include "policy/User.h"
#include "proxies/socks/SOCKSRequest.h"
#include "proxies/socks/SOCKSService.h"
#include "proxies/socks/SOCKSSession.h"
#include "support/EngineTestBed.h"
#include "support/FrameworkFixture.h"
#include "remote/PXDataObject.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string Port(std::uint16_t port) { return Bytes({port >> 8, port & 0xFF}); }

const std::string kLoopback = Bytes({127, 0, 0, 1});
const std::string kV4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string kV4Rejected = Bytes({0, 91, 0, 0, 0, 0, 0, 0});

std::string V5Error(int code) { return Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// A TCP server on a loopback address that echoes each connection.
class EchoServer {
public:
    explicit EchoServer(const char* address = "127.0.0.1")
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    void Run()
    {
        std::vector<int> open;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : open)
                fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept(listener_, nullptr, nullptr);
                if (c >= 0) {
                    open.push_back(c);
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[65536];
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    open.erase(std::find(open.begin(), open.end(), fds[i].fd));
                    continue;
                }
                ::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        for (int c : open)
            ::close(c);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A UDP socket on a loopback address.
struct UdpSocket {
    explicit UdpSocket(const char* address)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpSocket() { ::close(fd); }
    void SendTo(const std::string& data, const char* address, std::uint16_t toPort) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(toPort);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within timeoutMs ("" if none), with its sender's port.
    std::string Receive(int timeoutMs, std::uint16_t* fromPort = nullptr) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return "";
        std::string buffer(70000, '\0');
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

class SOCKSProxy : public FrameworkFixture {
protected:
    void TearDown() override
    {
        for (px::SOCKET c : clients_)
            px::CloseSocket(c);
        clients_.clear();
        if (socks_) {
            socks_->Stop();
            engine_->machines.RemoveAllMachines();
            EXPECT_TRUE(StandInEngine::WaitForZero([&] { return socks_->LiveSessions(); }, kWait));
        }
        FrameworkFixture::TearDown();
        socks_.reset();
    }

    void StartSOCKS(const std::function<void(CSOCKSService&)>& configure = {})
    {
        socks_ = std::make_unique<CSOCKSService>();
        socks_->m_Port = 0;
        socks_->m_Name = "SOCKS";
        socks_->m_LogOptions = 0xFFFF;
        socks_->SetInterface(true, "127.0.0.1");
        if (configure)
            configure(*socks_);
        socks_->OpenLogFile();
        socks_->Start();
        ASSERT_EQ(socks_->GetState(), CService::kRunning);
    }

    px::SOCKET Client()
    {
        px::SOCKET c = ConnectLoopback(static_cast<std::uint16_t>(socks_->m_BoundPort));
        EXPECT_NE(c, px::INVALID_SOCKET);
        clients_.push_back(c);
        return c;
    }

    // A version 5 client past method selection without log-in.
    px::SOCKET V5Client()
    {
        px::SOCKET c = Client();
        SendText(c, Bytes({5, 1, 0}));
        EXPECT_EQ(RecvAtLeast(c, 2, kWait), Bytes({5, 0}));
        return c;
    }

    std::string Log() const { return ReadWholeFile(LogPath("SOCKS")); }
    bool WaitForLog(const std::string& text)
    {
        return Contains(WaitForFile(LogPath("SOCKS"), [&](const std::string& log) { return Contains(log, text); },
                                    kWait),
                        text);
    }

    void AddUser(const std::string& name, const std::string& password)
    {
        CGroupMemberDatabase::Guard lock(engine_->users);
        auto user = std::make_unique<CUser>();
        user->m_Name = name;
        user->m_Password = password;
        engine_->users.Add(std::move(user));
    }

    std::unique_ptr<CSOCKSService> socks_;
};

TEST_F(SOCKSProxy, Version4ConnectRepliesExactlyAndKeepsDataSentWithTheUserId)
{
    EchoServer echo;
    StartSOCKS();
    px::SOCKET c = Client();
    // Data right behind the user id's NUL, in the same segment.
    SendText(c, Bytes({4, 1}) + Port(echo.Port()) + kLoopback + "someone" + std::string(1, '\0') + "hello");
    EXPECT_EQ(RecvAtLeast(c, 8 + 5, kWait), kV4Granted + "hello");
    SendText(c, "again");
    EXPECT_EQ(RecvAtLeast(c, 5, kWait), "again");
    EXPECT_TRUE(WaitForLog("SOCKS4 Connect 127.0.0.1:" + std::to_string(echo.Port()))) << Log();
}

TEST_F(SOCKSProxy, Version4RequestSplitOverSegmentsIsGathered)
{
    EchoServer echo;
    StartSOCKS();
    px::SOCKET c = Client();
    const std::string request = Bytes({4, 1}) + Port(echo.Port()) + kLoopback + "a-split-user" + std::string(1, '\0');
    // The fixed fields in two pieces, then the user id in pieces.
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 9}, {9, 13}, {13, request.size()}}) {
        SendText(c, request.substr(from, to - from));
        usleep(60000);
    }
    EXPECT_EQ(RecvAtLeast(c, 8, kWait), kV4Granted);
    SendText(c, "data");
    EXPECT_EQ(RecvAtLeast(c, 4, kWait), "data");
}

TEST_F(SOCKSProxy, Version4aNamesTheHost)
{
    EchoServer echo;
    StartSOCKS();
    px::SOCKET c = Client();
    SendText(c, Bytes({4, 1}) + Port(echo.Port()) + Bytes({0, 0, 0, 1}) + "u" + std::string(1, '\0') + "localhost" +
                    std::string(1, '\0'));
    EXPECT_EQ(RecvAtLeast(c, 8, kWait), kV4Granted);
    SendText(c, "4a");
    EXPECT_EQ(RecvAtLeast(c, 2, kWait), "4a");
    EXPECT_TRUE(WaitForLog("SOCKS4 Connect localhost:" + std::to_string(echo.Port()))) << Log();
}

TEST_F(SOCKSProxy, Version4WithoutUserIdEndsNormallyAfterItsWait)
{
    EchoServer echo;
    StartSOCKS();
    px::SOCKET c = Client();
    SendText(c, Bytes({4, 1}) + Port(echo.Port()) + kLoopback);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForLog("\tTerminated exit code 0")) << Log();
    EXPECT_TRUE(Contains(Log(), "SOCKS4 Session did not send password - terminating")) << Log();
    EXPECT_EQ(echo.Accepted(), 0);
}

TEST_F(SOCKSProxy, RefusalsGetTheirExactRepliesAndTheEnd)
{
    EchoServer echo;
    const std::uint16_t closedPort = FreeLoopbackPort();
    StartSOCKS();
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"v4 connect refused", Bytes({4, 1}) + Port(closedPort) + kLoopback + std::string(1, '\0'), kV4Rejected},
        {"v4 user id beyond 256 bytes", Bytes({4, 1}) + Port(echo.Port()) + kLoopback + std::string(300, 'u'),
         kV4Rejected},
        {"v4 unknown command", Bytes({4, 9}) + Port(echo.Port()) + kLoopback + std::string(1, '\0'), kV4Rejected},
        {"v5 address type 4", Bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(16, '\0') + Port(echo.Port()),
         Bytes({5, 0}) + V5Error(8)},
        {"v5 unknown command", Bytes({5, 1, 0, 5, 9, 0, 1}) + kLoopback + Port(echo.Port()),
         Bytes({5, 0}) + V5Error(7)},
        {"v5 connect refused", Bytes({5, 1, 0, 5, 1, 0, 1}) + kLoopback + Port(closedPort),
         Bytes({5, 0}) + V5Error(1)},
        {"unknown version", Bytes({6, 1, 0, 0}), ""},
        {"v5 then an unknown version", Bytes({5, 1, 0, 7, 1, 0, 1}), Bytes({5, 0})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        px::SOCKET c = Client();
        SendText(c, k.request);
        bool closed = false;
        EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), k.reply);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(echo.Accepted(), 0);
    EXPECT_TRUE(WaitForLog("Unsupported or invalid address type (4) in SOCKS5 request - terminating")) << Log();
    EXPECT_TRUE(Contains(Log(), "Invalid command received in SOCKS session - terminating")) << Log();
}

TEST_F(SOCKSProxy, Version5ConnectAnswersWithTheServerConnectionsLocalAddress)
{
    EchoServer echo;
    StartSOCKS();
    px::SOCKET c = Client();
    // Method selection and request split byte by byte.
    const std::string bytes = Bytes({5, 2, 0, 2, 5, 1, 0, 3, 9}) + "localhost" + Port(echo.Port());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SendText(c, bytes.substr(i, 1));
        if (i == 3)
            EXPECT_EQ(RecvAtLeast(c, 2, kWait), Bytes({5, 0})); // method 2 offered, no log-in asked
        else
            usleep(5000);
    }
    std::string reply = RecvAtLeast(c, 10, kWait);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 8), Bytes({5, 0, 0, 1}) + kLoopback);
    EXPECT_NE(reply.substr(8, 2), Bytes({0, 0}));
    SendText(c, std::string(5000, 'x'));
    EXPECT_EQ(RecvAtLeast(c, 5000, kWait), std::string(5000, 'x'));
    EXPECT_TRUE(WaitForLog("SOCKS5 Connect localhost:" + std::to_string(echo.Port()))) << Log();
}

// CONNECT gives up at the connect time-out ("Settings\\ConnectTimeout"), and at
// once when its client leaves, like every other connect-out.
TEST_F(SOCKSProxy, ConnectToAnUnreachableDestinationEndsAtTheConnectTimeOut)
{
    FullListener unreachable;
    ASSERT_TRUE(unreachable.Full());
    WriteDWORD("Settings", "ConnectTimeout", 1);
    StartSOCKS();
    const auto start = std::chrono::steady_clock::now();
    px::SOCKET c = V5Client();
    SendText(c, Bytes({5, 1, 0, 1}) + kLoopback + Port(unreachable.Port()));
    bool closed = false;
    const std::string reply = RecvUntilClosed(c, 3 * kWait, &closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], 5);
    EXPECT_NE(reply[1], 0) << "a connection that was never made was reported as made";
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10)) << "the attempt outlived its time-out";

    WriteDWORD("Settings", "ConnectTimeout", 120);
    px::SOCKET leaving = V5Client();
    SendText(leaving, Bytes({5, 1, 0, 1}) + kLoopback + Port(unreachable.Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t live = socks_->LiveSessions();
    px::CloseSocket(leaving);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), leaving), clients_.end());
    EXPECT_GE(live, 1u);
    EXPECT_TRUE(StandInEngine::WaitForZero([&] { return socks_->LiveSessions(); }, kWait))
        << "the attempt outlived its client";
    WriteDWORD("Settings", "ConnectTimeout", 30);
}

TEST_F(SOCKSProxy, RFC1929LogInChecksNameAndPasswordExactly)
{
    EchoServer echo;
    AddUser("alice", "Secret");
    StartSOCKS([](CSOCKSService& s) { s.m_UseRFC1929 = 1; });
    auto login = [](const std::string& user, const std::string& password) {
        return Bytes({1, static_cast<int>(user.size())}) + user + Bytes({static_cast<int>(password.size())}) +
               password;
    };
    {
        px::SOCKET c = Client();
        SendText(c, Bytes({5, 2, 0, 2}));
        EXPECT_EQ(RecvAtLeast(c, 2, kWait), Bytes({5, 2}));
        SendText(c, login("alice", "Secret"));
        EXPECT_EQ(RecvAtLeast(c, 2, kWait), Bytes({1, 0}));
        SendText(c, Bytes({5, 1, 0, 1}) + kLoopback + Port(echo.Port()));
        EXPECT_EQ(RecvAtLeast(c, 10, kWait).substr(0, 4), Bytes({5, 0, 0, 1}));
        SendText(c, "in");
        EXPECT_EQ(RecvAtLeast(c, 2, kWait), "in");
    }
    struct Case {
        const char* what;
        std::string greeting;
        std::string login;
        std::string reply;
    };
    const Case cases[] = {
        {"wrong password", Bytes({5, 1, 2}), login("alice", "secret"), Bytes({5, 2, 1, 2}) + V5Error(2)},
        {"unknown user", Bytes({5, 1, 2}), login("bob", "Secret"), Bytes({5, 2, 1, 2}) + V5Error(2)},
        {"no method 2 offered", Bytes({5, 1, 0}), "", Bytes({5, 255}) + V5Error(2)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        px::SOCKET c = Client();
        SendText(c, k.greeting);
        if (!k.login.empty()) {
            EXPECT_EQ(RecvAtLeast(c, 2, kWait), Bytes({5, 2}));
            SendText(c, k.login);
            bool closed = false;
            EXPECT_EQ(Bytes({5, 2}) + RecvUntilClosed(c, kWait, &closed), k.reply);
            EXPECT_TRUE(closed);
        } else {
            bool closed = false;
            EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), k.reply);
            EXPECT_TRUE(closed);
        }
    }
    EXPECT_TRUE(WaitForLog("Could not negotiate SOCKS5 access - terminating")) << Log();
    EXPECT_TRUE(WaitForLog("\tTerminated exit code 2")) << Log();
}

TEST_F(SOCKSProxy, BindTakesOneConnectionFromTheNamedHostOnly)
{
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        // The destination: what the probe reaches, and where the peer comes from.
        std::uint16_t destinationPort = 0;
        px::SOCKET destination = ListenLoopback(destinationPort);
        StartSOCKS();
        px::SOCKET c = Client();
        if (version == 4) {
            SendText(c, Bytes({4, 2}) + Port(destinationPort) + kLoopback + std::string(1, '\0'));
        } else {
            SendText(c, Bytes({5, 1, 0}));
            ASSERT_EQ(RecvAtLeast(c, 2, kWait), Bytes({5, 0}));
            SendText(c, Bytes({5, 2, 0, 1}) + kLoopback + Port(destinationPort));
        }
        const std::size_t length = version == 4 ? 8 : 10;
        std::string first = RecvAtLeast(c, length, kWait);
        ASSERT_EQ(first.size(), length);
        std::uint16_t listenPort = 0;
        if (version == 4) {
            EXPECT_EQ(first.substr(0, 2), Bytes({0, 90}));
            EXPECT_EQ(first.substr(4, 4), kLoopback);
            listenPort = static_cast<std::uint16_t>((static_cast<std::uint8_t>(first[2]) << 8) |
                                                    static_cast<std::uint8_t>(first[3]));
        } else {
            EXPECT_EQ(first.substr(0, 8), Bytes({5, 0, 0, 1}) + kLoopback);
            listenPort = static_cast<std::uint16_t>((static_cast<std::uint8_t>(first[8]) << 8) |
                                                    static_cast<std::uint8_t>(first[9]));
        }
        // The peer connects from the named host.
        px::SOCKET peer = ConnectLoopback(listenPort);
        ASSERT_NE(peer, px::INVALID_SOCKET);
        px::SocketAddress peerLocal;
        px::GetSockName(peer, peerLocal);
        std::string second = RecvAtLeast(c, length, kWait);
        ASSERT_EQ(second.size(), length);
        if (version == 4)
            EXPECT_EQ(second, Bytes({0, 90}) + Port(listenPort) + kLoopback);
        else
            EXPECT_EQ(second, Bytes({5, 0, 0, 1}) + kLoopback + Port(listenPort));
        SendText(peer, "from peer");
        EXPECT_EQ(RecvAtLeast(c, 9, kWait), "from peer");
        SendText(c, "from client");
        EXPECT_EQ(RecvAtLeast(peer, 11, kWait), "from client");
        px::CloseSocket(peer);
        bool closed = false;
        RecvUntilClosed(c, kWait, &closed);
        EXPECT_TRUE(closed);

        // A connection from another address ends the session.
        px::SOCKET other = Client();
        SendText(other, Bytes({4, 2}) + Port(destinationPort) + kLoopback + std::string(1, '\0'));
        first = RecvAtLeast(other, 8, kWait);
        ASSERT_EQ(first.size(), 8u);
        listenPort = static_cast<std::uint16_t>((static_cast<std::uint8_t>(first[2]) << 8) |
                                                static_cast<std::uint8_t>(first[3]));
        px::SOCKET stranger = ConnectLoopback(listenPort, "127.0.0.2");
        ASSERT_NE(stranger, px::INVALID_SOCKET);
        EXPECT_EQ(RecvUntilClosed(other, kWait, &closed), "");
        EXPECT_TRUE(closed);
        px::CloseSocket(stranger);
        px::CloseSocket(destination);
        EXPECT_TRUE(WaitForLog("Bind 127.0.0.1:" + std::to_string(destinationPort) + " - connection from 127.0.0.2 refused"))
            << Log();
        socks_->Stop();
        engine_->machines.RemoveAllMachines();
        ASSERT_TRUE(StandInEngine::WaitForZero([&] { return socks_->LiveSessions(); }, kWait));
    }
}

TEST_F(SOCKSProxy, UDPAssociateRelaysLargeDatagramsAndDropsJunk)
{
    StartSOCKS();
    UdpSocket outside("127.0.0.2"); // the host the client talks to
    UdpSocket client("127.0.0.1");
    px::SOCKET control = V5Client();
    SendText(control, Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    std::string reply = RecvAtLeast(control, 10, kWait);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply.substr(0, 8), Bytes({5, 0, 0, 1}) + kLoopback);
    const std::uint16_t relayPort = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[8]) << 8) |
                                                               static_cast<std::uint8_t>(reply[9]));
    const std::string header = Bytes({0, 0, 0, 1, 127, 0, 0, 2}) + Port(outside.port);

    // Junk first: too short, a cut address, a name longer than the datagram.
    for (const std::string& junk : {Bytes({0, 0}), Bytes({0, 0, 0, 1, 127, 0}), Bytes({0, 0, 0, 3, 50, 'a', 'b'}),
                                    Bytes({0, 0, 0, 3, 0, 0, 80})}) {
        client.SendTo(junk, "127.0.0.1", relayPort);
    }
    const std::string payload(3000, 'p');
    client.SendTo(header + payload, "127.0.0.1", relayPort);
    std::uint16_t fromPort = 0;
    EXPECT_EQ(outside.Receive(static_cast<int>(kWait), &fromPort), payload);
    EXPECT_EQ(fromPort, relayPort);

    // The answer reaches the client with its source in the header.
    const std::string answer(3000, 'a');
    outside.SendTo(answer, "127.0.0.1", relayPort);
    EXPECT_EQ(client.Receive(static_cast<int>(kWait)), header + answer);

    // By name too.
    client.SendTo(Bytes({0, 0, 0, 3, 9}) + "127.0.0.2" + Port(outside.port) + "named", "127.0.0.1", relayPort);
    EXPECT_EQ(outside.Receive(static_cast<int>(kWait)), "named");

    // A fragment ends the association.
    client.SendTo(Bytes({0, 0, 1, 1, 127, 0, 0, 2}) + Port(outside.port) + "frag", "127.0.0.1", relayPort);
    bool closed = false;
    RecvUntilClosed(control, kWait, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForLog("\tTerminated exit code 1")) << Log();
    EXPECT_TRUE(Contains(Log(), "SOCKS5 UDP Associate 0.0.0.0:0")) << Log();
}

TEST_F(SOCKSProxy, UDPAssociateDoesNotBindPrivilegedPorts)
{
    StartSOCKS();
    px::SOCKET control = V5Client();
    SendText(control, Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 53}));
    std::string reply = RecvAtLeast(control, 10, kWait);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 4), Bytes({5, 0, 0, 1}));
    EXPECT_TRUE(WaitForLog("UDP port 53 below 1024 not bound for the SOCKS5 association")) << Log();
}

TEST_F(SOCKSProxy, SessionValuesGiveVersionCommandAndAddressType)
{
    EchoServer echo;
    StartSOCKS();
    px::SOCKET c = V5Client();
    SendText(c, Bytes({5, 1, 0, 1}) + kLoopback + Port(echo.Port()));
    ASSERT_EQ(RecvAtLeast(c, 10, kWait).size(), 10u);
    WithSession("127.0.0.1", [&](CSession& s) {
        CPXDataObject v;
        s.GetSessionValue(22, v);
        EXPECT_EQ(v.GetUnsigned(), 5u);
        s.GetSessionValue(23, v);
        EXPECT_EQ(v.GetUnsigned(), 1u);
        s.GetSessionValue(24, v);
        EXPECT_EQ(v.GetUnsigned(), 1u);
        s.GetSessionValue(3, v);
        EXPECT_EQ(v.GetUnsigned(), echo.Port());
    });
}

TEST(SOCKSWire, ParsersKeepTheirBounds)
{
    using namespace socks;
    auto run = [](const std::string& bytes, auto&& parse) {
        std::size_t position = 0;
        Reader read = MemoryReader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), position);
        return parse(read);
    };
    std::string text;
    EXPECT_EQ(run(std::string(255, 'a') + std::string(1, '\0'),
                  [&](const Reader& r) { return ReadNulTerminated(r, text); }),
              ReadResult::Ok);
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(run(std::string(256, 'a') + std::string(1, '\0'),
                  [&](const Reader& r) { return ReadNulTerminated(r, text); }),
              ReadResult::TooLong);
    V5Request request;
    EXPECT_EQ(run(Bytes({1, 0, 3, 5}) + "ab", [&](const Reader& r) { return ReadV5Request(r, request); }),
              ReadResult::Short);
    EXPECT_EQ(run(Bytes({1, 0, 3, 2}) + "ab" + Bytes({0, 80}),
                  [&](const Reader& r) { return ReadV5Request(r, request); }),
              ReadResult::Ok);
    EXPECT_EQ(request.host, "ab");
    EXPECT_EQ(request.port, 80);

    UDPHeader header;
    const std::string datagram = Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34}) + "x";
    ASSERT_TRUE(ParseUDPHeader(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size(), header));
    EXPECT_EQ(header.host, "10.1.2.3");
    EXPECT_EQ(header.port, 0x1234);
    EXPECT_EQ(header.dataOffset, 10u);
    EXPECT_FALSE(ParseUDPHeader(reinterpret_cast<const std::uint8_t*>(datagram.data()), 9, header));
    EXPECT_EQ(V4Reply(90, 0x0102, 0x7F000001), std::vector<std::uint8_t>({0, 90, 1, 2, 127, 0, 0, 1}));
    EXPECT_EQ(V5Reply(0, 0x7F000001, 0x0102), std::vector<std::uint8_t>({5, 0, 0, 1, 127, 0, 0, 1, 1, 2}));
}

TEST(SOCKSService, SettingsHaveTheirDefaultsAndSurviveTheRegistry)
{
    TempMachine machine;
    CSOCKSService service;
    EXPECT_EQ(service.m_Port, 1080u);
    EXPECT_EQ(service.GetName(), "SOCKS Proxy server");
    EXPECT_EQ(service.GetKind(), CService::kKindSOCKS);
    EXPECT_EQ(service.m_UseRFC1929, 0u);
    EXPECT_EQ(service.m_DoReverseLookups, 0u);
    EXPECT_EQ(service.m_ReferHTTPRequests, 1u);
    EXPECT_EQ(service.m_CacheReferredHTTPRequests, 1u);
    EXPECT_EQ(service.m_UseSpecifiedPolicy, 0u);
    service.m_UseRFC1929 = 1;
    service.m_HTTPPolicy = "WWW Proxy server";
    service.m_ReferHTTPRequests = 0;
    service.SaveToRegistry("Services\\SOCKS");
    CSOCKSService loaded;
    loaded.LoadFromRegistry("Services\\SOCKS");
    EXPECT_EQ(loaded.m_UseRFC1929, 1u);
    EXPECT_EQ(loaded.m_ReferHTTPRequests, 0u);
    EXPECT_EQ(loaded.m_HTTPPolicy, "WWW Proxy server");
}

} // namespace

namespace {

TEST_F(SOCKSProxy, AStreamThatTheServerEndsArrivesWhole)
{
    std::uint16_t port = 0;
    px::SOCKET listener = ListenLoopback(port);
    const std::size_t total = std::size_t(8) << 20;
    std::thread server([&] {
        px::SOCKET s = px::Accept(listener, nullptr);
        std::string block(65536, 's');
        for (std::size_t sent = 0; sent < total; sent += block.size())
            SendText(s, block);
        px::CloseSocket(s);
    });
    StartSOCKS();
    px::SOCKET c = V5Client();
    SendText(c, Bytes({5, 1, 0, 1}) + kLoopback + Port(port));
    ASSERT_EQ(RecvAtLeast(c, 10, kWait).size(), 10u);
    bool closed = false;
    const std::string got = RecvUntilClosed(c, 60000, &closed);
    server.join();
    px::CloseSocket(listener);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), total);
}

} // namespace

namespace {

std::string ReadSourceFile(const std::string& relative)
{
    std::ifstream in(std::string(PONTRIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SOCKSQuickStart, TheProxyListensOnLoopbackPort1080Only)
{
    const std::string config = ReadSourceFile("resources/default-config.reg");
    const std::size_t section =
        config.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\SOCKS Proxy server]");
    ASSERT_NE(section, std::string::npos);
    const std::string values = config.substr(section, config.find("\n[", section + 1) - section);
    EXPECT_TRUE(Contains(values, "\"ServiceType\"=\"CSOCKSService\"\n"));
    EXPECT_TRUE(Contains(values, "\"PortNumber\"=dword:00000438\n")); // 1080
    EXPECT_TRUE(Contains(values, "\"SpecifiedInterfaceAddress\"=dword:00000001\n"));
    EXPECT_TRUE(Contains(values, "\"InterfaceAddress\"=\"127.0.0.1\"\n"));
    EXPECT_TRUE(Contains(ReadSourceFile("README.md"), "curl --socks5-hostname 127.0.0.1:1080 "));
}

} // namespace
