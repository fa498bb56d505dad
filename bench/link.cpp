// Enciphered relay throughput against the clear relay in the same run.
//
// source --link A--> relay --link B--> sink, all X1Sockets on loopback in
// the engine's I/O mode; the relay is a notification-driven message thread
// as a TCP mapping is. The enciphered runs log both links in first (every
// byte is then enciphered and deciphered twice); the clear run skips the
// logins. A second enciphered run ciphers link A only (a mapping that
// decrypts inbound traffic and forwards it in clear).
#include "BenchHarness.h"
#include "BenchSockets.h"

#include "net/LinkAccountLookup.h"
#include "net/X1Socket.h"
#include "platform/MessageThread.h"
#include "platform/Sync.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kRelayBytes = std::size_t(256) << 20;
constexpr std::size_t kChunk = 65536;

std::unique_ptr<X1Socket> MakeListener(std::uint16_t& port)
{
    auto l = std::make_unique<X1Socket>();
    l->Create(X1Socket::kStream);
    l->Bind(0, "127.0.0.1");
    l->Listen(4);
    port = l->GetLocalPort();
    return l;
}

void ServerLogin(X1Socket& s, bool cipher)
{
    if (!cipher)
        return;
    s.SetLinkParameters(1, false, 1, "relay", "relay-password");
    s.ServerHandshake();
}

void ClientParams(X1Socket& s, bool cipher)
{
    if (cipher)
        s.SetLinkParameters(1, false, 0, "relay", "relay-password");
}

// Reads whatever its socket offers on every read notification.
class PumpThread : public px::MessageThread {
public:
    X1Socket* listener = nullptr;
    bool cipherIn = false;
    // Relay only: where the bytes go.
    std::uint16_t outPort = 0;
    bool cipherOut = false;
    bool relay = false;

    px::Event ready{true, false};
    px::Event done{true, false};
    std::size_t received = 0;
    std::string error;

    bool InitInstance() override
    {
        try {
            in = std::make_unique<X1Socket>();
            in->Attach(listener->Accept());
            ServerLogin(*in, cipherIn);
            if (relay) {
                out = std::make_unique<X1Socket>();
                out->Create(X1Socket::kStream);
                ClientParams(*out, cipherOut);
                out->Connect("127.0.0.1", outPort);
            }
            // A login leaves notifications off; the relay runs on them.
            in->SetEventMask(px::FD_READ | px::FD_CLOSE);
            in->EnableNotifications();
        } catch (const X1SocketException& e) {
            error = e.GetText();
            done.Set();
        }
        ready.Set();
        return error.empty();
    }

    bool OnThreadMessage(const px::Message& msg) override
    {
        try {
            if (msg.message == WM_X1SOCKET_READ)
                Pump();
            else if (msg.message == WM_X1SOCKET_CLOSE)
                Finish();
        } catch (const X1SocketException& e) {
            error = e.GetText();
            Finish();
        }
        return true;
    }

private:
    void Pump()
    {
        int n;
        while (in && (n = in->Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0) {
            received += static_cast<std::size_t>(n);
            if (out)
                out->Send(buffer.data(), n);
        }
    }
    void Finish()
    {
        if (!in)
            return;
        Pump();
        in.reset();
        out.reset();
        done.Set();
        px::PostQuitMessage(0);
    }

    std::unique_ptr<X1Socket> in, out;
    std::vector<char> buffer = std::vector<char>(kChunk);
};

// One run; returns the seconds from the first byte sent to the last byte
// received (the logins are not timed).
double Relay(bool cipherA, bool cipherB)
{
    std::uint16_t portA = 0, portB = 0;
    std::unique_ptr<X1Socket> listenerA = MakeListener(portA), listenerB = MakeListener(portB);

    PumpThread sink;
    sink.listener = listenerB.get();
    sink.cipherIn = cipherB;
    PumpThread relay;
    relay.listener = listenerA.get();
    relay.cipherIn = cipherA;
    relay.relay = true;
    relay.outPort = portB;
    relay.cipherOut = cipherB;
    sink.CreateThread();
    relay.CreateThread();

    std::vector<char> data(kChunk);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31);
    X1Socket source;
    source.Create(X1Socket::kStream);
    ClientParams(source, cipherA);
    source.Connect("127.0.0.1", portA);
    relay.ready.Wait();
    sink.ready.Wait();

    double t = bench::TimeSeconds([&] {
        for (std::size_t sent = 0; sent < kRelayBytes; sent += kChunk)
            source.Send(data.data(), static_cast<int>(std::min(kChunk, kRelayBytes - sent)));
        source.Close();
        sink.done.Wait();
    });
    relay.Join();
    sink.Join();
    if (!relay.error.empty() || !sink.error.empty())
        std::fprintf(stderr, "relay: %s %s\n", relay.error.c_str(), sink.error.c_str());
    if (sink.received != kRelayBytes)
        std::fprintf(stderr, "relay lost data: %zu of %zu\n", sink.received, kRelayBytes);
    return t;
}

} // namespace

int main()
{
    bench::WindowThread window;
    window.CreateThread();
    window.ready.Wait();
    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    // The links log in as a fixed user; no account database needed.
    SetLinkAccountLookup([](const std::string&) { return std::optional<std::string>(); });

    Relay(false, false); // warm up
    double clear = Relay(false, false);
    double both = Relay(true, true);
    double inbound = Relay(true, false);
    bench::Report("relay 256 MiB, both links enciphered", double(kRelayBytes), "B", both, clear);
    bench::Report("relay 256 MiB, inbound link enciphered", double(kRelayBytes), "B", inbound, clear);

    px::PostThreadMessage(window.Id(), px::WM_QUIT, 0, 0);
    window.Join();
    return 0;
}
