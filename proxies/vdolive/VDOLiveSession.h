// CVDOLiveSession: one player connection of the VDOLive proxy.
//
// The player's first message is its proxy request (type 32: server port,
// host, file; see VDOLiveMessages.h), read whole with the 30 s time-out of
// protocol receives. The session opens its server UDP socket, logs the
// request ("VDOLive://host:port/file"), asks the access right with request
// filters and connects to the server directly (whatever the service's
// connect method). The request itself never reaches the server. A first
// message that is an open request (type 6) comes from a player that does
// not speak the proxy protocol: with the service's non-proxy request
// action 0 it is disconnected (exit code 1, nothing sent or logged); with 1
// it goes to the non-proxy request host and port ("Unknown File") and its
// open request is handled as below and passed on.
//
// Then the player's messages pass on, one by one: an open request (type 6)
// reaches the server with the server UDP socket's port in place of the
// player's UDP port, and the client UDP socket is connected to the player
// at that port; an exact hello (type 1, "VDO Live") does the same with its
// port and turns the player's side to relaying unchanged. Server data is
// relayed from the start.
//
// Datagrams. The server UDP socket takes the server's first datagram from
// the server's address only, and is then connected to that sender; the
// client UDP socket is connected to the player. Each forwards to the
// other, whole. Datagrams that have nowhere to go yet (before the player's
// UDP port or the server's sender is known) are dropped. The session's byte
// counts include the datagrams; session detail 21 is the file.
//
// A message whose lengths do not fit (a length that does not hold its type
// or exceeds 2048 bytes, texts beyond the message, a hello shorter than 16,
// a port beyond 65535) ends the session with an error line.
#pragma once

#include "net/DatagramChannel.h"
#include "net/StreamUnitBuffer.h"
#include "net/TwoEndTCPSession.h"

#include <cstdint>
#include <string>

class CVDOLiveSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CVDOLiveSession)
public:
    // Session detail: the requested file ("VDOLive File").
    static constexpr std::uint32_t kPropertyFile = 21;
    // How long the proxy request may take to arrive.
    static constexpr std::uint32_t kRequestTimeoutMs = 30000;
    static constexpr int kDatagramsPerRead = 64;
    static const char* const kUnknownFile; // "Unknown File"

    CVDOLiveSession();
    explicit CVDOLiveSession(px::SOCKET acceptedHandle);
    ~CVDOLiveSession() override;

    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    std::uint32_t ClientBytesSent() const override;
    std::uint32_t ClientBytesReceived() const override;
    std::uint32_t ServerBytesSent() const override;
    std::uint32_t ServerBytesReceived() const override;
    // 21 the file; the rest as every two-end session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;

    std::string GetFile() const;

private:
    void Construct();
    bool Ended() const { return GetEndCount() != 0; }

    void ReadProxyRequest();
    // Reads what the player has sent and handles every whole message.
    void ReadPlayerMessages();
    // One message; false when more bytes are needed or the session ended.
    bool PlayerMessage();
    // The open request at message (whole, size bytes): the port replaced,
    // the client UDP socket connected to the player. False when refused.
    bool OpenRequest(std::uint8_t* message, std::size_t size);
    void ConnectClientUDP(std::uint32_t port);
    void RefuseMessage(const std::string& why);

    void ForwardServerDatagrams();
    void ForwardPlayerDatagrams();

    std::uint32_t m_ServerDatagramSeen = 0;
    std::uint32_t m_RequestHandled = 0;
    std::uint32_t m_ClientRelaying = 0;
    std::uint32_t m_ServerClosed = 0; // the server's close is being relayed
    CStreamUnitBuffer m_MessageBuffer;
    std::int32_t m_LastBlockLength = 0;
    mutable std::mutex m_FileLock;
    std::string m_File;
    std::uint32_t m_ClientUDPPort = 0;
    CDatagramChannel m_ClientUDPSocket;
    CDatagramChannel m_ServerUDPSocket;
};
