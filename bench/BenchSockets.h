// Loopback socket helpers the benchmark drivers share: listeners and
// clients on 127.0.0.1, reading and writing whole amounts, the servers the
// drivers measure against, and the thread that owns the notification window.
#pragma once

#include "net/X1Socket.h"
#include "platform/MessageThread.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

constexpr std::size_t kDefaultChunk = 65536;

// The thread that owns the notification window of the X1Sockets.
class WindowThread : public px::MessageThread {
public:
    bool InitInstance() override
    {
        pthread_setname_np(pthread_self(), "x1-window");
        X1Socket::InitializeNotifications();
        ready.Set();
        return true;
    }
    px::Event ready{true, false};
};

// A listener on an ephemeral loopback port; port receives the port.
inline px::SOCKET Listen(std::uint16_t& port)
{
    px::SOCKET l = px::CreateSocket(px::SocketType::Stream);
    px::Bind(l, px::SocketAddress{px::kLoopbackAddress, 0});
    px::Listen(l, 1024);
    px::SocketAddress a;
    px::GetSockName(l, a);
    port = a.port;
    return l;
}

// A connection to the loopback port, or INVALID_SOCKET.
inline px::SOCKET Dial(std::uint16_t port)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (px::Connect(s, px::SocketAddress{px::kLoopbackAddress, port}) != 0) {
        px::CloseSocket(s);
        return px::INVALID_SOCKET;
    }
    return s;
}

// A connection to the loopback port with Nagle off; a run that cannot
// connect ends here, since its figures would mean nothing.
inline px::SOCKET DialOrExit(std::uint16_t port)
{
    px::SOCKET s = Dial(port);
    if (s == px::INVALID_SOCKET) {
        std::fprintf(stderr, "connect to %u failed\n", static_cast<unsigned>(port));
        std::exit(1);
    }
    px::SetSocketOption(s, px::SocketOption::NoDelay, 1);
    return s;
}

// A loopback port nothing uses at the moment, for a peer or a service to bind.
inline std::uint16_t FreePort(px::SocketType type = px::SocketType::Stream)
{
    px::SOCKET s = px::CreateSocket(type);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    px::SocketAddress a;
    px::GetSockName(s, a);
    px::CloseSocket(s);
    return a.port;
}

// Reads exactly count bytes; a run whose connection ends early ends here.
inline void ReadExactly(px::SOCKET s, std::size_t count)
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

// Reads until text has arrived; returns how many bytes came after it.
inline std::size_t ReadUntil(px::SOCKET s, const std::string& text)
{
    std::string got;
    char buffer[4096];
    for (;;) {
        std::size_t at = got.find(text);
        if (at != std::string::npos)
            return got.size() - at - text.size();
        int n = px::Recv(s, buffer, sizeof buffer);
        if (n <= 0) {
            std::fprintf(stderr, "connection ended before \"%s\" (%zu bytes read)\n", text.c_str(), got.size());
            std::exit(1);
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits until something accepts connections on the loopback port (five
// seconds at the most). greetingBytes: what the service sends first, read
// before the probe closes, so that the service does not write to a
// connection already gone.
inline bool WaitUntilListening(std::uint16_t port, std::size_t greetingBytes = 0)
{
    for (int i = 0; i < 500; ++i) {
        px::SOCKET s = Dial(port);
        if (s != px::INVALID_SOCKET) {
            if (greetingBytes > 0)
                ReadExactly(s, greetingBytes);
            px::CloseSocket(s);
            return true;
        }
        px::Sleep(10);
    }
    return false;
}

// Reads until the connection ends; the number of bytes read.
inline std::size_t Drain(px::SOCKET s, std::size_t chunk = kDefaultChunk)
{
    std::vector<char> buffer(chunk);
    std::size_t got = 0;
    for (;;) {
        int n = px::Recv(s, buffer.data(), buffer.size());
        if (n <= 0)
            return got;
        got += static_cast<std::size_t>(n);
    }
}

// Sends total bytes of fill, chunk bytes at a time, until done or the
// connection fails; the number of bytes sent.
inline std::size_t SendFill(px::SOCKET s, std::size_t total, char fill, std::size_t chunk = kDefaultChunk)
{
    std::vector<char> data(chunk, fill);
    std::size_t sent = 0;
    while (sent < total) {
        int n = px::Send(s, data.data(), std::min(chunk, total - sent));
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Accepts connections on an ephemeral loopback port, one after another,
// and hands each to serve on the accepting thread (serve closes it; one
// that should not hold the next connection up starts a thread of its own).
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(px::SOCKET)> serve) : serve_(std::move(serve))
    {
        listener_ = Listen(port_);
        thread_ = std::thread([this] {
            for (;;) {
                px::SOCKET c = px::Accept(listener_, nullptr);
                if (c == px::INVALID_SOCKET)
                    return;
                if (stop_) {
                    px::CloseSocket(c);
                    return;
                }
                serve_(c);
            }
        });
    }
    ~LoopbackServer()
    {
        stop_ = true;
        px::CloseSocket(Dial(port_)); // wakes the accept
        thread_.join();
        px::CloseSocket(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    std::function<void(px::SOCKET)> serve_;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Receives datagrams on an ephemeral loopback port and hands each to answer
// with its sender (answer replies on the socket it is given, or not at all).
class LoopbackDatagramServer {
public:
    using Answer = std::function<void(px::SOCKET, const std::uint8_t*, std::size_t, const px::SocketAddress&)>;
    explicit LoopbackDatagramServer(Answer answer) : answer_(std::move(answer))
    {
        socket_ = px::CreateSocket(px::SocketType::Datagram);
        px::Bind(socket_, px::SocketAddress{px::kLoopbackAddress, 0});
        px::SocketAddress a;
        px::GetSockName(socket_, a);
        port_ = a.port;
        thread_ = std::thread([this] {
            std::uint8_t b[2048];
            while (!stop_) {
                pollfd p{socket_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                px::SocketAddress from;
                int n = px::RecvFrom(socket_, b, sizeof b, &from);
                if (n > 0)
                    answer_(socket_, b, static_cast<std::size_t>(n), from);
            }
        });
    }
    ~LoopbackDatagramServer()
    {
        stop_ = true;
        thread_.join();
        px::CloseSocket(socket_);
    }
    LoopbackDatagramServer(const LoopbackDatagramServer&) = delete;
    LoopbackDatagramServer& operator=(const LoopbackDatagramServer&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    Answer answer_;
    px::SOCKET socket_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace bench
