// What the link login and the administration frames need of a connection:
// a timed fixed-amount receive, a send of everything, and the two ports.
// X1SocketTransport is the real one; tests and fuzz targets put bytes in
// memory behind the same interface.
#pragma once

#include <cstdint>

class X1Socket;

class CLinkTransport {
public:
    virtual ~CLinkTransport();

    // Waits up to timeoutMs for count bytes and returns how many arrived; a
    // result below count means the peer closed. A time-out raises
    // X1SocketException (0, the "RecvFixedTimeout" text).
    virtual int ReceiveFixed(void* buffer, int count, std::uint32_t timeoutMs) = 0;
    // Sends all length bytes or raises X1SocketException.
    virtual void Send(const void* data, int length) = 0;
    // This end's port and the port seen of the peer (host order).
    virtual std::uint16_t LocalPort() = 0;
    virtual std::uint16_t PeerPort() = 0;
};

// The transport of an X1Socket: RecvFixedAmount, Send, GetLocalPort and
// GetPeerPort, so the socket's cipher applies when it is on.
class X1SocketTransport final : public CLinkTransport {
public:
    explicit X1SocketTransport(X1Socket& socket) : m_socket(socket) {}

    int ReceiveFixed(void* buffer, int count, std::uint32_t timeoutMs) override;
    void Send(const void* data, int length) override;
    std::uint16_t LocalPort() override;
    std::uint16_t PeerPort() override;

private:
    X1Socket& m_socket;
};
