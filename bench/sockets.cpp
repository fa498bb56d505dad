// Socket wrapper throughput against plain sockets in the same run:
//  (a) a notification-driven relay of 256 MiB through one X1Socket pair,
//      against a relay thread on plain blocking sockets;
//  (b) read notifications delivered per second to 1,000 sockets owned by 8
//      threads (each echoes its byte back), against 8 plain epoll loops.
// The baselines use the system's sockets and epoll directly on purpose.
#include "BenchHarness.h"
#include "BenchSockets.h"

#include "net/X1Socket.h"
#include "platform/MessageThread.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kRelayBytes = std::size_t(256) << 20;
constexpr std::size_t kChunk = 65536;

// A connected raw pair (a, b).
void MakePair(px::SOCKET listener, std::uint16_t port, px::SOCKET& a, px::SOCKET& b)
{
    // The connection completes in the listen queue before Accept is called, so one thread can make
    // both ends. The pairing holds as long as no one else connects to the listener in between.
    a = px::CreateSocket(px::SocketType::Stream);
    px::Connect(a, px::SocketAddress{px::kLoopbackAddress, port});
    b = px::Accept(listener, nullptr);
}

void Source(px::SOCKET s)
{
    bench::SendFill(s, kRelayBytes, 's', kChunk);
    px::CloseSocket(s);
}

std::size_t Sink(px::SOCKET s)
{
    std::size_t got = bench::Drain(s, kChunk);
    px::CloseSocket(s);
    return got;
}

// ---- (a) relay ------------------------------------------------------------------

class RelayThread : public px::MessageThread {
public:
    // To be set before CreateThread, because InitInstance reads them on the new thread. The relay
    // takes over both sockets.
    px::SOCKET inHandle = px::INVALID_SOCKET, outHandle = px::INVALID_SOCKET;
    X1Socket::IoMode mode = X1Socket::OverlappedHandle;
    px::Event done{true, false};

    // The X1Sockets are made on the thread that handles their messages. out gets no event mask
    // since it is written to and not read. The mask on in comes last, when both handles are
    // attached, so the first read message finds the relay complete.
    bool InitInstance() override
    {
        in = std::make_unique<X1Socket>();
        out = std::make_unique<X1Socket>();
        in->SetIoMode(mode);
        out->SetIoMode(mode);
        in->Attach(inHandle);
        out->Attach(outHandle);
        in->SetEventMask(px::FD_READ | px::FD_CLOSE);
        return true;
    }

    bool OnThreadMessage(const px::Message& msg) override
    {
        try {
            if (msg.message == WM_X1SOCKET_READ)
                Pump();
            else if (msg.message == WM_X1SOCKET_CLOSE)
                Finish();
        } catch (const X1SocketException& e) {
            std::fprintf(stderr, "relay: %s\n", e.GetText().c_str());
            Finish();
        }
        return true;
    }

private:
    void Pump()
    {
        int n;
        // One message may stand for many bytes, so the loop reads until Receive has nothing more
        // to give. Each piece goes out before buffer is used again.
        while ((n = in->Receive(buffer, sizeof buffer)) > 0)
            out->Send(buffer, n);
    }
    void Finish()
    {
        // in is null once the relay has finished, so a second call, say for a close after an
        // error, does nothing.
        if (!in)
            return;
        // Bytes can still be waiting when the close message arrives; without this last Pump they
        // would be lost and Sink would come up short. Releasing out then ends Sink's stream, and
        // the quit message lets Join return.
        Pump();
        in.reset();
        out.reset();
        done.Set();
        px::PostQuitMessage(0);
    }

    std::unique_ptr<X1Socket> in, out;
    char buffer[kChunk];
};

double RelayX1(X1Socket::IoMode mode)
{
    std::uint16_t port;
    px::SOCKET l = bench::Listen(port);
    px::SOCKET src, in, out, sink;
    MakePair(l, port, src, in);
    MakePair(l, port, out, sink);
    px::CloseSocket(l);
    RelayThread relay;
    relay.inHandle = in;
    relay.outHandle = out;
    relay.mode = mode;
    std::size_t got = 0;
    double t = bench::TimeSeconds([&] {
        relay.CreateThread();
        std::thread source(Source, src);
        got = Sink(sink);
        source.join();
        relay.Join();
    });
    if (got != kRelayBytes)
        std::fprintf(stderr, "relay lost data: %zu of %zu\n", got, kRelayBytes);
    return t;
}

double RelayPlain()
{
    std::uint16_t port;
    px::SOCKET l = bench::Listen(port);
    px::SOCKET src, in, out, sink;
    MakePair(l, port, src, in);
    MakePair(l, port, out, sink);
    px::CloseSocket(l);
    std::size_t got = 0;
    double t = bench::TimeSeconds([&] {
        std::thread relay([&] {
            std::vector<char> data(kChunk);
            int n;
            while ((n = px::Recv(in, data.data(), data.size())) > 0)
                px::Send(out, data.data(), static_cast<std::size_t>(n));
            px::CloseSocket(in);
            px::CloseSocket(out);
        });
        std::thread source(Source, src);
        got = Sink(sink);
        source.join();
        relay.join();
    });
    if (got != kRelayBytes)
        std::fprintf(stderr, "plain relay lost data: %zu of %zu\n", got, kRelayBytes);
    return t;
}

// ---- (b) notifications to 1,000 sockets -------------------------------------------

constexpr int kSockets = 1000;
constexpr int kThreads = 8;
// The total over the 8 threads and 1,000 sockets, 400 per socket on average.
constexpr long kNotifications = 400000;

// NotifyX1 and NotifyPlain share these two, so each resets them before it starts its threads. The
// count can pass kNotifications by a few, as the threads go on incrementing it until they see
// g_stop.
std::atomic<long> g_delivered{0};
std::atomic<bool> g_stop{false};

// An epoll set that waits for any of the sockets to become readable.
int EpollForReading(const std::vector<px::SOCKET>& sockets)
{
    int ep = ::epoll_create1(0);
    for (px::SOCKET s : sockets) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    }
    return ep;
}

// The far ends: plain epoll loops that echo every byte back.
void EchoLoop(std::vector<px::SOCKET> sockets)
{
    int ep = EpollForReading(sockets);
    epoll_event events[128];
    char byte;
    while (!g_stop) {
        int n = ::epoll_wait(ep, events, 128, 50);
        for (int i = 0; i < n; ++i) {
            if (px::Recv(events[i].data.fd, &byte, 1) == 1)
                px::Send(events[i].data.fd, &byte, 1);
        }
    }
    ::close(ep);
}

// The measured side done with plain epoll: the baseline.
void PlainOwnerLoop(std::vector<px::SOCKET> sockets)
{
    int ep = EpollForReading(sockets);
    epoll_event events[128];
    char byte;
    while (!g_stop) {
        int n = ::epoll_wait(ep, events, 128, 50);
        for (int i = 0; i < n; ++i) {
            if (px::Recv(events[i].data.fd, &byte, 1) == 1) {
                if (++g_delivered >= kNotifications)
                    g_stop = true;
                px::Send(events[i].data.fd, &byte, 1);
            }
        }
    }
    ::close(ep);
}

// The measured side with X1Sockets owned by a message thread.
class OwnerThread : public px::MessageThread {
public:
    std::vector<px::SOCKET> handles;
    px::Event ready{true, false};

    bool InitInstance() override
    {
        pthread_setname_np(pthread_self(), "x1-owner");
        for (px::SOCKET h : handles) {
            auto s = std::make_unique<X1Socket>();
            s->SetIoMode(X1Socket::OverlappedHandle);
            s->Attach(h);
            s->SetEventMask(px::FD_READ);
            sockets.push_back(std::move(s));
        }
        // Set after the last socket is attached, so NotifyX1 sends no byte to a thread that is not
        // ready to be notified.
        ready.Set();
        return true;
    }
    bool OnThreadMessage(const px::Message& msg) override
    {
        if (msg.message == WM_X1SOCKET_READ) {
            // wParam carries the socket handle. Find searches the thread's list of 125 sockets in
            // order, and that search is part of the measured cost.
            X1Socket* s = Find(static_cast<px::SOCKET>(msg.wParam));
            char byte;
            if (s && s->Receive(&byte, 1) == 1) {
                if (++g_delivered >= kNotifications)
                    g_stop = true;
                if (!g_stop)
                    s->Send(&byte, 1);
            }
        }
        return true;
    }
    int ExitInstance() override
    {
        // Destroys the X1Sockets on their own thread. This is also why NotifyX1 closes just the
        // far ends, while NotifyPlain closes both.
        sockets.clear();
        return 0;
    }

private:
    X1Socket* Find(px::SOCKET h)
    {
        for (auto& s : sockets)
            if (s->GetHandle() == h)
                return s.get();
        return nullptr;
    }
    std::vector<std::unique_ptr<X1Socket>> sockets;
};

struct Fleet {
    std::vector<px::SOCKET> near, far;
    Fleet()
    {
        std::uint16_t port;
        px::SOCKET l = bench::Listen(port);
        near.resize(kSockets);
        far.resize(kSockets);
        for (int i = 0; i < kSockets; ++i)
            MakePair(l, port, near[i], far[i]);
        px::CloseSocket(l);
    }
    std::vector<px::SOCKET> Slice(const std::vector<px::SOCKET>& all, int t) const
    {
        std::vector<px::SOCKET> part;
        for (int i = t; i < kSockets; i += kThreads)
            part.push_back(all[static_cast<std::size_t>(i)]);
        return part;
    }
};

double NotifyX1()
{
    Fleet fleet;
    g_delivered = 0;
    g_stop = false;
    std::vector<std::unique_ptr<OwnerThread>> owners;
    for (int t = 0; t < kThreads; ++t) {
        owners.push_back(std::make_unique<OwnerThread>());
        owners.back()->handles = fleet.Slice(fleet.near, t);
        owners.back()->CreateThread();
        owners.back()->ready.Wait();
    }
    std::vector<std::thread> echoes;
    double t = bench::TimeSeconds([&] {
        for (int e = 0; e < kThreads; ++e)
            echoes.emplace_back(EchoLoop, fleet.Slice(fleet.far, e));
        // One byte per socket starts the traffic: the near side reads and returns it, EchoLoop
        // sends it back, and so on. These 1,000 bytes go round until g_stop is set.
        char byte = 'n';
        for (px::SOCKET s : fleet.far)
            px::Send(s, &byte, 1);
        while (!g_stop)
            px::Sleep(1);
    });
    // The echo threads see g_stop by themselves, but the owner threads sit in a message loop and
    // need WM_QUIT. The far sockets are closed after the joins because EchoLoop uses them until
    // then.
    for (auto& e : echoes)
        e.join();
    for (auto& o : owners) {
        px::PostThreadMessage(o->Id(), px::WM_QUIT, 0, 0);
        o->Join();
    }
    for (px::SOCKET s : fleet.far)
        px::CloseSocket(s);
    return t;
}

double NotifyPlain()
{
    Fleet fleet;
    g_delivered = 0;
    g_stop = false;
    std::vector<std::thread> threads;
    double t = bench::TimeSeconds([&] {
        for (int e = 0; e < kThreads; ++e) {
            threads.emplace_back(EchoLoop, fleet.Slice(fleet.far, e));
            threads.emplace_back(PlainOwnerLoop, fleet.Slice(fleet.near, e));
        }
        char byte = 'n';
        for (px::SOCKET s : fleet.far)
            px::Send(s, &byte, 1);
        while (!g_stop)
            px::Sleep(1);
    });
    for (auto& th : threads)
        th.join();
    for (px::SOCKET s : fleet.near)
        px::CloseSocket(s);
    for (px::SOCKET s : fleet.far)
        px::CloseSocket(s);
    return t;
}

} // namespace

int main()
{
    bench::WindowThread window;
    window.CreateThread();
    window.ready.Wait();

    // PONTRIX_BENCH_ONLY=relay or =notify runs one half (for profiling).
    const char* only = std::getenv("PONTRIX_BENCH_ONLY");
    std::string part = only ? only : "";
    if (part.empty() || part == "relay") {
        double plain = RelayPlain();
        double overlapped = RelayX1(X1Socket::OverlappedHandle);
        double stream = RelayX1(X1Socket::Stream);
        bench::Report("relay 256 MiB, X1Socket pair, overlapped mode", double(kRelayBytes), "B", overlapped, plain);
        bench::Report("relay 256 MiB, X1Socket pair, stream mode", double(kRelayBytes), "B", stream, plain);
    }
    if (part.empty() || part == "notify") {
        double plainNotify = NotifyPlain();
        double x1Notify = NotifyX1();
        bench::Report("read notifications, 1000 sockets / 8 threads", double(kNotifications), "notif", x1Notify,
                      plainNotify);
    }
    return 0;
}
