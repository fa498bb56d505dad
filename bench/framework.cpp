// The service and session framework against direct connections in the
// same run:
//  (a) relay throughput of one two-end session (256 MiB client -> server),
//      against the client sending straight to the server;
//  (b) session setup rate - connect, register, access check, relay of one
//      byte and back, close - for 10,000 sequential clients and for 500
//      concurrent clients (four rounds), against the same exchange done
//      directly with the server;
//  (c) resident memory per idle session with 2,000 idle sessions open.
//
// The sessions run as in the engine: overlapped socket I/O, a stand-in for
// the engine with the machine table, the account database with its built-in
// accounts, the default access right, the log manager writing the service
// log ("LogOptions" 219) into a temporary machine directory.
#include "BenchHarness.h"
#include "BenchRelay.h"

#include "config/RegistryAccess.h"
#include "framework/EngineServices.h"
#include "framework/Machine.h"
#include "framework/MachineMap.h"
#include "framework/TCPService.h"
#include "log/LogLines.h"
#include "log/LogManager.h"
#include "net/TwoEndTCPSession.h"
#include "net/X1Socket.h"
#include "platform/MessageThread.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "policy/DefaultRights.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/Recipient.h"
#include "policy/Right.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

constexpr std::size_t kRelayBytes = std::size_t(256) << 20;
constexpr int kSequential = 10000;
constexpr int kConcurrent = 500;
constexpr int kConcurrentRounds = 4;
constexpr int kIdleSessions = 2000;

// ---- (a) throughput ------------------------------------------------------------------

// Sinks everything the first connection sends, until its end.
std::size_t SinkOne(px::SOCKET listener)
{
    px::SOCKET c = px::Accept(listener, nullptr);
    std::size_t got = Drain(c);
    px::CloseSocket(c);
    return got;
}

double Throughput(std::uint16_t clientPort, px::SOCKET sinkListener)
{
    std::size_t received = 0;
    double t = bench::TimeSeconds([&] {
        std::thread sink([&] { received = SinkOne(sinkListener); });
        px::SOCKET c = Dial(clientPort);
        SendFill(c, kRelayBytes, 'r');
        px::CloseSocket(c);
        sink.join();
    });
    if (received != kRelayBytes)
        std::fprintf(stderr, "relay delivered %zu of %zu bytes\n", received, kRelayBytes);
    return t;
}

// ---- (b) setup rate --------------------------------------------------------------------

double Sequential(std::uint16_t port, int count, int& failures)
{
    failures = 0;
    return bench::TimeSeconds([&] {
        for (int i = 0; i < count; ++i)
            if (!OneExchange(port))
                ++failures;
    });
}

// Gives every client its own thread and joins them all before the next round, so at most the given
// number of clients is open at once. Thread creation is timed as well, equally for the direct and
// the relayed run.
double Concurrent(std::uint16_t port, int clients, int rounds, int& failures)
{
    // Atomic because the client threads of a round add to it at the same time. It is read after
    // the last join.
    std::atomic<int> failed{0};
    double t = bench::TimeSeconds([&] {
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::thread> threads;
            threads.reserve(static_cast<std::size_t>(clients));
            for (int i = 0; i < clients; ++i)
                threads.emplace_back([&] {
                    if (!OneExchange(port))
                        failed.fetch_add(1);
                });
            for (auto& t : threads)
                t.join();
        }
    });
    failures = failed.load();
    return t;
}

// Looks once a millisecond, for about 30 s at least, until exactly this many sessions are open. It
// returns without a sign when the time is up, so a caller that depends on the count has to read it
// again.
void WaitForSessions(BenchEngine& engine, std::size_t count)
{
    for (int i = 0; i < 30000 && engine.SessionCount() != count; ++i)
        px::Sleep(1);
}

// ---- (c) memory ---------------------------------------------------------------------------

} // namespace

int main()
{
    std::string machine = MakeMachineDirectory();
    if (machine.empty())
        return 1;
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    px::Registry::Reopen();
    WriteText("Settings", std::string("LogFileDirectory"), machine + "/Logs");
    // Each idle session takes four sockets in this process: the client's, the two ends of the
    // relay and the one the destination holds. For 2,000 sessions that is 8,000, and 1,024 are
    // left for everything else.
    RaiseFileLimit(4 * kIdleSessions + 1024);

    WindowThread window;
    window.CreateThread();
    // No service is started before this thread has reported ready.
    window.ready.Wait();
    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);

    const char* only = std::getenv("PONTRIX_BENCH_ONLY"); // relay, setup or memory
    // Unset and empty both run all three parts. A name that is none of the three runs no part.
    std::string part = only != nullptr ? only : "";
    {
        // Lives in a block of its own, so that it is destroyed before the machine directory is
        // deleted below.
        BenchEngine engine;

        if (part.empty() || part == "relay") {
            std::uint16_t sinkPort = 0;
            px::SOCKET sink = Listen(sinkPort);
            RelayService service(sinkPort);
            service.OpenLogFile();
            service.Start();
            // Dials the sink itself. The next run dials the service, which connects to the same
            // sink, so the difference between the two is the relay.
            double direct = Throughput(sinkPort, sink);
            double relayed = Throughput(static_cast<std::uint16_t>(service.m_BoundPort), sink);
            bench::Report("relay 256 MiB through one two-end session", double(kRelayBytes), "B", relayed, direct);
            service.Stop();
            px::CloseSocket(sink);
        }

        if (part.empty() || part == "setup") {
            // Declared before the service and therefore destroyed after it, so the destination
            // outlives the relay that connects to it.
            OneByteEcho echo;
            RelayService service(echo.Port());
            service.OpenLogFile();
            service.Start();
            std::uint16_t relayPort = static_cast<std::uint16_t>(service.m_BoundPort);
            int directFailures = 0, relayFailures = 0;
            double direct = Sequential(echo.Port(), kSequential, directFailures);
            double relayed = Sequential(relayPort, kSequential, relayFailures);
            // A client can be finished before its session is. Waiting here, outside the timed
            // parts, keeps the remaining teardown out of the next measurement.
            WaitForSessions(engine, 0);
            bench::Report("session setup, 10,000 sequential clients", kSequential, "sessions", relayed, direct);
            if (directFailures + relayFailures != 0)
                std::fprintf(stderr, "sequential failures: direct %d, relayed %d\n", directFailures, relayFailures);

            // The failure counts are set anew by each run, so those of the sequential runs had to
            // be printed before this.
            double directC = Concurrent(echo.Port(), kConcurrent, kConcurrentRounds, directFailures);
            double relayedC = Concurrent(relayPort, kConcurrent, kConcurrentRounds, relayFailures);
            WaitForSessions(engine, 0);
            bench::Report("session setup, 500 concurrent clients x 4 rounds", kConcurrent * kConcurrentRounds,
                          "sessions", relayedC, directC);
            if (directFailures + relayFailures != 0)
                std::fprintf(stderr, "concurrent failures: direct %d, relayed %d\n", directFailures, relayFailures);
            service.Stop();
        }

        if (part.empty() || part == "memory") {
            // The destination only accepts and holds its connections.
            std::uint16_t holdPort = 0;
            px::SOCKET hold = Listen(holdPort);
            std::vector<px::SOCKET> held;
            // Accepts the first session and the 1,999 that follow. The main thread reads the list
            // only after joining this one, so it needs no lock.
            std::thread holder([&] {
                for (int i = 0; i < kIdleSessions; ++i) {
                    px::SOCKET c = px::Accept(hold, nullptr);
                    if (c == px::INVALID_SOCKET)
                        break;
                    held.push_back(c);
                }
            });
            RelayService service(holdPort);
            service.OpenLogFile();
            service.Start();
            // One session first, so the bookkeeping that exists once is not counted.
            px::SOCKET warm = Dial(static_cast<std::uint16_t>(service.m_BoundPort));
            WaitForSessions(engine, 1);
            px::Sleep(200);
            // Taken with one session open. The loop below starts at 1 and adds 1,999, which is
            // also the divisor of the result: a growth of 19,990 KiB would be reported as 10,240
            // bytes a session.
            long before = ResidentKiB();
            std::vector<px::SOCKET> clients;
            for (int i = 1; i < kIdleSessions; ++i)
                clients.push_back(Dial(static_cast<std::uint16_t>(service.m_BoundPort)));
            WaitForSessions(engine, kIdleSessions);
            px::Sleep(500);
            long after = ResidentKiB();
            // Returns once the destination has accepted all its connections or an accept has
            // failed.
            holder.join();
            // Read while everything is still open, because the wait above may have ended on its
            // time limit.
            std::size_t open = engine.SessionCount();
            bench::ReportValue("resident memory per idle session (2,000 open)",
                               double(after - before) * 1024.0 / double(kIdleSessions - 1), "B");
            if (open != static_cast<std::size_t>(kIdleSessions))
                std::fprintf(stderr, "only %zu of %d sessions open\n", open, kIdleSessions);
            // The clients close first and the sessions must drain to zero from that side alone.
            // The destination's ends are closed only afterwards.
            for (px::SOCKET c : clients)
                px::CloseSocket(c);
            px::CloseSocket(warm);
            WaitForSessions(engine, 0);
            for (px::SOCKET c : held)
                px::CloseSocket(c);
            px::CloseSocket(hold);
            service.Stop();
        }
        WaitForSessions(engine, 0);
        px::Sleep(100);
    }
    // Runs after the engine's block has ended, so the engine is gone when its log directory is
    // removed.
    std::string command = "rm -rf '" + machine + "'";
    if (std::system(command.c_str()) != 0)
        return 1;
    return 0;
}
