/*
 * Opens a UDP socket for a session and filters what arrives by sender address. Both ways of
 * opening first close the old socket and clear the accepted sender, so AcceptFrom has to be called
 * after opening, or Receive drops everything.
 */
#include "net/DatagramChannel.h"

#include <memory>

std::uint8_t* CDatagramChannel::ThreadBuffer()
{
    // All channels used on a thread share this buffer, so a datagram must be dealt with before the
    // next one is received into it.
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer)
        buffer = std::make_unique<std::uint8_t[]>(kMaxDatagram);
    return buffer.get();
}

void CDatagramChannel::OpenBound()
{
    Close();
    AcceptFrom("");
    m_Socket.Create(X1Socket::kDatagram);
    m_Socket.SetEventMask(px::FD_READ);
    m_Socket.EnableNotifications();
    m_Socket.Bind(0, nullptr);
}

void CDatagramChannel::OpenConnected(const std::string& host, std::uint16_t port)
{
    Close();
    AcceptFrom("");
    m_Socket.Create(X1Socket::kDatagram);
    m_Socket.SetEventMask(px::FD_READ);
    m_Socket.EnableNotifications();
    m_Socket.Connect(host, port);
}

void CDatagramChannel::Close()
{
    try {
        if (IsOpen())
            m_Socket.Close();
    } catch (const X1SocketException&) {
    }
}

int CDatagramChannel::Receive(std::uint8_t* buffer, std::string& fromAddress, std::uint16_t& fromPort)
{
    if (!IsOpen())
        return -1;
    int n = m_Socket.ReceiveFrom(buffer, kMaxDatagram, fromAddress, fromPort);
    if (n <= 0)
        return -1;
    if (!m_Accepting || fromAddress != m_AcceptFrom) {
        // The socket's own count includes this datagram, so its size is kept for BytesReceived to
        // subtract: 1500 bytes read with 300 dropped are reported as 1200.
        m_Dropped += static_cast<std::uint32_t>(n);
        ++m_DroppedCount;
        return 0;
    }
    return n;
}
