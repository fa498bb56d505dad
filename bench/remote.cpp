// The remote administration on one connection, against plain loopback
// exchanges of the same sizes measured in the same run:
//  (a) listings of 100 services per second (command 30, each result with its
//      tagged service and its state, then the end marker); the baseline asks
//      a loopback server for as many bytes in one round trip;
//  (b) modify round trips per second (a user sent with command 24); the
//      baseline sends the same bytes and waits for a 3-frame answer's size;
//  (c) with 1,000 Telnet sessions open, the time from a new session's
//      connection to its event 74 reaching a subscribed administrator; the
//      baseline is a loopback connection's accept reaching the server.
// The engine runs in this process on a temporary machine, as in bench_telnet.
#include "BenchHarness.h"
#include "BenchMachine.h"
#include "BenchSockets.h"

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "net/X1Socket.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"
#include "policy/User.h"
#include "remote/AdminClient.h"
#include "remote/FrameChannel.h"
#include "remote/RemoteCommand.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// The listing also holds the remote control service, so main writes kServices - 1 = 99 Telnet
// services to make 100.
constexpr int kServices = 100;
constexpr int kListings = 200;
constexpr int kModifies = 2000;
constexpr int kOpenSessions = 1000;
constexpr int kLatencySamples = 50;

// The baseline peer: each request is two 4-byte counts, the bytes that
// follow and the bytes to answer with, then those bytes; it answers.
class ReplyServer {
public:
    std::uint16_t Port() const { return server_.Port(); }
    Clock::rep LastAccept() const { return accepted_.load(); }

private:
    std::atomic<Clock::rep> accepted_{0};
    LoopbackServer server_{[this](px::SOCKET c) {
        accepted_.store(Clock::now().time_since_epoch().count());
        std::thread([c] {
            std::vector<char> data;
            auto take = [c](void* into, std::size_t count) {
                auto* p = static_cast<char*>(into);
                while (count > 0) {
                    int got = px::Recv(c, p, count);
                    if (got <= 0)
                        return false;
                    p += got;
                    count -= static_cast<std::size_t>(got);
                }
                return true;
            };
            std::uint32_t counts[2];
            while (take(counts, sizeof counts)) {
                data.resize(counts[0]);
                if (!take(data.data(), data.size()))
                    break;
                data.assign(counts[1], 'x');
                if (px::Send(c, data.data(), data.size()) <= 0)
                    break;
            }
            px::CloseSocket(c);
        }).detach();
    }};
};

// Sends the two counts and the filler bytes in one buffer, then reads exactly as many bytes as
// receive says. RoundTrip(base, 20, n) sends 8 + 20 = 28 bytes. A lost connection ends the
// process, since a baseline cut short would look too fast.
void RoundTrip(px::SOCKET s, std::size_t send, std::size_t receive)
{
    std::vector<char> out(8 + send, 'y');
    std::uint32_t counts[2] = {static_cast<std::uint32_t>(send), static_cast<std::uint32_t>(receive)};
    std::memcpy(out.data(), counts, sizeof counts);
    px::Send(s, out.data(), out.size());
    std::vector<char> in(65536);
    while (receive > 0) {
        int got = px::Recv(s, in.data(), std::min(receive, in.size()));
        if (got <= 0)
            std::exit(1);
        receive -= static_cast<std::size_t>(got);
    }
}

} // namespace

int main()
{
    if (MakeEngineMachine("pontrix-bench-remote").empty())
        return 1;

    const std::uint16_t remotePort = FreePort(), telnetPort = FreePort();
    AddService("Remote Control Service", "CRemoteControlService", remotePort);
    WriteDWORD("Services\\Remote Control Service", "LoggingEnabled", 0);
    // 99 disabled services and one Telnet service that listens.
    for (int i = 0; i < kServices - 1; ++i) {
        const std::string name = "Telnet " + std::to_string(i);
        AddService(name, "CTelnetService", i == 0 ? telnetPort : static_cast<std::uint16_t>(30000 + i));
        const std::string key = "Services\\" + name;
        WriteDWORD(key, "Enabled", i == 0 ? 1 : 0);
        WriteDWORD(key, "LoggingEnabled", 0);
        WriteDWORD(key, "TimeOutSessions", 0);
    }
    CUser admin("Administrator", "", "secret", "");
    admin.SaveToRegistry("UserDatabase\\Administrator");

    StartEngine();
    CAdminClient client;
    for (int i = 0;; ++i) {
        try {
            client.Connect("127.0.0.1", remotePort, "Administrator", "secret");
            break;
        } catch (const X1SocketException&) {
            if (i > 500)
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (client.ReadLogin() != AdminLogin::Complete)
        return 1;

    ReplyServer peer;
    px::SOCKET base = DialOrExit(peer.Port());

    // (a) listings.
    std::uint32_t before = client.Socket().GetBytesReceived();
    std::vector<CAdminNotification> results;
    client.RunListing(CPXRCPMessage(RemoteCommand::kRetrieveServices), results);
    std::size_t listingBytes = client.Socket().GetBytesReceived() - before;
    bench::ReportValue("bytes of one listing of 100 services", static_cast<double>(listingBytes), "bytes");
    double seconds = bench::TimeSeconds([&] {
        for (int i = 0; i < kListings; ++i) {
            results.clear();
            client.RunListing(CPXRCPMessage(RemoteCommand::kRetrieveServices), results);
        }
    });
    double baseline = bench::TimeSeconds([&] {
        for (int i = 0; i < kListings; ++i)
            RoundTrip(base, 20, listingBytes);
    });
    bench::Report("listing of 100 services (command 30)", kListings, "listings", seconds, baseline);

    // (b) modify round trips.
    CUser user("Administrator", "", "secret", "changed");
    std::size_t userBytes = CFrameChannel::PlainFrame(user).size();
    seconds = bench::TimeSeconds([&] {
        for (int i = 0; i < kModifies; ++i)
            client.RunCommand(CPXRCPMessage(RemoteCommand::kModifyUser, "Administrator"),
                              [&] { client.SendObject(user); });
    });
    baseline = bench::TimeSeconds([&] {
        for (int i = 0; i < kModifies; ++i)
            RoundTrip(base, 24 + userBytes, 3 * 9);
    });
    bench::Report("modify round trip (command 24)", kModifies, "commands", seconds, baseline);

    // (c) event 74 with 1,000 sessions open.
    std::vector<px::SOCKET> open;
    for (int i = 0; i < kOpenSessions; ++i)
        open.push_back(DialOrExit(telnetPort));
    client.RunCommand(CPXRCPMessage(RemoteCommand::kRegisterActivity));
    double notified = 0, accepted = 0;
    for (int i = 0; i < kLatencySamples; ++i) {
        auto start = Clock::now();
        px::SOCKET s = DialOrExit(telnetPort);
        for (;;) {
            CAdminNotification n;
            if (!client.NextNotification(n, 5000))
                return 1;
            if (n.message.m_MessageType == RemoteCommand::kSessionCreated)
                break;
        }
        notified += std::chrono::duration<double>(Clock::now() - start).count();
        px::CloseSocket(s);
        start = Clock::now();
        px::SOCKET b = DialOrExit(peer.Port());
        while (peer.LastAccept() < start.time_since_epoch().count())
            std::this_thread::yield();
        accepted += std::chrono::duration<double>(Clock::now() - start).count();
        px::CloseSocket(b);
    }
    bench::Report("event 74 reaching a subscriber, 1000 sessions open", kLatencySamples, "sessions", notified,
                  accepted);
    for (px::SOCKET s : open)
        px::CloseSocket(s);
    px::CloseSocket(base);
    std::fflush(stdout);
    std::_Exit(0);
}
