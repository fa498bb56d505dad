// The DNS service against dnsmasq forwarding to the same upstream with its
// cache off, in the same run: address queries answered per second, with up
// to 64 queries in flight from one client. The upstream is a small name
// server of this driver that answers every A query with one address. The
// engine runs in this process on a temporary machine; dnsmasq as a child.
#include "BenchHarness.h"

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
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
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Load() uses the query number as the DNS id, which has 16 bits, so at 20,000 queries each id
// occurs once in a run.
constexpr int kQueries = 20000;
constexpr int kWindow = 64;

// Binds to port 0 so that the kernel chooses a free port, reads the number back and closes the
// socket again. The number is needed in advance, for the engine's registry key and for the dnsmasq
// command line, and the port must be closed for them to bind it.
std::uint16_t FreeUdpPort()
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Datagram);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    px::SocketAddress a;
    px::GetSockName(s, a);
    px::CloseSocket(s);
    return a.port;
}

// Answers every query with its question and one A record 192.0.2.1.
class Upstream {
public:
    Upstream()
    {
        s_ = px::CreateSocket(px::SocketType::Datagram);
        px::Bind(s_, px::SocketAddress{px::kLoopbackAddress, 0});
        px::SocketAddress a;
        px::GetSockName(s_, a);
        port_ = a.port;
        // Started last, because Run() uses the bound socket from its first pass.
        thread_ = std::thread([this] { Run(); });
    }
    ~Upstream()
    {
        // Run() sees the flag after at most one poll of 50 ms. The socket is closed only after the
        // join, so the thread never polls a descriptor that is already closed.
        stop_ = true;
        thread_.join();
        px::CloseSocket(s_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Run()
    {
        std::uint8_t b[512];
        while (!stop_) {
            pollfd p{s_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            px::SocketAddress from;
            int n = px::RecvFrom(s_, b, sizeof b, &from);
            // The shortest possible question is a 12-byte header, an empty name of one byte and 4
            // bytes of type and class.
            if (n < 17)
                continue;
            // Walks the labels of the question name, each a length byte followed by its text. For
            // h0.bench.test the offset goes 12, 15, 21, 26 and stops on the zero byte there.
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(n) && b[at] != 0)
                at += 1 + b[at];
            // Skips the zero byte, the type and the class: 26 becomes 31, the whole length of that
            // query. A name that runs past the datagram ends beyond n here and is dropped.
            at += 5;
            if (at > static_cast<std::size_t>(n) || at + 16 > sizeof b)
                continue;
            // Copies only the header and the question. Whatever a forwarder appended after them is
            // left out, which is why the authority and additional counts are cleared below.
            std::vector<std::uint8_t> answer(b, b + at);
            // The two flag bytes say response, recursion desired, recursion available and no
            // error. The id in bytes 0 and 1 stays as received, so the asker can match the answer.
            answer[2] = 0x81;
            answer[3] = 0x80;
            answer[7] = 1;
            answer[9] = answer[11] = 0;
            answer[6] = answer[8] = answer[10] = 0;
            // The name is a pointer back to offset 12, where the question name starts. Then come
            // type A, class IN, a lifetime of 60 seconds, a length of 4 and the address.
            const std::uint8_t record[16] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
            answer.insert(answer.end(), record, record + 16);
            px::SendTo(s_, answer.data(), answer.size(), from);
        }
    }
    px::SOCKET s_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds an address query for h<n>.bench.test with recursion desired. Each n gives a different
// name, so within one Load() no answer can come from an earlier query.
std::vector<std::uint8_t> Query(std::uint16_t id, int n)
{
    std::string label = "h" + std::to_string(n);
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1,
                                   0, 0, 0, 0, 0, 0};
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    for (const char* part : {"bench", "test"}) {
        q.push_back(static_cast<std::uint8_t>(std::strlen(part)));
        q.insert(q.end(), part, part + std::strlen(part));
    }
    const std::uint8_t tail[5] = {0, 0, 1, 0, 1};
    q.insert(q.end(), tail, tail + 5);
    return q;
}

// Sends kQueries queries keeping kWindow in flight; the answers that came.
int Load(std::uint16_t port)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Datagram);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    int sent = 0, answered = 0;
    std::uint8_t b[512];
    while (answered < kQueries) {
        // Fills the window: 64 queries go out at first, then one more for each answer counted,
        // until all are sent.
        while (sent < kQueries && sent - answered < kWindow) {
            std::vector<std::uint8_t> q = Query(static_cast<std::uint16_t>(sent), sent);
            px::SendTo(s, q.data(), q.size(), px::SocketAddress{px::kLoopbackAddress, port});
            ++sent;
        }
        pollfd p{s, POLLIN, 0};
        // The resolver asks again after its own time-out of 2 s.
        if (::poll(&p, 1, 5000) <= 0)
            break; // lost: the rest is not waited for
        if (px::Recv(s, b, sizeof b) > 0)
            ++answered;
    }
    px::CloseSocket(s);
    return answered;
}

} // namespace

int main()
{
    // mkdtemp writes the final name into this array, so it has to be modifiable.
    char pattern[] = "/tmp/pontrix-bench-dns.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string machine = pattern;
    Upstream upstream;
    const std::string servers = "127.0.0.1:" + std::to_string(upstream.Port());
    // The environment and the service keys below are all in place before the engine is
    // initialized.
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    setenv("PONTRIX_NAMESERVERS", servers.c_str(), 1);
    if (chdir(machine.c_str()) != 0)
        return 1;
    px::Registry::Reopen();

    const std::uint16_t dnsPort = FreeUdpPort();
    const std::string key = "Services\\DNS";
    WriteText(key, std::string("ServiceType"), std::string("CDNSService"));
    WriteText(key, std::string("Name"), std::string("DNS"));
    WriteDWORD(key, "PortNumber", dnsPort);
    WriteDWORD(key, "SpecifiedInterfaceAddress", 1);
    WriteText(key, std::string("InterfaceAddress"), std::string("127.0.0.1"));
    WriteDWORD(key, "AllowAutodial", 0);
    const std::string remote = "Services\\Remote Control Service";
    WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText(remote, std::string("Name"), std::string("Remote Control Service"));
    WriteDWORD(remote, "PortNumber", 0);

    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine& engine = CPontrixEngine::Instance();
    engine.Initialize();
    px::Sleep(500);

    const std::uint16_t dnsmasqPort = FreeUdpPort();
    pid_t dnsmasq = fork();
    if (dnsmasq == 0) {
        const std::string port = "--port=" + std::to_string(dnsmasqPort);
        // dnsmasq separates address and port with a hash sign, while the engine's list above uses
        // a colon.
        const std::string server = "--server=127.0.0.1#" + std::to_string(upstream.Port());
        // Staying in the foreground keeps the forked pid the pid of the server, which is needed
        // for the kill and the wait below. The resolver file and the hosts file are ignored, so
        // the upstream is the only source of answers.
        execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
              "--cache-size=0", "--listen-address=127.0.0.1", "--bind-interfaces", "--user=", "--pid-file=",
              port.c_str(), server.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. It leaves the child without running the exit handlers and
        // destructors that belong to the parent.
        _exit(127);
    }
    px::Sleep(500);

    int engineAnswers = 0, dnsmasqAnswers = 0;
    // The two loads run one after the other against the same upstream, so they do not compete with
    // each other.
    double baseline = bench::TimeSeconds([&] { dnsmasqAnswers = Load(dnsmasqPort); });
    double measured = bench::TimeSeconds([&] { engineAnswers = Load(dnsPort); });
    kill(dnsmasq, SIGTERM);
    waitpid(dnsmasq, nullptr, 0);
    // A run that lost answers also contains the 5 s wait for them, so its rate would mean nothing
    // and is not reported.
    if (engineAnswers != kQueries || dnsmasqAnswers != kQueries) {
        std::fprintf(stderr, "answers lost: engine %d, dnsmasq %d of %d\n", engineAnswers, dnsmasqAnswers, kQueries);
    } else {
        bench::Report("DNS address queries, 64 in flight, vs dnsmasq", kQueries, "queries", measured, baseline);
    }

    engine.ShutDown(0);
    std::error_code ec;
    // With an error code the call does not throw, so a directory that cannot be removed does not
    // end the run.
    std::filesystem::remove_all(machine, ec);
    return 0;
}
