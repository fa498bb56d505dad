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

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "net/PasswordScramble.h"
#include "net/X1Socket.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <csignal>
#include <poll.h>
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

namespace {

// 64 << 20 is 67,108,864 bytes. TcpServer sends this many and main compares the received counts
// with it, so both follow a change here. The "64 MiB" in the report labels is plain text and has
// to be changed with it.
constexpr std::size_t kStreamBytes = std::size_t(64) << 20;
constexpr std::size_t kChunk = 65536;
constexpr int kConnections = 2000;
constexpr int kDatagrams = 20000;

// Binding to port 0 lets the system pick a free port, which is read back before the socket closes.
// Nothing holds the port after the return. TCP and UDP have separate port spaces, so the caller
// passes the type it will listen with.
std::uint16_t FreePort(px::SocketType type)
{
    px::SOCKET s = px::CreateSocket(type);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    px::SocketAddress a;
    px::GetSockName(s, a);
    px::CloseSocket(s);
    return a.port;
}

px::SOCKET Connect(std::uint16_t port)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (px::Connect(s, px::SocketAddress{px::kLoopbackAddress, port}) != 0) {
        px::CloseSocket(s);
        return px::INVALID_SOCKET;
    }
    return s;
}

// Counts bytes until Recv returns 0 or less. An orderly end and an error look the same here, so a
// broken transfer shows up as a count short of kStreamBytes, which main checks.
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

// Accepts connections one after another; in stream mode sends kStreamBytes
// to each and closes, otherwise closes at once.
class TcpServer {
public:
    explicit TcpServer(bool stream) : stream_(stream)
    {
        listener_ = px::CreateSocket(px::SocketType::Stream);
        px::Bind(listener_, px::SocketAddress{px::kLoopbackAddress, 0});
        px::Listen(listener_, 1024);
        px::SocketAddress a;
        px::GetSockName(listener_, a);
        port_ = a.port;
        thread_ = std::thread([this] { Loop(); });
    }
    ~TcpServer()
    {
        // Loop is normally blocked in Accept, so the flag alone would not end it. The flag goes
        // first, then a throwaway connection wakes the thread, which sees it and leaves. The
        // listener closes after the join because Loop uses it until then.
        stop_ = true;
        px::CloseSocket(Connect(port_));
        thread_.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Loop()
    {
        std::vector<char> data(kChunk, 'x');
        while (!stop_) {
            px::SOCKET c = px::Accept(listener_, nullptr);
            if (c == px::INVALID_SOCKET)
                return;
            // The second look at stop_ keeps the destructor's waking connection from being sent 64
            // MiB that nobody reads.
            if (stream_ && !stop_) {
                for (std::size_t sent = 0; sent < kStreamBytes;) {
                    // Send may take less than it was offered, so the count advances by what it
                    // took. With full sends the loop runs 67,108,864 / 65,536 = 1,024 times. A
                    // client that leaves early ends its own stream and not the server.
                    int n = px::Send(c, data.data(), std::min(kChunk, kStreamBytes - sent));
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            px::CloseSocket(c);
        }
    }

    bool stream_;
    std::uint16_t port_ = 0;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class UdpEcho {
public:
    UdpEcho()
    {
        s_ = px::CreateSocket(px::SocketType::Datagram);
        px::Bind(s_, px::SocketAddress{px::kLoopbackAddress, 0});
        px::SocketAddress a;
        px::GetSockName(s_, a);
        port_ = a.port;
        thread_ = std::thread([this] {
            char b[2048];
            while (!stop_) {
                pollfd p{s_, POLLIN, 0};
                // The 50 ms limit lets the loop look at stop_ again when no datagram comes, so the
                // destructor needs no waking datagram and its join returns within about that time.
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                px::SocketAddress from;
                int n = px::RecvFrom(s_, b, sizeof b, &from);
                if (n > 0)
                    px::SendTo(s_, b, static_cast<std::size_t>(n), from);
            }
        });
    }
    ~UdpEcho()
    {
        stop_ = true;
        thread_.join();
        px::CloseSocket(s_);
    }
    std::uint16_t Port() const { return port_; }

private:
    px::SOCKET s_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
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

// Runs a program for as long as the object lives: the constructor starts it, the destructor ends
// its process group and reaps it. execv does not search PATH, so path has to be a full path.
class Child {
public:
    Child(const char* path, const std::vector<std::string>& args)
    {
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own: socat's forked children go with it.
            setpgid(0, 0);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv returns only on failure. _exit then ends the child without running exit
            // handlers or destructors copied from the parent. The parent is not told and finds out
            // when the port does not answer.
            execv(path, argv.data());
            _exit(127);
        }
        // Gives the program time to start listening. For the UDP socat this is the sole wait,
        // since a UDP port cannot be probed by connecting.
        px::Sleep(300);
    }
    ~Child()
    {
        // A negative argument to kill addresses the whole group. The guard matters when fork
        // failed: pid_ is then -1, and kill(-pid_, SIGTERM) would be kill(1, SIGTERM), a signal to
        // process 1.
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

struct Socat : Child {
    explicit Socat(const std::vector<std::string>& args) : Child("/usr/bin/socat", args) {}
};

// A probe is a full connection: through a mapping it can also reach the server behind it. Refused
// at once, 500 tries with 10 ms between them come to about 5 seconds before false is returned.
bool WaitForTcp(std::uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        px::SOCKET s = Connect(port);
        if (s != px::INVALID_SOCKET) {
            px::CloseSocket(s);
            return true;
        }
        px::Sleep(10);
    }
    return false;
}

// The listening side goes into the service's own key and the target into its Mappings subkey, both
// on loopback. The "Stream" call in main gives Services\Stream the PortNumber streamMap, and
// Services\Stream\Mappings the stream server's port.
void AddMapping(const std::string& name, const char* type, std::uint16_t port, std::uint16_t target)
{
    const std::string key = "Services\\" + name;
    WriteText(key, std::string("ServiceType"), std::string(type));
    WriteText(key, std::string("Name"), name);
    WriteDWORD(key, "PortNumber", port);
    WriteDWORD(key, "SpecifiedInterfaceAddress", 1);
    WriteText(key, std::string("InterfaceAddress"), std::string("127.0.0.1"));
    WriteText(key + "\\Mappings", std::string("Host"), std::string("127.0.0.1"));
    WriteDWORD(key + "\\Mappings", "Port", target);
}

double Throughput(std::uint16_t port, std::size_t& bytes)
{
    return bench::TimeSeconds([&] {
        px::SOCKET c = Connect(port);
        bytes = c == px::INVALID_SOCKET ? 0 : Drain(c);
        px::CloseSocket(c);
    });
}

double Connections(std::uint16_t port)
{
    return bench::TimeSeconds([&] {
        for (int i = 0; i < kConnections; ++i) {
            px::SOCKET c = Connect(port);
            char b;
            px::Recv(c, &b, 1); // the server's close, passed on
            px::CloseSocket(c);
        }
    });
}

} // namespace

int main()
{
    char pattern[] = "/tmp/pontrix-bench-mapping.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string machine = pattern;
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    if (chdir(machine.c_str()) != 0)
        return 1;
    px::Registry::Reopen();

    TcpServer stream(true), closing(false);
    UdpEcho echo;
    const std::uint16_t streamMap = FreePort(px::SocketType::Stream);
    const std::uint16_t closeMap = FreePort(px::SocketType::Stream);
    const std::uint16_t udpMap = FreePort(px::SocketType::Datagram);
    AddMapping("Stream", "CTCPMappingService", streamMap, stream.Port());
    AddMapping("Close", "CTCPMappingService", closeMap, closing.Port());
    AddMapping("Datagrams", "CUDPMappingService", udpMap, echo.Port());
    // Two chains of two mappings to the stream server: one in clear, one
    // whose middle link is enciphered.
    const std::uint16_t clearFront = FreePort(px::SocketType::Stream);
    const std::uint16_t clearBack = FreePort(px::SocketType::Stream);
    const std::uint16_t linkFront = FreePort(px::SocketType::Stream);
    const std::uint16_t linkBack = FreePort(px::SocketType::Stream);
    AddMapping("ClearFront", "CTCPMappingService", clearFront, clearBack);
    AddMapping("ClearBack", "CTCPMappingService", clearBack, stream.Port());
    AddMapping("LinkFront", "CTCPMappingService", linkFront, linkBack);
    AddMapping("LinkBack", "CTCPMappingService", linkBack, stream.Port());
    // The two settings are the ends of one link: LinkFront enciphers outwards and LinkBack expects
    // it inwards, with the same user name and password on both. The client's side of LinkFront and
    // the server's side of LinkBack stay in clear, so the two chains differ in the middle link.
    WriteDWORD("Services\\LinkFront", "EncryptConnectionsOut", 1);
    WriteText("Services\\LinkFront", std::string("UsernameOut"), std::string("link"));
    WriteText("Services\\LinkFront", std::string("PasswordOut"), ScramblePassword("bench"));
    WriteDWORD("Services\\LinkBack", "EncryptConnectionsIn", 1);
    WriteDWORD("Services\\LinkBack", "SpecifyUserForIncomingConnection", 1);
    WriteText("Services\\LinkBack", std::string("UsernameIn"), std::string("link"));
    WriteText("Services\\LinkBack", std::string("PasswordIn"), ScramblePassword("bench"));
    const std::string remote = "Services\\Remote Control Service";
    WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText(remote, std::string("Name"), std::string("Remote Control Service"));
    WriteDWORD(remote, "PortNumber", 0);

    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine& engine = CPontrixEngine::Instance();
    engine.Initialize();
    if (!WaitForTcp(streamMap) || !WaitForTcp(closeMap)) {
        std::fprintf(stderr, "the mappings did not start\n");
        return 1;
    }
    // The UDP mapping and the chained mappings are not probed above, so this pause is the wait
    // they get.
    px::Sleep(200);

    {
        const std::uint16_t socatPort = FreePort(px::SocketType::Stream);
        // fork makes socat serve each connection in a child of its own. Without it the probe in
        // WaitForTcp would use up the listener before the measurement.
        Socat socat({"TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:127.0.0.1:" + std::to_string(stream.Port())});
        WaitForTcp(socatPort);
        std::size_t direct = 0, viaSocat = 0, mapped = 0;
        double directTime = Throughput(stream.Port(), direct);
        double socatTime = Throughput(socatPort, viaSocat);
        double mappedTime = Throughput(streamMap, mapped);
        if (direct != kStreamBytes || viaSocat != kStreamBytes || mapped != kStreamBytes) {
            std::fprintf(stderr, "bytes lost: direct %zu, socat %zu, mapping %zu\n", direct, viaSocat, mapped);
            return 1;
        }
        const double mib = static_cast<double>(kStreamBytes) / (1 << 20);
        bench::Report("TCP mapping relay (64 MiB) vs direct", mib, "MiB", mappedTime, directTime);
        bench::Report("TCP mapping relay (64 MiB) vs socat", mib, "MiB", mappedTime, socatTime);

        if (access("/usr/sbin/haproxy", X_OK) == 0) {
            const std::uint16_t haproxyPort = FreePort(px::SocketType::Stream);
            const std::string config = machine + "/haproxy.cfg";
            // The unnamed stream is destroyed at the end of the statement, which writes the file
            // out before haproxy reads it.
            std::ofstream(config) << "global\n  maxconn 1000\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                                     "  timeout client 60s\n  timeout server 60s\nlisten relay\n  bind 127.0.0.1:"
                                  << haproxyPort << "\n  server s 127.0.0.1:" << stream.Port() << "\n";
            // -db keeps haproxy in the foreground, so the process that Child signals and waits for
            // is haproxy itself.
            Child haproxy("/usr/sbin/haproxy", {"-db", "-q", "-f", config});
            if (WaitForTcp(haproxyPort)) {
                std::size_t viaHaproxy = 0;
                double haproxyTime = Throughput(haproxyPort, viaHaproxy);
                if (viaHaproxy == kStreamBytes)
                    bench::Report("TCP mapping relay (64 MiB) vs haproxy", mib, "MiB", mappedTime, haproxyTime);
            }
        }

        // The baseline here is the clear chain and not the direct run: both chains have two
        // mappings, so the extra hop cancels out and the enciphering remains. A short count is
        // printed but does not end the run.
        std::size_t clear = 0, enciphered = 0;
        double clearTime = Throughput(clearFront, clear);
        double linkTime = Throughput(linkFront, enciphered);
        if (clear == kStreamBytes && enciphered == kStreamBytes)
            bench::Report("two mappings, enciphered link vs clear (64 MiB)", mib, "MiB", linkTime, clearTime);
        else
            std::fprintf(stderr, "chained mappings lost bytes: clear %zu, enciphered %zu\n", clear, enciphered);
    }

    {
        const std::uint16_t socatPort = FreePort(px::SocketType::Stream);
        Socat socat({"TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:127.0.0.1:" + std::to_string(closing.Port())});
        WaitForTcp(socatPort);
        double directTime = Connections(closing.Port());
        double socatTime = Connections(socatPort);
        double mappedTime = Connections(closeMap);
        bench::Report("TCP mapping connections, sequential vs direct", kConnections, "conn", mappedTime, directTime);
        bench::Report("TCP mapping connections, sequential vs socat", kConnections, "conn", mappedTime, socatTime);
    }

    {
        const std::uint16_t socatPort = FreePort(px::SocketType::Datagram);
        Socat socat({"UDP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                     "UDP:127.0.0.1:" + std::to_string(echo.Port())});
        bool ok = true;
        double directTime = bench::TimeSeconds([&] { ok = ok && PingPong(echo.Port(), kDatagrams); });
        double socatTime = bench::TimeSeconds([&] { ok = ok && PingPong(socatPort, kDatagrams); });
        double mappedTime = bench::TimeSeconds([&] { ok = ok && PingPong(udpMap, kDatagrams); });
        if (!ok) {
            std::fprintf(stderr, "a datagram was lost\n");
            return 1;
        }
        bench::Report("UDP mapping request and answer vs direct", kDatagrams, "dgram", mappedTime, directTime);
        bench::Report("UDP mapping request and answer vs socat", kDatagrams, "dgram", mappedTime, socatTime);
    }

    // The engine is stopped before its directory is removed. remove_all reports a failure through
    // ec instead of throwing, and a directory left behind does not change the exit code.
    engine.ShutDown(0);
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
    return 0;
}
