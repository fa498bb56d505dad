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
#include "BenchMachine.h"
#include "BenchSockets.h"

#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kSessions = 2000;
constexpr std::size_t kStreamBytes = std::size_t(64) << 20;
constexpr int kStreamRuns = 3;
constexpr std::size_t kGreetingSize = 17; // 9 negotiation bytes and "Pontrix>"

// The loopback server: accepts connections one after another; in stream
// mode it sends kStreamBytes to each and closes, otherwise it waits for the
// client's close.
class Server {
public:
    explicit Server(bool stream) : stream_(stream) {}
    std::uint16_t Port() const { return server_.Port(); }
    // Waits for the end of the next connection; the bytes it sent.
    std::size_t WaitForEnd()
    {
        ended_.Wait(120000);
        return received_;
    }

private:
    bool stream_;
    std::atomic<std::size_t> received_{0};
    px::Event ended_{false, false};
    LoopbackServer server_{[this](px::SOCKET c) {
        if (stream_)
            SendFill(c, kStreamBytes, 'x');
        else
            received_ = Drain(c);
        px::CloseSocket(c);
        ended_.Set();
    }};
};

void OneProxySession(std::uint16_t proxyPort, const std::string& line)
{
    px::SOCKET c = DialOrExit(proxyPort);
    ReadExactly(c, kGreetingSize);
    px::Send(c, line.data(), line.size());
    ReadUntil(c, "Connected\r\n");
    px::CloseSocket(c);
}

} // namespace

int main()
{
    // A machine of its own, and the engine's working directory inside it.
    const std::string machine = MakeEngineMachine("pontrix-bench-telnet");
    if (machine.empty())
        return 1;

    const std::uint16_t proxyPort = FreePort();
    AddService("Telnet", "CTelnetService", proxyPort);
    AddRemoteControlWithoutPort();

    CPontrixEngine& engine = StartEngine();
    WaitUntilListening(proxyPort, kGreetingSize);

    {
        Server server(false);
        const std::string line = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
        double direct = bench::TimeSeconds([&] {
            for (int i = 0; i < kSessions; ++i)
                px::CloseSocket(DialOrExit(server.Port()));
        });
        double proxied = bench::TimeSeconds([&] {
            for (int i = 0; i < kSessions; ++i)
                OneProxySession(proxyPort, line);
        });
        bench::Report("telnet session setup and teardown", kSessions, "sessions", proxied, direct);
    }

    // Throughput figures are the best of a few runs each: other work on the
    // machine only ever slows a run down.
    double serverToClientSeconds = 0;
    {
        Server server(true);
        double direct = bench::Best(kStreamRuns, [&] {
            std::size_t bytes = 0;
            double t = bench::TimeSeconds([&] {
                px::SOCKET c = DialOrExit(server.Port());
                bytes = Drain(c);
                px::CloseSocket(c);
            });
            server.WaitForEnd();
            if (bytes != kStreamBytes) {
                std::fprintf(stderr, "relay lost bytes: direct %zu\n", bytes);
                return 0.0;
            }
            return t;
        });
        const std::string line = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
        const std::string closing = "Connection terminated by remote host\r\n";
        double proxied = bench::Best(kStreamRuns, [&] {
            std::size_t bytes = 0;
            px::SOCKET c = DialOrExit(proxyPort);
            ReadExactly(c, kGreetingSize);
            px::Send(c, line.data(), line.size());
            double t = bench::TimeSeconds([&] { bytes = ReadUntil(c, "Connected\r\n") + Drain(c); });
            px::CloseSocket(c);
            server.WaitForEnd();
            if (bytes != kStreamBytes + closing.size()) {
                std::fprintf(stderr, "relay lost bytes: proxied %zu\n", bytes);
                return 0.0;
            }
            return t;
        });
        if (direct == 0 || proxied == 0)
            return 1;
        serverToClientSeconds = proxied;
        bench::Report("telnet relay server to client (64 MiB)", static_cast<double>(kStreamBytes) / (1 << 20), "MiB",
                      proxied, direct);
    }

    {
        // Client to server, against the server-to-client figure just taken.
        Server server(false);
        const std::string line = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
        double proxied = bench::Best(kStreamRuns, [&] {
            px::SOCKET c = DialOrExit(proxyPort);
            ReadExactly(c, kGreetingSize);
            px::Send(c, line.data(), line.size());
            ReadUntil(c, "Connected\r\n");
            std::size_t received = 0;
            double t = bench::TimeSeconds([&] {
                SendFill(c, kStreamBytes, 'y');
                px::CloseSocket(c);
                received = server.WaitForEnd();
            });
            if (received != kStreamBytes) {
                std::fprintf(stderr, "relay lost bytes: client to server %zu\n", received);
                return 0.0;
            }
            return t;
        });
        if (proxied == 0)
            return 1;
        bench::Report("telnet client to server (64 MiB), vs server to client", static_cast<double>(kStreamBytes) / (1 << 20),
                      "MiB", proxied, serverToClientSeconds);
    }

    engine.ShutDown(0);
    RemoveMachine(machine);
    return 0;
}
