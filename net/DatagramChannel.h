// One UDP socket of a session that forwards a stream's datagrams (the
// streaming proxies): whole datagrams in and out, senders checked, and the
// byte counts of what was really forwarded.
//
// The socket is created on the session's thread, so its read notifications
// arrive there as thread messages like those of the session's TCP sockets.
// Each datagram is taken whole (up to 65536 bytes; a UDP datagram is never
// longer), so nothing of it is cut. A datagram from any address but the one
// the channel accepts from is read and dropped: a gateway port announced to
// one peer must not carry a stranger's datagrams through the gateway (nor
// any, before that peer is known). The received count then leaves the
// dropped bytes out, so that nobody's account is charged for them.
#pragma once

#include "net/X1Socket.h"

#include <atomic>
#include <cstdint>
#include <string>

class CDatagramChannel {
public:
    static constexpr int kMaxDatagram = 65536;

    X1Socket& Socket() { return m_Socket; }
    bool IsOpen() const { return m_Socket.GetHandle() != px::INVALID_SOCKET; }

    // A datagram socket bound to a free port on any address, read
    // notifications on. Raises X1SocketException.
    void OpenBound();
    // The same, connected to host:port (the kernel then takes datagrams from
    // that sender only, and Send goes there).
    void OpenConnected(const std::string& host, std::uint16_t port);
    // Closes the socket (failures are of no interest here); the counts stay.
    void Close();

    // Only datagrams from this dotted address are taken. Until it is set
    // none are: a port that is open before its peer is known carries nothing.
    void AcceptFrom(const std::string& address)
    {
        m_AcceptFrom = address;
        m_Accepting = !address.empty();
    }
    const std::string& AcceptedAddress() const { return m_AcceptFrom; }

    // A kMaxDatagram-byte buffer of the calling thread's (made on first use,
    // freed with the thread): datagrams pass through it one at a time.
    static std::uint8_t* ThreadBuffer();

    // One datagram into buffer (kMaxDatagram bytes): its length and sender,
    // or -1 when nothing was waiting. A datagram from a sender that is not
    // accepted is dropped and gives 0 (look again: more may be waiting).
    int Receive(std::uint8_t* buffer, std::string& fromAddress, std::uint16_t& fromPort);

    std::uint16_t LocalPort() { return m_Socket.GetLocalPort(); }
    std::uint32_t BytesSent() const { return m_Socket.GetBytesSent(); }
    // Bytes of the datagrams taken (dropped ones left out).
    std::uint32_t BytesReceived() const { return m_Socket.GetBytesReceived() - m_Dropped.load(); }
    std::uint32_t DatagramsDropped() const { return m_DroppedCount.load(); }

private:
    X1Socket m_Socket;
    std::string m_AcceptFrom;
    bool m_Accepting = false;
    std::atomic<std::uint32_t> m_Dropped{0};
    std::atomic<std::uint32_t> m_DroppedCount{0};
};
