/*
 * Opens, reads and closes blocking TCP and UDP sockets on loopback addresses through the px socket
 * layer. Failures to connect, bind to a fixed address or accept come back as px::INVALID_SOCKET,
 * and reads return whatever text was gathered instead of an error. The two looping reads work
 * against one steady-clock deadline, so a peer that trickles bytes cannot stretch the time-out.
 * Two classes own sockets and close them in their destructors: a plain list, and a listener kept
 * busy by its own queued connections.
 */
#include "Loopback.h"

#include <chrono>

// Binding happens before the connect because it fixes the source address the server sees;
// local.port is not set here. Each failing step closes the socket first, so the caller has nothing
// to release.
px::SOCKET ConnectLoopback(std::uint16_t port, const char* bindAddress)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (s == px::INVALID_SOCKET)
        return s;
    if (bindAddress != nullptr) {
        px::SocketAddress local;
        if (!px::ParseDottedAddress(bindAddress, local.address) || px::Bind(s, local) != 0) {
            px::CloseSocket(s);
            return px::INVALID_SOCKET;
        }
    }
    if (px::Connect(s, px::SocketAddress{px::kLoopbackAddress, port}) != 0) {
        px::CloseSocket(s);
        return px::INVALID_SOCKET;
    }
    return s;
}

// The port is output only: binding to port 0 lets the system choose, and GetSockName tells which
// one it took.
px::SOCKET ListenLoopback(std::uint16_t& port)
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    px::Listen(s, 64);
    px::SocketAddress a;
    px::GetSockName(s, a);
    port = a.port;
    return s;
}

px::SOCKET ListenOn(const char* address, std::uint16_t& port)
{
    px::SocketAddress local;
    local.port = port;
    px::ParseDottedAddress(address, local.address);
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    // A fixed port is free again at once after a test that used it.
    px::SetSocketOption(s, px::SocketOption::ReuseAddress, 1);
    if (px::Bind(s, local) != 0 || px::Listen(s, 8) != 0) {
        px::CloseSocket(s);
        return px::INVALID_SOCKET;
    }
    px::SocketAddress bound;
    px::GetSockName(s, bound);
    port = bound.port;
    return s;
}

// The socket is closed before returning, so the port is not reserved and the caller should bind it
// soon.
std::uint16_t FreeUdpLoopbackPort()
{
    px::SOCKET s = px::CreateSocket(px::SocketType::Datagram);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    px::SocketAddress bound;
    px::GetSockName(s, bound);
    px::CloseSocket(s);
    return bound.port;
}

// True only when a single Send took the whole text; a partial send counts as failure and is not
// continued.
bool SendText(px::SOCKET s, const std::string& text)
{
    return px::Send(s, text.data(), text.size()) == static_cast<int>(text.size());
}

std::string RecvSome(px::SOCKET s, std::uint32_t timeoutMs, std::size_t size)
{
    std::string buffer(size, '\0');
    int n = px::TimedRecv(s, buffer.data(), buffer.size(), timeoutMs);
    if (n <= 0)
        return "";
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string RecvAtLeast(px::SOCKET s, std::size_t count, std::uint32_t timeoutMs)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (out.size() < count) {
        // The time left shrinks with each pass; a remainder under one millisecond truncates to 0
        // and ends the loop.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        int n = px::TimedRecv(s, buffer, sizeof buffer, static_cast<std::uint32_t>(left.count()));
        if (n <= 0)
            break;
        // A whole chunk is kept, so the result can exceed count: asked for 5 bytes with 8 waiting,
        // it returns 8.
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RecvUntilClosed(px::SOCKET s, std::uint32_t timeoutMs, bool* closed)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    if (closed != nullptr)
        *closed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return out;
        int n = px::TimedRecv(s, buffer, sizeof buffer, static_cast<std::uint32_t>(left.count()));
        if (n == 0) {
            if (closed != nullptr)
                *closed = true;
            return out;
        }
        // Bytes received before an error or a time-out are still returned; only the flag tells the
        // cases apart.
        if (n < 0) {
            // A reset ends the connection as well; a time-out does not.
            if (px::WSAGetLastError() != px::WSAETIMEDOUT && closed != nullptr)
                *closed = true;
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

px::SOCKET AcceptOrTimeOut(px::SOCKET listener, std::uint32_t timeoutMs)
{
    if (px::WaitReadable(listener, timeoutMs) != 1)
        return px::INVALID_SOCKET;
    return px::Accept(listener, nullptr);
}

SocketsToClose::~SocketsToClose()
{
    for (px::SOCKET s : all)
        if (s != px::INVALID_SOCKET)
            px::CloseSocket(s);
}

void SocketsToClose::Close(px::SOCKET s)
{
    // The entry is blanked rather than erased, and the destructor skips it. Otherwise the number
    // would be closed twice, the second time perhaps after the system gave it to a new socket.
    for (px::SOCKET& t : all)
        if (t == s)
            t = px::INVALID_SOCKET;
    px::CloseSocket(s);
}

// Asks for the smallest backlog and then connects to itself until one attempt fails within 200 ms,
// which is taken as the sign of a full queue. After 16 successes it gives up and Full() stays
// false, so a test should check Full() first.
FullListener::FullListener()
{
    listener_ = px::CreateSocket(px::SocketType::Stream);
    px::Bind(listener_, px::SocketAddress{px::kLoopbackAddress, 0});
    px::Listen(listener_, 0);
    px::SocketAddress a;
    px::GetSockName(listener_, a);
    port_ = a.port;
    for (int i = 0; i < 16; ++i) {
        px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
        // Stored before the connect, so the socket whose attempt failed is closed by the
        // destructor too.
        queued_.push_back(s);
        if (px::TimedConnect(s, px::SocketAddress{px::kLoopbackAddress, port_}, 200, px::INVALID_SOCKET) != 0) {
            full_ = true;
            break;
        }
    }
}

FullListener::~FullListener()
{
    for (px::SOCKET s : queued_)
        px::CloseSocket(s);
    px::CloseSocket(listener_);
}
