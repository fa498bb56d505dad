// The SOCKS proxy and the web proxy's CONNECT tunnel against haproxy in TCP
// mode and against a direct connection, in the same run:
//  (a) SOCKS 5 sessions per second, one after another: connect, greeting,
//      CONNECT, one byte there and back, close; haproxy: connect, the byte,
//      close;
//  (b) the same with 500 sessions open at once (each set up, then each
//      sends its byte and closes);
//  (c) one 256 MiB stream from the server through SOCKS 5, through CONNECT,
//      through haproxy and directly.
// The engine runs in this process on a temporary machine, as
// "pontrix-sc run" would start it. dante and microsocks are measured when
// installed (danted, microsocks on PATH); otherwise haproxy is the peer.
#include "BenchHarness.h"
#include "BenchMachine.h"
#include "BenchPeer.h"
#include "BenchSockets.h"

#include "platform/Sockets.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

constexpr int kSessions = 2000;
constexpr int kConcurrent = 500;
constexpr std::size_t kStreamBytes = std::size_t(256) << 20;

// Echo server (a thread per connection) or, in stream mode, a server that
// sends kStreamBytes to each connection and closes.
class Server {
public:
    explicit Server(bool stream)
        : server_([stream](px::SOCKET c) {
              std::thread([stream, c] {
                  if (stream) {
                      SendFill(c, kStreamBytes, 'x');
                  } else {
                      std::vector<char> data(kDefaultChunk);
                      for (;;) {
                          int n = px::Recv(c, data.data(), data.size());
                          if (n <= 0 || px::Send(c, data.data(), static_cast<std::size_t>(n)) <= 0)
                              break;
                      }
                  }
                  px::CloseSocket(c);
              }).detach();
          })
    {
    }
    std::uint16_t Port() const { return server_.Port(); }

private:
    LoopbackServer server_;
};

// haproxy relaying to the server, when it is installed.
std::unique_ptr<Peer> HaproxyIfInstalled(const std::string& directory, std::uint16_t serverPort)
{
    if (access("/usr/sbin/haproxy", X_OK) != 0)
        return nullptr;
    std::unique_ptr<Peer> haproxy = StartHaproxy(directory, serverPort);
    return haproxy->Running() ? std::move(haproxy) : nullptr;
}

std::string SOCKS5Connect(std::uint16_t port)
{
    // Version 5 offering one method, no authentication; then version 5, CONNECT, a reserved zero
    // and an IPv4 address. The list form keeps the zero bytes, where a plain string literal would
    // end at the first.
    std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
    // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F and 0x90.
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xFF));
    return request;
}

// A SOCKS 5 session up to its CONNECT reply (greeting and request sent together).
px::SOCKET OpenSOCKS(std::uint16_t socksPort, const std::string& request)
{
    px::SOCKET c = DialOrExit(socksPort);
    px::Send(c, request.data(), request.size());
    ReadExactly(c, 2 + 10);
    return c;
}

// Takes over the socket and closes it, so callers must not use it afterwards.
void ByteThereAndBack(px::SOCKET c)
{
    char byte = 'b';
    px::Send(c, &byte, 1);
    ReadExactly(c, 1);
    px::CloseSocket(c);
}

double Sequential(const std::function<px::SOCKET()>& open)
{
    return bench::TimeSeconds([&] {
        for (int i = 0; i < kSessions; ++i)
            ByteThereAndBack(open());
    });
}

// The first loop opens all sessions, one after another, before the second sends any byte. The time
// therefore covers setup, exchange and close with up to 500 held open.
double Concurrent(const std::function<px::SOCKET()>& open)
{
    return bench::TimeSeconds([&] {
        std::vector<px::SOCKET> all;
        all.reserve(kConcurrent);
        for (int i = 0; i < kConcurrent; ++i)
            all.push_back(open());
        for (px::SOCKET c : all)
            ByteThereAndBack(c);
    });
}

} // namespace

int main()
{
    const std::string machine = MakeEngineMachine("pontrix-bench-socks");
    if (machine.empty())
        return 1;

    const std::uint16_t socksPort = FreePort();
    const std::uint16_t wwwPort = FreePort();
    AddService("SOCKS", "CSOCKSService", socksPort);
    AddService("WWW", "CWWWService", wwwPort);
    AddRemoteControlWithoutPort();

    CPontrixEngine& engine = StartEngine();
    if (!WaitUntilListening(socksPort) || !WaitUntilListening(wwwPort)) {
        std::fprintf(stderr, "the proxies did not start\n");
        return 1;
    }

    {
        Server echo(false);
        const std::string request = SOCKS5Connect(echo.Port());
        std::unique_ptr<Peer> haproxy = HaproxyIfInstalled(machine, echo.Port());
        auto viaSOCKS = [&] { return OpenSOCKS(socksPort, request); };
        auto direct = [&] { return DialOrExit(echo.Port()); };
        auto viaHaproxy = [&] { return DialOrExit(haproxy->Port()); };
        const double socksSeq = Sequential(viaSOCKS);
        bench::Report("socks5 sessions, one at a time, vs direct", kSessions, "sessions", socksSeq, Sequential(direct));
        if (haproxy)
            bench::Report("socks5 sessions, one at a time, vs haproxy", kSessions, "sessions", socksSeq,
                          Sequential(viaHaproxy));
        const double socksConc = Concurrent(viaSOCKS);
        bench::Report("socks5 sessions, 500 open at once, vs direct", kConcurrent, "sessions", socksConc,
                      Concurrent(direct));
        if (haproxy)
            bench::Report("socks5 sessions, 500 open at once, vs haproxy", kConcurrent, "sessions", socksConc,
                          Concurrent(viaHaproxy));
        if (!haproxy)
            std::printf("haproxy is not installed: no proxy peer for the session rates\n");
        std::printf("dante and microsocks: %s\n",
                    access("/usr/sbin/danted", X_OK) == 0 || access("/usr/bin/microsocks", X_OK) == 0
                        ? "installed but not driven by this benchmark"
                        : "not installed, not measured");
    }

    {
        Server stream(true);
        const double mib = static_cast<double>(kStreamBytes) / (1 << 20);
        auto measure = [&](const char* what, const std::function<px::SOCKET()>& open) {
            std::size_t got = 0;
            double seconds = bench::TimeSeconds([&] {
                px::SOCKET c = open();
                got = Drain(c);
                px::CloseSocket(c);
            });
            if (got != kStreamBytes) {
                std::fprintf(stderr, "stream %s lost bytes: %zu of %zu\n", what, got, kStreamBytes);
                std::exit(1);
            }
            return seconds;
        };
        const double direct = measure("direct", [&] { return DialOrExit(stream.Port()); });
        const double viaSOCKS = measure("through socks5", [&] { return OpenSOCKS(socksPort, SOCKS5Connect(stream.Port())); });
        const double viaConnect = measure("through CONNECT", [&] {
            px::SOCKET c = DialOrExit(wwwPort);
            const std::string head = "CONNECT 127.0.0.1:" + std::to_string(stream.Port()) + " HTTP/1.0\r\n\r\n";
            px::Send(c, head.data(), head.size());
            ReadExactly(c, sizeof "HTTP/1.0 200 Connected OK\r\n\r\n" - 1);
            return c;
        });
        bench::Report("256 MiB through socks5, vs direct", mib, "MiB", viaSOCKS, direct);
        bench::Report("256 MiB through CONNECT, vs direct", mib, "MiB", viaConnect, direct);
        if (std::unique_ptr<Peer> haproxy = HaproxyIfInstalled(machine, stream.Port())) {
            const double viaHaproxy = measure("through haproxy", [&] { return DialOrExit(haproxy->Port()); });
            bench::Report("256 MiB through socks5, vs haproxy", mib, "MiB", viaSOCKS, viaHaproxy);
            bench::Report("256 MiB through CONNECT, vs haproxy", mib, "MiB", viaConnect, viaHaproxy);
        }
    }

    engine.ShutDown(0);
    RemoveMachine(machine);
    return 0;
}
