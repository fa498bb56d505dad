// The DNS service against dnsmasq forwarding to the same upstream with its
// cache off, in the same run: address queries answered per second, with up
// to 64 queries in flight from one client. The upstream is a small name
// server of this driver that answers every A query with one address. The
// engine runs in this process on a temporary machine; dnsmasq as a child.
#include "BenchHarness.h"
#include "BenchMachine.h"
#include "BenchPeer.h"
#include "BenchSockets.h"

#include "config/RegistryAccess.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace bench;

// Load() uses the query number as the DNS id, which has 16 bits, so at 20,000 queries each id
// occurs once in a run.
constexpr int kQueries = 20000;
constexpr int kWindow = 64;

// Answers every query with its question and one A record 192.0.2.1.
void AnswerQuery(px::SOCKET s, const std::uint8_t* b, std::size_t n, const px::SocketAddress& from)
{
    constexpr std::size_t kLargest = 512;
    if (n < 17)
        return;
    std::size_t at = 12;
    while (at < n && b[at] != 0)
        at += 1 + b[at];
    at += 5;
    if (at > n || at + 16 > kLargest)
        return;
    std::vector<std::uint8_t> answer(b, b + at);
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[7] = 1;
    answer[9] = answer[11] = 0;
    answer[6] = answer[8] = answer[10] = 0;
    const std::uint8_t record[16] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    answer.insert(answer.end(), record, record + 16);
    px::SendTo(s, answer.data(), answer.size(), from);
}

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
    LoopbackDatagramServer upstream(AnswerQuery);
    const std::string servers = "127.0.0.1:" + std::to_string(upstream.Port());
    setenv("PONTRIX_NAMESERVERS", servers.c_str(), 1);
    const std::string machine = MakeEngineMachine("pontrix-bench-dns");
    if (machine.empty())
        return 1;

    const std::uint16_t dnsPort = FreePort(px::SocketType::Datagram);
    AddService("DNS", "CDNSService", dnsPort);
    WriteDWORD("Services\\DNS", "AllowAutodial", 0);
    AddRemoteControlWithoutPort();

    CPontrixEngine& engine = StartEngine();
    px::Sleep(500);

    const std::uint16_t dnsmasqPort = FreePort(px::SocketType::Datagram);
    Peer dnsmasq("dnsmasq", {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--cache-size=0",
                             "--listen-address=127.0.0.1", "--bind-interfaces", "--user=", "--pid-file=",
                             "--port=" + std::to_string(dnsmasqPort),
                             "--server=127.0.0.1#" + std::to_string(upstream.Port())});
    px::Sleep(500);

    int engineAnswers = 0, dnsmasqAnswers = 0;
    double baseline = bench::TimeSeconds([&] { dnsmasqAnswers = Load(dnsmasqPort); });
    double measured = bench::TimeSeconds([&] { engineAnswers = Load(dnsPort); });
    dnsmasq.Stop();
    if (engineAnswers != kQueries || dnsmasqAnswers != kQueries) {
        std::fprintf(stderr, "answers lost: engine %d, dnsmasq %d of %d\n", engineAnswers, dnsmasqAnswers, kQueries);
    } else {
        bench::Report("DNS address queries, 64 in flight, vs dnsmasq", kQueries, "queries", measured, baseline);
    }

    engine.ShutDown(0);
    RemoveMachine(machine);
    return 0;
}
