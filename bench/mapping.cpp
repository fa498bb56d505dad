// The port mappings against socat doing the same job and against going
// direct, in the same run:
//  (a) TCP mapping, server-to-client throughput of one session (64 MiB);
//  (b) TCP mapping, connections set up and torn down, one after another;
//  (c) UDP mapping, request-and-answer datagrams of one client;
//  (d) haproxy in TCP mode on the same throughput run (when installed);
//  (e) two chained mappings joined by the enciphered link against the same
//      chain in clear.
// The engine runs in this process on a temporary machine, with both
// mappings on ephemeral loopback ports; socat runs as a child process.
#include "BenchHarness.h"
#include "BenchMachine.h"
#include "BenchPeer.h"
#include "BenchSockets.h"

#include "config/RegistryAccess.h"
#include "net/PasswordScramble.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr std::size_t kStreamBytes = std::size_t(64) << 20;
constexpr int kConnections = 2000;
constexpr int kDatagrams = 20000;

// Accepts connections one after another; in stream mode sends kStreamBytes
// to each and closes, otherwise closes at once.
class TcpServer {
public:
    explicit TcpServer(bool stream)
        : server_([stream](px::SOCKET c) {
              if (stream)
                  SendFill(c, kStreamBytes, 'x');
              px::CloseSocket(c);
          })
    {
    }
    std::uint16_t Port() const { return server_.Port(); }

private:
    LoopbackServer server_;
};

// Sends every datagram back to where it came from.
class UdpEcho {
public:
    std::uint16_t Port() const { return server_.Port(); }

private:
    LoopbackDatagramServer server_{
        [](px::SOCKET s, const std::uint8_t* data, std::size_t size, const px::SocketAddress& from) {
            px::SendTo(s, data, size, from);
        }};
};

// Sends count datagrams to port one after another, each waiting for its
// answer; false when one is lost.
bool PingPong(std::uint16_t port, int count)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Datagram);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    char b[2048] = "ping";
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        px::SendTo(s, b, 64, px::SocketAddress{px::kLoopbackAddress, port});
        pollfd p{s, POLLIN, 0};
        // poll comes first so that Recv is not entered without a datagram waiting. No answer
        // within 2 seconds, or one of another length, sets ok to false and ends the loop, so a
        // lost datagram costs one wait and not one per remaining round.
        ok = ::poll(&p, 1, 2000) > 0 && px::Recv(s, b, sizeof b) == 64;
    }
    px::CloseSocket(s);
    return ok;
}

void AddMapping(const std::string& name, const char* type, std::uint16_t port, std::uint16_t target)
{
    const std::string key = "Services\\" + name;
    AddService(name, type, port);
    WriteText(key + "\\Mappings", std::string("Host"), std::string("127.0.0.1"));
    WriteDWORD(key + "\\Mappings", "Port", target);
}

double Throughput(std::uint16_t port, std::size_t& bytes)
{
    return bench::TimeSeconds([&] {
        px::SOCKET c = Dial(port);
        bytes = c == px::INVALID_SOCKET ? 0 : Drain(c);
        px::CloseSocket(c);
    });
}

double Connections(std::uint16_t port)
{
    return bench::TimeSeconds([&] {
        for (int i = 0; i < kConnections; ++i) {
            px::SOCKET c = Dial(port);
            char b;
            px::Recv(c, &b, 1); // the server's close, passed on
            px::CloseSocket(c);
        }
    });
}

} // namespace

int main()
{
    const std::string machine = MakeEngineMachine("pontrix-bench-mapping");
    if (machine.empty())
        return 1;

    TcpServer stream(true), closing(false);
    UdpEcho echo;
    const std::uint16_t streamMap = FreePort();
    const std::uint16_t closeMap = FreePort();
    const std::uint16_t udpMap = FreePort(px::SocketType::Datagram);
    AddMapping("Stream", "CTCPMappingService", streamMap, stream.Port());
    AddMapping("Close", "CTCPMappingService", closeMap, closing.Port());
    AddMapping("Datagrams", "CUDPMappingService", udpMap, echo.Port());
    // Two chains of two mappings to the stream server: one in clear, one
    // whose middle link is enciphered.
    const std::uint16_t clearFront = FreePort();
    const std::uint16_t clearBack = FreePort();
    const std::uint16_t linkFront = FreePort();
    const std::uint16_t linkBack = FreePort();
    AddMapping("ClearFront", "CTCPMappingService", clearFront, clearBack);
    AddMapping("ClearBack", "CTCPMappingService", clearBack, stream.Port());
    AddMapping("LinkFront", "CTCPMappingService", linkFront, linkBack);
    AddMapping("LinkBack", "CTCPMappingService", linkBack, stream.Port());
    WriteDWORD("Services\\LinkFront", "EncryptConnectionsOut", 1);
    WriteText("Services\\LinkFront", std::string("UsernameOut"), std::string("link"));
    WriteText("Services\\LinkFront", std::string("PasswordOut"), ScramblePassword("bench"));
    WriteDWORD("Services\\LinkBack", "EncryptConnectionsIn", 1);
    WriteDWORD("Services\\LinkBack", "SpecifyUserForIncomingConnection", 1);
    WriteText("Services\\LinkBack", std::string("UsernameIn"), std::string("link"));
    WriteText("Services\\LinkBack", std::string("PasswordIn"), ScramblePassword("bench"));
    AddRemoteControlWithoutPort();

    CPontrixEngine& engine = StartEngine();
    if (!WaitUntilListening(streamMap) || !WaitUntilListening(closeMap)) {
        std::fprintf(stderr, "the mappings did not start\n");
        return 1;
    }
    px::Sleep(200);

    {
        std::unique_ptr<Peer> socat = StartSocat(stream.Port());
        std::size_t direct = 0, viaSocat = 0, mapped = 0;
        double directTime = Throughput(stream.Port(), direct);
        double socatTime = Throughput(socat->Port(), viaSocat);
        double mappedTime = Throughput(streamMap, mapped);
        if (direct != kStreamBytes || viaSocat != kStreamBytes || mapped != kStreamBytes) {
            std::fprintf(stderr, "bytes lost: direct %zu, socat %zu, mapping %zu\n", direct, viaSocat, mapped);
            return 1;
        }
        const double mib = static_cast<double>(kStreamBytes) / (1 << 20);
        bench::Report("TCP mapping relay (64 MiB) vs direct", mib, "MiB", mappedTime, directTime);
        bench::Report("TCP mapping relay (64 MiB) vs socat", mib, "MiB", mappedTime, socatTime);

        if (access("/usr/sbin/haproxy", X_OK) == 0) {
            std::unique_ptr<Peer> haproxy = StartHaproxy(machine, stream.Port());
            if (haproxy->Running()) {
                std::size_t viaHaproxy = 0;
                double haproxyTime = Throughput(haproxy->Port(), viaHaproxy);
                if (viaHaproxy == kStreamBytes)
                    bench::Report("TCP mapping relay (64 MiB) vs haproxy", mib, "MiB", mappedTime, haproxyTime);
            }
        }

        std::size_t clear = 0, enciphered = 0;
        double clearTime = Throughput(clearFront, clear);
        double linkTime = Throughput(linkFront, enciphered);
        if (clear == kStreamBytes && enciphered == kStreamBytes)
            bench::Report("two mappings, enciphered link vs clear (64 MiB)", mib, "MiB", linkTime, clearTime);
        else
            std::fprintf(stderr, "chained mappings lost bytes: clear %zu, enciphered %zu\n", clear, enciphered);
    }

    {
        std::unique_ptr<Peer> socat = StartSocat(closing.Port());
        double directTime = Connections(closing.Port());
        double socatTime = Connections(socat->Port());
        double mappedTime = Connections(closeMap);
        bench::Report("TCP mapping connections, sequential vs direct", kConnections, "conn", mappedTime, directTime);
        bench::Report("TCP mapping connections, sequential vs socat", kConnections, "conn", mappedTime, socatTime);
    }

    {
        std::unique_ptr<Peer> socat = StartSocat(echo.Port(), px::SocketType::Datagram);
        bool ok = true;
        double directTime = bench::TimeSeconds([&] { ok = ok && PingPong(echo.Port(), kDatagrams); });
        double socatTime = bench::TimeSeconds([&] { ok = ok && PingPong(socat->Port(), kDatagrams); });
        double mappedTime = bench::TimeSeconds([&] { ok = ok && PingPong(udpMap, kDatagrams); });
        if (!ok) {
            std::fprintf(stderr, "a datagram was lost\n");
            return 1;
        }
        bench::Report("UDP mapping request and answer vs direct", kDatagrams, "dgram", mappedTime, directTime);
        bench::Report("UDP mapping request and answer vs socat", kDatagrams, "dgram", mappedTime, socatTime);
    }

    engine.ShutDown(0);
    RemoveMachine(machine);
    return 0;
}
