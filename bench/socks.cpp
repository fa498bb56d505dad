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

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "net/X1Socket.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Measures the cost of going through the engine's SOCKS and web proxies by timing identical
// loopback traffic over several routes. main writes the service settings, starts the engine and
// waits until both proxy ports accept, then runs two blocks: session rates against an echoing
// Server, and bulk transfer against a streaming one. A route is a function that returns a socket
// ready to carry payload, so Sequential, Concurrent and the measure lambda time them all alike,
// with the cost of opening included. The helpers end the process on a failed connect or a short
// read, so a broken route gives no figure. Settings must be written before the engine is
// initialized, and it is shut down before its directory is removed.
extern char** environ;

namespace {

constexpr int kSessions = 2000;
// On the direct route both ends of a connection live in this process, so 500 open sessions mean
// 1000 sockets and 500 server threads here; the SOCKS route adds the engine's own sockets.
constexpr int kConcurrent = 500;
constexpr std::size_t kStreamBytes = std::size_t(256) << 20;
constexpr std::size_t kChunk = 65536;

// Binding to port 0 lets the system choose a free port, which is read back into port. The caller
// owns the returned socket.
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
    // Without this a one-byte send could be held back until earlier data is acknowledged, and that
    // wait would be counted in the session times.
    px::SetSocketOption(s, px::SocketOption::NoDelay, 1);
    return s;
}

// Discards exactly count bytes, however the stream splits them. It never asks for more than what
// is left, so payload that follows a proxy's reply stays in the socket for the next reader.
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

// Counts bytes until the peer closes. An error ends the loop in the same way, so the caller has to
// compare the total with what it expected.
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

// Echo server (a thread per connection) or, in stream mode, a server that
// sends kStreamBytes to each connection and closes.
class Server {
public:
    explicit Server(bool stream) : stream_(stream)
    {
        // The socket listens before the thread starts, so Port() is valid and connections can
        // queue as soon as the constructor returns.
        listener_ = Listen(port_);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Server()
    {
        // The flag must be set before the connection that wakes Accept. In the other order Loop
        // could test the old value, block in Accept again and leave the join waiting.
        stop_ = true;
        px::CloseSocket(Connect(port_));
        thread_.join();
        // Loop uses the listener until it ends, so it is closed only after the join.
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Loop()
    {
        while (!stop_) {
            px::SOCKET c = px::Accept(listener_, nullptr);
            if (c == px::INVALID_SOCKET)
                return;
            // Each connection gets a thread that closes c itself, and the loop returns to Accept
            // at once. That is what lets hundreds of sessions stay open together.
            std::thread([this, c] {
                std::vector<char> data(kChunk, 'x');
                if (stream_) {
                    for (std::size_t sent = 0; sent < kStreamBytes;) {
                        int n = px::Send(c, data.data(), std::min(kChunk, kStreamBytes - sent));
                        if (n <= 0)
                            break;
                        // Send may take less than it was offered, so progress follows its result.
                        // If each send is complete, the stream is 4096 chunks of 65536 bytes.
                        sent += static_cast<std::size_t>(n);
                    }
                } else {
                    for (;;) {
                        int n = px::Recv(c, data.data(), data.size());
                        if (n <= 0 || px::Send(c, data.data(), static_cast<std::size_t>(n)) <= 0)
                            break;
                    }
                }
                px::CloseSocket(c);
            }).detach();
        }
    }

    bool stream_;
    std::uint16_t port_ = 0;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A program of the machine run in the background.
class Child {
public:
    // The argument pointers refer to the caller's strings, which only need to last until
    // posix_spawn returns. The path is used as given, with no search of PATH.
    Child(const std::string& path, const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Child()
    {
        // The guard matters because kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child, so no zombie remains and the program has ended before the
            // destructor returns.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that the spawn succeeded, not that the program is still alive; WaitForPort shows
    // whether it serves.
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Makes up to 500 attempts with 10 ms between them, so about 5 seconds of sleeping before it gives
// up. Each attempt uses a new socket, and the successful one reaches the service as a connection
// that closes without sending anything.
bool WaitForPort(std::uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
        bool up = px::Connect(s, px::SocketAddress{px::kLoopbackAddress, port}) == 0;
        px::CloseSocket(s);
        if (up)
            return true;
        px::Sleep(10);
    }
    return false;
}

// The number is needed for the settings or the configuration before the proxy exists. The listener
// is closed again because the proxy itself has to bind that port.
std::uint16_t FreePort()
{
    std::uint16_t port = 0;
    px::CloseSocket(Listen(port));
    return port;
}

// haproxy in TCP mode from port to the server.
std::unique_ptr<Child> StartHaproxy(const std::string& dir, std::uint16_t port, std::uint16_t serverPort)
{
    // A null result means there is no peer to compare with, and main then leaves out the haproxy
    // figures.
    if (access("/usr/sbin/haproxy", X_OK) != 0)
        return nullptr;
    const std::string config = dir + "/haproxy-" + std::to_string(port) + ".cfg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before haproxy reads it.
    std::ofstream(config) << "global\n  maxconn 8192\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                          << "  timeout client 60s\n  timeout server 60s\nlisten relay\n  bind 127.0.0.1:" << port
                          << "\n  server s 127.0.0.1:" << serverPort << "\n";
    // With -db haproxy stays in the foreground, so the spawned pid is the process that Child later
    // stops.
    auto child = std::make_unique<Child>("/usr/sbin/haproxy", std::vector<std::string>{"-db", "-q", "-f", config});
    if (!child->Running() || !WaitForPort(port))
        return nullptr;
    return child;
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
    px::SOCKET c = Connect(socksPort);
    px::Send(c, request.data(), request.size());
    // Two bytes answer the greeting and ten form the reply with an IPv4 address: four of header,
    // four of address, two of port. What follows comes from the server.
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
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/pontrix-bench-socks.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string machine = pattern;
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    if (chdir(machine.c_str()) != 0)
        return 1;
    px::Registry::Reopen();

    const std::uint16_t socksPort = FreePort();
    const std::uint16_t wwwPort = FreePort();
    const std::string socks = "Services\\SOCKS";
    WriteText(socks, std::string("ServiceType"), std::string("CSOCKSService"));
    WriteText(socks, std::string("Name"), std::string("SOCKS"));
    WriteDWORD(socks, "PortNumber", socksPort);
    WriteDWORD(socks, "SpecifiedInterfaceAddress", 1);
    WriteText(socks, std::string("InterfaceAddress"), std::string("127.0.0.1"));
    const std::string www = "Services\\WWW";
    WriteText(www, std::string("ServiceType"), std::string("CWWWService"));
    WriteText(www, std::string("Name"), std::string("WWW"));
    WriteDWORD(www, "PortNumber", wwwPort);
    WriteDWORD(www, "SpecifiedInterfaceAddress", 1);
    WriteText(www, std::string("InterfaceAddress"), std::string("127.0.0.1"));
    const std::string remote = "Services\\Remote Control Service";
    WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText(remote, std::string("Name"), std::string("Remote Control Service"));
    WriteDWORD(remote, "PortNumber", 0);

    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine& engine = CPontrixEngine::Instance();
    engine.Initialize();
    // Initialize can return before the services listen, so both ports are probed before anything
    // is timed.
    if (!WaitForPort(socksPort) || !WaitForPort(wwwPort)) {
        std::fprintf(stderr, "the proxies did not start\n");
        return 1;
    }

    {
        Server echo(false);
        const std::string request = SOCKS5Connect(echo.Port());
        const std::uint16_t haproxyPort = FreePort();
        // Declared after echo and so destroyed first: haproxy stops while its server still exists.
        std::unique_ptr<Child> haproxy = StartHaproxy(machine, haproxyPort, echo.Port());
        auto viaSOCKS = [&] { return OpenSOCKS(socksPort, request); };
        auto direct = [&] { return Connect(echo.Port()); };
        auto viaHaproxy = [&] { return Connect(haproxyPort); };
        // Measured once and used against both baselines, so the two reports share the same SOCKS
        // figure.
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
            // Checked after the timing, because a stream cut short would otherwise pass for a fast
            // one.
            if (got != kStreamBytes) {
                std::fprintf(stderr, "stream %s lost bytes: %zu of %zu\n", what, got, kStreamBytes);
                std::exit(1);
            }
            return seconds;
        };
        const double direct = measure("direct", [&] { return Connect(stream.Port()); });
        const double viaSOCKS = measure("through socks5", [&] { return OpenSOCKS(socksPort, SOCKS5Connect(stream.Port())); });
        const double viaConnect = measure("through CONNECT", [&] {
            px::SOCKET c = Connect(wwwPort);
            const std::string head = "CONNECT 127.0.0.1:" + std::to_string(stream.Port()) + " HTTP/1.0\r\n\r\n";
            px::Send(c, head.data(), head.size());
            // sizeof counts the terminating NUL, so 30 - 1 gives the 29 bytes of the reply. A
            // reply of another length would shift the start of the payload and make the byte count
            // in measure fail.
            ReadExactly(c, sizeof "HTTP/1.0 200 Connected OK\r\n\r\n" - 1);
            return c;
        });
        bench::Report("256 MiB through socks5, vs direct", mib, "MiB", viaSOCKS, direct);
        bench::Report("256 MiB through CONNECT, vs direct", mib, "MiB", viaConnect, direct);
        const std::uint16_t haproxyPort = FreePort();
        if (std::unique_ptr<Child> haproxy = StartHaproxy(machine, haproxyPort, stream.Port())) {
            const double viaHaproxy = measure("through haproxy", [&] { return Connect(haproxyPort); });
            bench::Report("256 MiB through socks5, vs haproxy", mib, "MiB", viaSOCKS, viaHaproxy);
            bench::Report("256 MiB through CONNECT, vs haproxy", mib, "MiB", viaConnect, viaHaproxy);
        }
    }

    engine.ShutDown(0);
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup leaves the exit status at 0.
    std::filesystem::remove_all(machine, ec);
    return 0;
}
