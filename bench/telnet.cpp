// The Telnet proxy against a direct connection to the same loopback server,
// in the same run:
//  (a) sessions set up and torn down per second: connect, prompt, host line,
//      "Connected", close; the baseline connects to the server and closes;
//  (b) server-to-client throughput of one session (64 MiB); the baseline
//      reads the same bytes from the server directly;
//  (c) client-to-server throughput of one session (64 MiB, towards a port
//      other than 23, so every byte passes the NUL rule) against (b).
// The engine runs in this process on a temporary machine: the engine thread,
// the log manager and a Telnet service on an ephemeral loopback port, as
// "pontrix-sc run" would start it.
#include "BenchHarness.h"

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "net/X1Socket.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSessions = 2000;
constexpr std::size_t kStreamBytes = std::size_t(64) << 20;
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kGreetingSize = 17; // 9 negotiation bytes and "Pontrix>"

px::SOCKET Listen(std::uint16_t& port)
{
    px::SOCKET l = px::CreateSocket(px::SocketType::Stream);
    px::Bind(l, px::SocketAddress{px::kLoopbackAddress, 0});
    px::Listen(l, 1024);
    px::SocketAddress a;
    px::GetSockName(l, a);
    port = a.port;
    return l;
}

px::SOCKET Connect(std::uint16_t port)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (px::Connect(s, px::SocketAddress{px::kLoopbackAddress, port}) != 0) {
        std::fprintf(stderr, "connect to %u failed\n", static_cast<unsigned>(port));
        std::exit(1);
    }
    px::SetSocketOption(s, px::SocketOption::NoDelay, 1);
    return s;
}

// Reads until text has arrived; returns how many bytes came after it.
std::size_t ReadUntil(px::SOCKET s, const std::string& text)
{
    std::string got;
    char buffer[4096];
    for (;;) {
        std::size_t at = got.find(text);
        if (at != std::string::npos)
            return got.size() - at - text.size();
        int n = px::Recv(s, buffer, sizeof buffer);
        if (n <= 0) {
            std::fprintf(stderr, "connection ended before \"%s\" (%zu bytes read)\n", text.c_str(), got.size());
            std::exit(1);
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

void ReadExactly(px::SOCKET s, std::size_t count)
{
    char buffer[512];
    while (count > 0) {
        int n = px::Recv(s, buffer, std::min(count, sizeof buffer));
        if (n <= 0) {
            std::fprintf(stderr, "connection ended early\n");
            std::exit(1);
        }
        count -= static_cast<std::size_t>(n);
    }
}

std::size_t Drain(px::SOCKET s)
{
    std::vector<char> buffer(kChunk);
    std::size_t got = 0;
    for (;;) {
        int n = px::Recv(s, buffer.data(), buffer.size());
        if (n <= 0)
            return got;
        got += static_cast<std::size_t>(n);
    }
}

// The loopback server: accepts connections one after another; in stream
// mode it sends kStreamBytes to each and closes, otherwise it waits for the
// client's close.
class Server {
public:
    explicit Server(bool stream) : stream_(stream)
    {
        listener_ = Listen(port_);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Server()
    {
        stop_ = true;
        px::CloseSocket(Connect(port_)); // wakes the accept
        thread_.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }
    // Waits for the end of the next connection; the bytes it sent.
    std::size_t WaitForEnd()
    {
        ended_.Wait(120000);
        return received_;
    }

private:
    void Loop()
    {
        std::vector<char> data(kChunk, 'x');
        while (!stop_) {
            px::SOCKET c = px::Accept(listener_, nullptr);
            if (c == px::INVALID_SOCKET)
                return;
            if (stream_ && !stop_) {
                for (std::size_t sent = 0; sent < kStreamBytes;) {
                    int n = px::Send(c, data.data(), std::min(kChunk, kStreamBytes - sent));
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
            } else {
                std::size_t got = 0;
                for (;;) {
                    int n = px::Recv(c, data.data(), data.size());
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
                received_ = got;
            }
            px::CloseSocket(c);
            ended_.Set();
        }
    }

    bool stream_;
    std::uint16_t port_ = 0;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    px::Event ended_{false, false};
    std::thread thread_;
};

void OneProxySession(std::uint16_t proxyPort, const std::string& line)
{
    px::SOCKET c = Connect(proxyPort);
    ReadExactly(c, kGreetingSize);
    px::Send(c, line.data(), line.size());
    ReadUntil(c, "Connected\r\n");
    px::CloseSocket(c);
}

} // namespace

int main()
{
    // A machine of its own, and the engine's working directory inside it.
    char pattern[] = "/tmp/pontrix-bench-telnet.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string machine = pattern;
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    if (chdir(machine.c_str()) != 0)
        return 1;
    px::Registry::Reopen();

    std::uint16_t proxyPort = 0;
    {
        px::SOCKET probe = Listen(proxyPort);
        px::CloseSocket(probe);
    }
    const std::string telnet = "Services\\Telnet";
    WriteText(telnet, std::string("ServiceType"), std::string("CTelnetService"));
    WriteText(telnet, std::string("Name"), std::string("Telnet"));
    WriteDWORD(telnet, "PortNumber", proxyPort);
    WriteDWORD(telnet, "SpecifiedInterfaceAddress", 1);
    WriteText(telnet, std::string("InterfaceAddress"), std::string("127.0.0.1"));
    const std::string remote = "Services\\Remote Control Service";
    WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText(remote, std::string("Name"), std::string("Remote Control Service"));
    WriteDWORD(remote, "PortNumber", 0);

    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine& engine = CPontrixEngine::Instance();
    engine.Initialize();
    // Wait until the service listens.
    for (int i = 0; i < 500; ++i) {
        px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
        bool up = px::Connect(s, px::SocketAddress{px::kLoopbackAddress, proxyPort}) == 0;
        if (up)
            ReadExactly(s, kGreetingSize);
        px::CloseSocket(s);
        if (up)
            break;
        px::Sleep(10);
    }

    {
        Server server(false);
        const std::string line = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
        double direct = bench::TimeSeconds([&] {
            for (int i = 0; i < kSessions; ++i)
                px::CloseSocket(Connect(server.Port()));
        });
        double proxied = bench::TimeSeconds([&] {
            for (int i = 0; i < kSessions; ++i)
                OneProxySession(proxyPort, line);
        });
        bench::Report("telnet session setup and teardown", kSessions, "sessions", proxied, direct);
    }

    double serverToClient = 0;
    {
        Server server(true);
        std::size_t directBytes = 0;
        double direct = bench::TimeSeconds([&] {
            px::SOCKET c = Connect(server.Port());
            directBytes = Drain(c);
            px::CloseSocket(c);
        });
        std::size_t proxiedBytes = 0;
        const std::string line = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
        px::SOCKET c = Connect(proxyPort);
        ReadExactly(c, kGreetingSize);
        px::Send(c, line.data(), line.size());
        double proxied = bench::TimeSeconds([&] { proxiedBytes = ReadUntil(c, "Connected\r\n") + Drain(c); });
        px::CloseSocket(c);
        const std::string closing = "Connection terminated by remote host\r\n";
        if (directBytes != kStreamBytes || proxiedBytes != kStreamBytes + closing.size()) {
            std::fprintf(stderr, "relay lost bytes: direct %zu, proxied %zu\n", directBytes, proxiedBytes);
            return 1;
        }
        bench::Report("telnet relay server to client (64 MiB)", static_cast<double>(kStreamBytes) / (1 << 20), "MiB",
                      proxied, direct);
        serverToClient = proxied;
    }

    {
        // Client to server, against the server-to-client figure just taken.
        Server server(false);
        const std::string line = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
        px::SOCKET c = Connect(proxyPort);
        ReadExactly(c, kGreetingSize);
        px::Send(c, line.data(), line.size());
        ReadUntil(c, "Connected\r\n");
        std::vector<char> data(kChunk, 'y');
        std::size_t received = 0;
        double proxied = bench::TimeSeconds([&] {
            for (std::size_t sent = 0; sent < kStreamBytes;) {
                int n = px::Send(c, data.data(), std::min(kChunk, kStreamBytes - sent));
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            px::CloseSocket(c);
            received = server.WaitForEnd();
        });
        if (received != kStreamBytes) {
            std::fprintf(stderr, "relay lost bytes: client to server %zu\n", received);
            return 1;
        }
        bench::Report("telnet client to server (64 MiB), vs server to client", static_cast<double>(kStreamBytes) / (1 << 20),
                      "MiB", proxied, serverToClient);
    }

    engine.ShutDown(0);
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
    return 0;
}
