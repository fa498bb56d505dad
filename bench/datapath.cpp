// The data path of every proxy (notifications, session thread, two-end relay)
// against the relays people run instead, all measured in the same run on the
// same loopback destination:
//  (a) bulk relay of 1 GiB through one session, server to client and client
//      to server: the engine's two-end relay against haproxy (TCP mode),
//      socat and a direct connection;
//  (b) sessions set up per second (connect, one byte there and back,
//      close), sequential and with 200 concurrent clients, against haproxy;
//  (c) resident memory per connected idle session and the CPU an engine
//      holding 9,500 idle sessions uses (as many as the descriptor limit
//      of 20,000 per process allows), against haproxy holding as many.
// Each figure is the best of a few runs: other work on the machine only
// ever slows a run down. PONTRIX_BENCH_ONLY=relay|setup|idle runs one part.
#include "BenchHarness.h"
#include "BenchPeer.h"
#include "BenchRelay.h"

#include "platform/Registry.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Measures the in-process relay and external relay programs against the same loopback destinations
// and prints each pair of figures with its ratio. The main function prepares a temporary settings
// directory, the descriptor limit and the notification thread, then runs the bulk, set-up and idle
// parts under one engine. A part starts its destination first, then the relays that point at it,
// and times identical work through each port. Failed runs yield 0 seconds, which the best-of
// selection passes over. For the idle part the program starts itself again as a child and talks to
// it over two pipes.
extern char** environ;

namespace {

using namespace bench;

// 1073741824 bytes, which is 4096 full chunks of kChunk.
constexpr std::size_t kBulkBytes = std::size_t(1) << 30;
constexpr std::size_t kChunk = 262144;
constexpr int kBulkRuns = 3;
constexpr int kSequential = 3000;
constexpr int kConcurrentClients = 200;
// 200 clients with 10 rounds each make 2000 exchanges per concurrent run.
constexpr int kConcurrentRounds = 10;
constexpr int kSetupRuns = 3;
// Each process may open 20,000 descriptors here (and may not raise that),
// and an engine session holds two: the clients and their destination run in
// a child process of their own.
constexpr int kIdleSessions = 9500;
constexpr int kIdleSeconds = 10;

// ---- (a) bulk relay ----------------------------------------------------------------------

void SendBulk(px::SOCKET s) { SendFill(s, kBulkBytes, 'r', kChunk); }

std::size_t SinkBulk(px::SOCKET s) { return Drain(s, kChunk); }

// The destination of the bulk runs: for each connection it sends 1 GiB and
// closes (toClient) or sinks everything until the client's end.
class BulkServer {
public:
    std::uint16_t Port() const { return server_.Port(); }

    // Seconds for 1 GiB through whatever listens on port; 0 when bytes went missing.
    double Run(std::uint16_t port, bool toClient)
    {
        // The direction is set before dialling because the acceptor reads it as soon as it has the
        // connection.
        toClient_ = toClient;
        received_ = 0;
        std::size_t got = 0;
        double t = bench::TimeSeconds([&] {
            px::SOCKET c = Dial(port);
            if (toClient) {
                got = SinkBulk(c);
            } else {
                SendBulk(c);
                // Ending only the sending side lets the destination see the end of the data and
                // finish its count. The loop below then waits until the close has come back
                // through the relay, so the time covers delivery and not just handing over the
                // bytes.
                px::Shutdown(c, 1);
                char byte;
                while (px::Recv(c, &byte, 1) > 0) {
                }
            }
            px::CloseSocket(c);
            done_.Wait(60000);
            if (!toClient)
                got = received_;
        });
        return got == kBulkBytes ? t : 0;
    }

private:
    std::atomic<bool> toClient_{true};
    std::atomic<std::size_t> received_{0};
    px::Event done_{false, false};
    LoopbackServer server_{[this](px::SOCKET c) {
        if (toClient_) {
            SendBulk(c);
        } else {
            received_ = SinkBulk(c);
        }
        px::CloseSocket(c);
        done_.Set();
    }};
};

void BulkPart(const std::string& directory)
{
    // Declared first so that it is destroyed last, after the relays that connect to it.
    BulkServer server;
    RelayService service(server.Port());
    service.OpenLogFile();
    service.Start();
    auto haproxy = StartHaproxy(directory, server.Port());
    auto socat = StartSocat(server.Port());
    // Decimal megabytes: 1 GiB counts as 1073.7 MB, so a best time of 0.5 seconds prints as about
    // 2147.5 MB/s.
    const double mb = double(kBulkBytes) / 1e6;
    for (bool toClient : {true, false}) {
        const char* way = toClient ? "server->client" : "client->server";
        auto best = [&](std::uint16_t port) { return Best(kBulkRuns, [&] { return server.Run(port, toClient); }); };
        double direct = Rate(mb, best(server.Port()));
        double engine = Rate(mb, best(static_cast<std::uint16_t>(service.m_BoundPort)));
        // Without the Running() test, each run against a dead port would sit in the wait for a
        // transfer that never reaches the server.
        double viaHaproxy = haproxy->Running() ? Rate(mb, best(haproxy->Port())) : 0;
        double viaSocat = socat->Running() ? Rate(mb, best(socat->Port())) : 0;
        std::string name = std::string("relay 1 GiB ") + way + ", two-end session";
        PrintRatio(name, engine, "MB/s", "haproxy", viaHaproxy);
        PrintRatio(name, engine, "MB/s", "socat", viaSocat);
        PrintRatio(name, engine, "MB/s", "direct", direct);
    }
    service.Stop();
}

// ---- (b) set-up rate ---------------------------------------------------------------------

double SequentialSeconds(std::uint16_t port, int count)
{
    int failures = 0;
    double t = bench::TimeSeconds([&] {
        for (int i = 0; i < count; ++i)
            if (!OneExchange(port))
                ++failures;
    });
    return failures == 0 ? t : 0;
}

double ConcurrentSeconds(std::uint16_t port, int clients, int rounds)
{
    // Shared by the client threads, hence atomic. Starting and joining the threads is part of the
    // measured time, equally for both relays.
    std::atomic<int> failures{0};
    double t = bench::TimeSeconds([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&] {
                for (int r = 0; r < rounds; ++r)
                    if (!OneExchange(port))
                        failures.fetch_add(1);
            });
        for (auto& t : threads)
            t.join();
    });
    return failures == 0 ? t : 0;
}

void SetupPart(BenchEngine& engine, const std::string& directory)
{
    OneByteEcho echo;
    RelayService service(echo.Port());
    service.OpenLogFile();
    service.Start();
    auto haproxy = StartHaproxy(directory, echo.Port());
    std::uint16_t relayPort = static_cast<std::uint16_t>(service.m_BoundPort);

    double engineSeq = Rate(kSequential, Best(kSetupRuns, [&] { return SequentialSeconds(relayPort, kSequential); }));
    double haproxySeq =
        Rate(kSequential, Best(kSetupRuns, [&] { return SequentialSeconds(haproxy->Port(), kSequential); }));
    PrintRatio("sessions set up, sequential (connect, 1 byte, close)", engineSeq, "/s", "haproxy", haproxySeq);
    double directSeq =
        Rate(kSequential, Best(kSetupRuns, [&] { return SequentialSeconds(echo.Port(), kSequential); }));
    PrintRatio("sessions set up, sequential (connect, 1 byte, close)", engineSeq, "/s", "direct", directSeq);

    const double total = double(kConcurrentClients) * kConcurrentRounds;
    double engineCon = Rate(total, Best(kSetupRuns, [&] {
        return ConcurrentSeconds(relayPort, kConcurrentClients, kConcurrentRounds);
    }));
    double haproxyCon = Rate(total, Best(kSetupRuns, [&] {
        return ConcurrentSeconds(haproxy->Port(), kConcurrentClients, kConcurrentRounds);
    }));
    PrintRatio("sessions set up, 200 concurrent clients", engineCon, "/s", "haproxy", haproxyCon);
    for (int i = 0; i < 30000 && engine.SessionCount() != 0; ++i)
        px::Sleep(1);
    service.Stop();
}

// ---- (c) idle sessions ---------------------------------------------------------------------

// The other end of the idle sessions, in a child process (this program run
// with "--idle-peer N"): it listens as their destination and holds what it
// accepts, prints its port, reads the port of the relay to test, opens N
// client connections to it, prints "ready" once all N have reached it, and
// ends when its input closes.
int RunIdlePeer(int count)
{
    std::uint16_t port = 0;
    px::SOCKET listener = Listen(port);
    std::atomic<int> held{0};
    std::vector<px::SOCKET> accepted;
    // This thread alone touches the accepted list; the main thread reads just the atomic counter,
    // which is raised after the socket is stored.
    std::thread acceptor([&] {
        while (held < count) {
            px::SOCKET c = px::Accept(listener, nullptr);
            if (c == px::INVALID_SOCKET)
                break;
            accepted.push_back(c);
            ++held;
        }
    });
    std::printf("%u\n", static_cast<unsigned>(port));
    // Output to a pipe is buffered in full, so without the flush the parent would block waiting
    // for the port.
    std::fflush(stdout);
    unsigned relay = 0;
    if (std::scanf("%u", &relay) != 1)
        return 1;
    std::vector<px::SOCKET> clients;
    for (int i = 0; i < count; ++i) {
        px::SOCKET c = Dial(static_cast<std::uint16_t>(relay));
        if (c != px::INVALID_SOCKET)
            clients.push_back(c);
    }
    // Waits about a minute at most, then reports the number actually held, so the parent can see a
    // shortfall instead of hanging.
    for (int i = 0; i < 60000 && held < count; ++i)
        px::Sleep(1);
    std::printf("ready %d\n", held.load());
    std::fflush(stdout);
    char rest[64];
    while (std::fgets(rest, sizeof rest, stdin) != nullptr) {
    }
    // Leaves without running destructors: the acceptor may still be blocked in Accept, and
    // destroying a joinable thread would abort. The kernel closes the sockets.
    std::_Exit(0);
}

// Parent's side of the child process. The first pipe becomes the child's input and the second its
// output; the port comes back during construction and stays 0 if the child fails to report one.
class IdlePeer {
public:
    explicit IdlePeer(int count)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // The child must not keep the write end of its own input, or it would never see the end of
        // input that tells it to exit.
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string self = "/proc/self/exe", flag = "--idle-peer", n = std::to_string(count);
        char* argv[] = {self.data(), flag.data(), n.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends, so reading from a child that has died returns end of
        // file instead of blocking.
        close(toChild[0]);
        close(fromChild[1]);
        to_ = fdopen(toChild[1], "w");
        from_ = fdopen(fromChild[0], "r");
        unsigned port = 0;
        if (from_ != nullptr && std::fscanf(from_, "%u", &port) == 1)
            port_ = static_cast<std::uint16_t>(port);
    }
    ~IdlePeer()
    {
        // Closing the child's input comes first because that is what makes it exit; waiting before
        // that would block forever.
        if (to_ != nullptr)
            std::fclose(to_);
        if (from_ != nullptr)
            std::fclose(from_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    std::uint16_t DestinationPort() const { return port_; }
    // Opens the clients to relayPort; the number that reached the destination.
    int Connect(std::uint16_t relayPort)
    {
        std::fprintf(to_, "%u\n", static_cast<unsigned>(relayPort));
        std::fflush(to_);
        int held = 0;
        char word[16];
        // Blocks until the child prints its "ready" line, for example "ready 9500". The width of
        // 15 leaves room for the terminator in word.
        if (std::fscanf(from_, "%15s %d", word, &held) != 2)
            return 0;
        return held;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    std::uint16_t port_ = 0;
};

// Covers all threads of this process, including the window thread and the idle walk, but not child
// processes.
double OwnCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Gives up silently after 60000 polls of 1 ms, so callers that depend on the condition have to
// check the outcome themselves.
void WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 60000 && !done(); ++i)
        px::Sleep(1);
}

// Measures the engine first and haproxy second, each with a fresh child. Memory is compared before
// and after the sessions open, then CPU time is sampled over a quiet period.
void IdlePart(BenchEngine& engine, const std::string& directory)
{
    double perSessionEngine = 0, perSessionHaproxy = 0, cpuEngine = 0, cpuHaproxy = 0;
    int opened = 0, openedHaproxy = 0;
    {
        IdlePeer peer(kIdleSessions);
        RelayService service(peer.DestinationPort());
        // Idle sessions are checked by the engine's 2-second walk, as in the engine.
        service.m_TimeOutSessions = 1;
        service.m_SessionTimeout = 3600;
        service.OpenLogFile();
        service.Start();
        std::atomic<bool> stopWalk{false};
        std::thread walk([&] {
            while (!stopWalk) {
                // Sleeps two seconds in 100 ms steps so that the join below does not have to wait
                // out a whole interval.
                for (int i = 0; i < 20 && !stopWalk; ++i)
                    px::Sleep(100);
                engine.machines.CheckIdleTimeouts();
            }
        });
        // The first session's one-time bookkeeping (machine record, log) is not counted.
        px::SOCKET warm = Dial(static_cast<std::uint16_t>(service.m_BoundPort));
        WaitFor([&] { return engine.SessionCount() == 1; });
        px::Sleep(300);
        long before = ResidentKiB();
        opened = peer.Connect(static_cast<std::uint16_t>(service.m_BoundPort));
        // The extra one is the warm-up session, which stays open throughout.
        WaitFor([&] { return engine.SessionCount() == static_cast<std::size_t>(opened) + 1; });
        px::Sleep(1000);
        long after = ResidentKiB();
        // Growth of 95000 KiB over 9500 sessions would give 10240 bytes each. The max avoids
        // dividing by zero when none opened.
        perSessionEngine = double(after - before) * 1024.0 / double(std::max(opened, 1));
        double cpu0 = OwnCpuSeconds();
        px::Sleep(kIdleSeconds * 1000);
        // As a share of one core: 0.05 CPU seconds in 10 seconds is 0.5 percent.
        cpuEngine = (OwnCpuSeconds() - cpu0) / kIdleSeconds * 100.0;
        stopWalk = true;
        walk.join();
        px::CloseSocket(warm);
    }
    // Lets the engine's sessions drain, so their teardown does not disturb the haproxy
    // measurement.
    WaitFor([&] { return engine.SessionCount() == 0; });
    {
        IdlePeer peer(kIdleSessions);
        // Declared after peer so that it is stopped first. The spawned program inherits the peer's
        // pipe ends, and the child sees its input close only when no process holds the write end.
        auto haproxy = StartHaproxy(directory, peer.DestinationPort());
        px::SOCKET warm = Dial(haproxy->Port());
        px::Sleep(300);
        long before = haproxy->ResidentKiB();
        openedHaproxy = peer.Connect(haproxy->Port());
        px::Sleep(1000);
        long after = haproxy->ResidentKiB();
        perSessionHaproxy = double(after - before) * 1024.0 / double(std::max(openedHaproxy, 1));
        double cpu0 = haproxy->CpuSeconds();
        px::Sleep(kIdleSeconds * 1000);
        cpuHaproxy = (haproxy->CpuSeconds() - cpu0) / kIdleSeconds * 100.0;
        px::CloseSocket(warm);
    }
    // A shortfall is reported but the figures are still printed, divided by the sessions that did
    // open.
    if (opened != kIdleSessions || openedHaproxy != kIdleSessions)
        std::fprintf(stderr, "idle sessions opened: engine %d, haproxy %d of %d\n", opened, openedHaproxy,
                     kIdleSessions);
    PrintRatio("resident memory per connected idle session", perSessionEngine, "B", "haproxy", perSessionHaproxy);
    PrintRatio("CPU with " + std::to_string(opened) + " idle sessions (% of one core)", cpuEngine, "%", "haproxy",
               cpuHaproxy);
}

} // namespace

int main(int argc, char** argv)
{
    // Writing to a connection the other end has closed must return an error, not kill the process.
    // It comes before the child branch so that both roles are covered.
    signal(SIGPIPE, SIG_IGN);
    // The child leaves here, before any engine set-up, and its output carries just the port and
    // the "ready" line.
    if (argc == 3 && std::string(argv[1]) == "--idle-peer")
        return RunIdlePeer(std::atoi(argv[2]));
    std::string machine = MakeMachineDirectory();
    if (machine.empty())
        return 1;
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    px::Registry::Reopen();
    WriteText("Settings", std::string("LogFileDirectory"), machine + "/Logs");
    // Asks for 20024 descriptors. Programs spawned later inherit the limit, including the idle
    // child, which holds both its clients and the accepted sockets.
    RaiseFileLimit(2 * kIdleSessions + 1024);

    WindowThread window;
    window.CreateThread();
    // No engine or service is created until the window thread has initialised the notifications.
    window.ready.Wait();
    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);

    const char* only = std::getenv("PONTRIX_BENCH_ONLY");
    std::string part = only != nullptr ? only : "";
    {
        // The inner block destroys the engine, and with it the log manager, before the directory
        // holding the logs is removed.
        BenchEngine engine;
        if (part.empty() || part == "relay")
            BulkPart(machine);
        if (part.empty() || part == "setup")
            SetupPart(engine, machine);
        if (part.empty() || part == "idle")
            IdlePart(engine, machine);
        for (int i = 0; i < 30000 && engine.SessionCount() != 0; ++i)
            px::Sleep(1);
        px::Sleep(100);
    }
    std::string command = "rm -rf '" + machine + "'";
    if (std::system(command.c_str()) != 0)
        return 1;
    return 0;
}
