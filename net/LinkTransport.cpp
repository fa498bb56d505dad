/*
 * Adapts an X1Socket to the CLinkTransport interface by passing each call straight through. It
 * holds only a reference, so the socket must outlive the adapter.
 */
#include "net/LinkTransport.h"

#include "net/X1Socket.h"

CLinkTransport::~CLinkTransport() = default;

int X1SocketTransport::ReceiveFixed(void* buffer, int count, std::uint32_t timeoutMs)
{
    return m_socket.RecvFixedAmount(buffer, count, timeoutMs);
}

void X1SocketTransport::Send(const void* data, int length)
{
    // X1Socket::Send sends everything or raises.
    m_socket.Send(data, length);
}

std::uint16_t X1SocketTransport::LocalPort() { return m_socket.GetLocalPort(); }

std::uint16_t X1SocketTransport::PeerPort() { return m_socket.GetPeerPort(); }
