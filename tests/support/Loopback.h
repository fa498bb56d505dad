// Plain blocking loopback sockets for tests that play client or server.
#pragma once

#include "platform/Sockets.h"

#include <cstdint>
#include <string>
#include <vector>

// A connection to 127.0.0.1:port, from bindAddress (another loopback
// address makes another client machine) when given. INVALID_SOCKET on failure.
px::SOCKET ConnectLoopback(std::uint16_t port, const char* bindAddress = nullptr);
// A listening socket on 127.0.0.1 with an ephemeral port.
px::SOCKET ListenLoopback(std::uint16_t& port);
// A listening socket on another loopback address (127.0.0.x) at port (0:
// an ephemeral one); port receives it. INVALID_SOCKET when it cannot bind.
px::SOCKET ListenOn(const char* address, std::uint16_t& port);
// A UDP port on 127.0.0.1 that was free a moment ago (an ephemeral one).
std::uint16_t FreeUdpLoopbackPort();
bool SendText(px::SOCKET s, const std::string& text);
// Whatever arrives within timeoutMs (at most size bytes); "" at the end or on time-out.
std::string RecvSome(px::SOCKET s, std::uint32_t timeoutMs, std::size_t size = 65536);
// Reads until the text holds at least count bytes, the peer closes or the time runs out.
std::string RecvAtLeast(px::SOCKET s, std::size_t count, std::uint32_t timeoutMs);
// Reads until the peer closes (or the time runs out); closed tells which.
std::string RecvUntilClosed(px::SOCKET s, std::uint32_t timeoutMs, bool* closed = nullptr);

// The next connection to listener, or INVALID_SOCKET when none comes within
// timeoutMs, so that a session that never connects fails the test instead
// of hanging it.
px::SOCKET AcceptOrTimeOut(px::SOCKET listener, std::uint32_t timeoutMs);

// The sockets a test opened, closed at its end.
struct SocketsToClose {
    std::vector<px::SOCKET> all;
    SocketsToClose() = default;
    SocketsToClose(const SocketsToClose&) = delete;
    SocketsToClose& operator=(const SocketsToClose&) = delete;
    ~SocketsToClose();
    px::SOCKET Add(px::SOCKET s)
    {
        all.push_back(s);
        return s;
    }
    // Closes s now (and forgets it).
    void Close(px::SOCKET s);
};

// A loopback listener that never accepts and whose accept queue is full: a
// connect to it hangs as one to an unreachable host does.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool Full() const { return full_; }
    std::uint16_t Port() const { return port_; }

private:
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::vector<px::SOCKET> queued_;
    bool full_ = false;
};
