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

using Clock = std::chrono::steady_clock;

// The listing also holds the remote control service, so main writes kServices - 1 = 99 Telnet
// services to make 100.
constexpr int kServices = 100;
constexpr int kListings = 200;
constexpr int kModifies = 2000;
constexpr int kOpenSessions = 1000;
constexpr int kLatencySamples = 50;

std::uint16_t FreePort()
{
    px::SOCKET l = px::CreateSocket(px::SocketType::Stream);
    px::Bind(l, px::SocketAddress{px::kLoopbackAddress, 0});
    px::SocketAddress a;
    px::GetSockName(l, a);
    px::CloseSocket(l);
    return a.port;
}

px::SOCKET Connect(std::uint16_t port)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (px::Connect(s, px::SocketAddress{px::kLoopbackAddress, port}) != 0) {
        std::fprintf(stderr, "connect to %u failed\n", static_cast<unsigned>(port));
        std::exit(1);
    }
    // Sends small requests at once instead of holding them back for an outstanding
    // acknowledgement, a delay that could outweigh the round trip being measured.
    px::SetSocketOption(s, px::SocketOption::NoDelay, 1);
    return s;
}

// The baseline peer: each request is two 4-byte counts, the bytes that
// follow and the bytes to answer with, then those bytes; it answers.
class ReplyServer {
public:
    ReplyServer()
    {
        listener_ = px::CreateSocket(px::SocketType::Stream);
        px::Bind(listener_, px::SocketAddress{px::kLoopbackAddress, 0});
        px::Listen(listener_, 1024);
        px::SocketAddress a;
        px::GetSockName(listener_, a);
        port_ = a.port;
        thread_ = std::thread([this] {
            for (;;) {
                px::SOCKET c = px::Accept(listener_, nullptr);
                // The destructor sets stop_ and then connects, so the connection that wakes Accept
                // is the one that ends this thread.
                if (c == px::INVALID_SOCKET || stop_)
                    return;
                // Taken before the handling thread is started, so the baseline in (c) is the
                // accept alone and does not include thread creation.
                accepted_.store(Clock::now().time_since_epoch().count());
                std::thread([c] {
                    std::vector<char> data;
                    // Recv may return part of what was asked for, so take goes on until count is
                    // used up. It returns false when the peer closes or the read fails, which ends
                    // this connection's loop; a count of 0 succeeds without reading.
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
                    // The counts are read as raw 32-bit values, which works since both ends are in
                    // this process. After counts of 20 and 5,000, say, 20 bytes are read and then
                    // data is refilled with 5,000 bytes of answer.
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
            }
        });
    }
    ~ReplyServer()
    {
        stop_ = true;
        px::CloseSocket(Connect(port_));
        thread_.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }
    // Steady-clock ticks of the latest accept, 0 before the first. They can be compared with
    // Clock::now() in main since both come from one clock.
    Clock::rep LastAccept() const { return accepted_.load(); }

private:
    px::SOCKET listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> accepted_{0};
    std::thread thread_;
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
    char pattern[] = "/tmp/pontrix-bench-remote.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    setenv("PONTRIX_MACHINE", pattern, 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    if (chdir(pattern) != 0)
        return 1;
    px::Registry::Reopen();

    const std::uint16_t remotePort = FreePort(), telnetPort = FreePort();
    const std::string remote = "Services\\Remote Control Service";
    WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText(remote, std::string("Name"), std::string("Remote Control Service"));
    WriteDWORD(remote, "PortNumber", remotePort);
    WriteDWORD(remote, "SpecifiedInterfaceAddress", 1);
    WriteText(remote, std::string("InterfaceAddress"), std::string("127.0.0.1"));
    WriteDWORD(remote, "LoggingEnabled", 0);
    // 99 disabled services and one Telnet service that listens.
    for (int i = 0; i < kServices - 1; ++i) {
        // Telnet 0 is enabled and listens on telnetPort. The other 98 are disabled and get the
        // ports 30001 to 30098, so they add to the listing without needing a free port.
        std::string key = "Services\\Telnet " + std::to_string(i);
        WriteText(key, std::string("ServiceType"), std::string("CTelnetService"));
        WriteText(key, std::string("Name"), "Telnet " + std::to_string(i));
        WriteDWORD(key, "Enabled", i == 0 ? 1 : 0);
        WriteDWORD(key, "PortNumber", i == 0 ? telnetPort : 30000 + i);
        WriteDWORD(key, "SpecifiedInterfaceAddress", 1);
        WriteText(key, std::string("InterfaceAddress"), std::string("127.0.0.1"));
        WriteDWORD(key, "LoggingEnabled", 0);
        WriteDWORD(key, "TimeOutSessions", 0);
    }
    CUser admin("Administrator", "", "secret", "");
    admin.SaveToRegistry("UserDatabase\\Administrator");

    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine::Instance().Initialize();
    CAdminClient client;
    // Connect throws until the service is listening. The loop gives up when attempt 502 fails (i =
    // 501), after about 5 seconds of 10 ms pauses.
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
    // One connection serves the baselines of (a) and (b), so they measure exchanges without
    // connection set-up, as the administrator's connection does.
    px::SOCKET base = Connect(peer.Port());

    // (a) listings.
    std::uint32_t before = client.Socket().GetBytesReceived();
    std::vector<CAdminNotification> results;
    // An untimed listing gives the size of the answer, from the received-byte count before and
    // after it. The baseline then asks its peer for that many bytes.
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
    // Each command carries the whole user, sent by the callback. The password stays "secret", so
    // the account the client logged in with keeps its credentials.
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
        open.push_back(Connect(telnetPort));
    // The client has to subscribe before the first sample, or the wait below would have no event
    // to end on. The 1,000 connections are made first and are not part of what is timed.
    client.RunCommand(CPXRCPMessage(RemoteCommand::kRegisterActivity));
    double notified = 0, accepted = 0;
    for (int i = 0; i < kLatencySamples; ++i) {
        auto start = Clock::now();
        px::SOCKET s = Connect(telnetPort);
        for (;;) {
            CAdminNotification n;
            // Notifications of other kinds are passed over until a session-created one comes. A
            // wait that runs out ends the benchmark with 1.
            if (!client.NextNotification(n, 5000))
                return 1;
            if (n.message.m_MessageType == RemoteCommand::kSessionCreated)
                break;
        }
        notified += std::chrono::duration<double>(Clock::now() - start).count();
        px::CloseSocket(s);
        start = Clock::now();
        px::SOCKET b = Connect(peer.Port());
        // LastAccept still holds an earlier accept until the server stores the new one. With start
        // at 1,000 ticks, a stored 900 keeps the loop going and 1,040 ends it.
        while (peer.LastAccept() < start.time_since_epoch().count())
            std::this_thread::yield();
        accepted += std::chrono::duration<double>(Clock::now() - start).count();
        px::CloseSocket(b);
    }
    // Both figures are sums over the 50 samples, matching the count handed to Report.
    bench::Report("event 74 reaching a subscriber, 1000 sessions open", kLatencySamples, "sessions", notified,
                  accepted);
    for (px::SOCKET s : open)
        px::CloseSocket(s);
    px::CloseSocket(base);
    // _Exit runs no destructors and need not flush stdio buffers. The report lines are therefore
    // flushed first, and the engine, the client and ReplyServer simply end with the process.
    std::fflush(stdout);
    std::_Exit(0);
}
