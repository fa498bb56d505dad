// CRealAudioSession: one player connection of the RealAudio proxy.
//
// Proxy packets. Until the server is connected the player sends packets
// (length, command, payload; see RealAudioPackets.h): hello (version 1 is
// answered 02 00 01 01, any other version ends the session), server name
// (the Requested lines), server port, client port offset, TCP mode, status,
// and connect. Connect reaches the named server directly (whatever the
// service's connect method) and answers the status packet 0 "Connected OK";
// without a name or port it answers 2 "Bad Info Passed" and ends. Packets
// the proxy ignores (a wrong payload length, an unknown command) are
// skipped whole. A player whose first packet is not a hello does not speak
// the proxy protocol: the service's non-proxy request action 0 refuses it
// ("Bad Info Passed"), 1 connects it to the non-proxy request host and
// port and watches its stream as below, any other action reads on as
// proxy packets.
//
// Streams. In TCP mode both directions are relayed unchanged. Otherwise
// the proxy watches the stream's opening: the player's 5-byte opening and
// messages pass on, message 1 (the player's data port) and 7 (its robust
// port) reaching the server with the ports of m_DataUDPSocket and
// m_RobustUDPSocket in their place, until message 0 turns the player's side
// to relaying; the server's 9-byte opening passes on and its 10-byte reply
// reaches the player with m_RobustUDPSocket's port in place of the server's
// robust port (or unchanged, and the robust socket closed, when the server
// has no robust UDP). Then the server's side relays too.
//
// Datagrams. m_DataUDPSocket takes the server's stream datagrams (from the
// server's address only) to the player's data port; m_RobustUDPSocket takes
// the player's robust datagrams (from the player's address only) to the
// server's robust port. Datagrams go whole. The session's byte counts
// include them.
//
// Every unit is handled once it is whole, however the stream is split; a
// unit whose lengths do not fit (a length of 0, a name or status text over
// 255 bytes, a message body over 508) ends the session with an error line.
#pragma once

#include "net/DatagramChannel.h"
#include "net/StreamUnitBuffer.h"
#include "net/TwoEndTCPSession.h"

#include <cstdint>
#include <string>

class CRealAudioSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CRealAudioSession)
public:
    // Client side states.
    static constexpr std::uint32_t kReadingPackets = 0;
    static constexpr std::uint32_t kRelaying = 1;
    static constexpr std::uint32_t kWatching = 2;

    // Status codes of the gateway's status packet.
    static constexpr std::uint8_t kStatusConnected = 0;
    static constexpr std::uint8_t kStatusError = 1;
    static constexpr std::uint8_t kStatusBadInfo = 2;

    // Datagrams forwarded per read notification at most.
    static constexpr int kDatagramsPerRead = 64;

    CRealAudioSession();
    explicit CRealAudioSession(px::SOCKET acceptedHandle);
    ~CRealAudioSession() override;

    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    std::uint32_t ClientBytesSent() const override;
    std::uint32_t ClientBytesReceived() const override;
    std::uint32_t ServerBytesSent() const override;
    std::uint32_t ServerBytesReceived() const override;

    std::uint32_t ClientSideState() const { return m_ClientSideState; }
    std::uint32_t ServerSideState() const { return m_ServerSideState; }

private:
    void Construct();
    bool Ended() const { return GetEndCount() != 0; }

    // Reads what is waiting on one side into its buffer and hands the whole
    // units to handleUnits, until that side is drained; once it relays, the
    // rest goes through the plain relay.
    void ReadSide(X1Socket& from, CStreamUnitBuffer& input, const std::uint32_t& state,
                  void (CRealAudioSession::*handleUnits)());
    void HandleClientUnits();
    void HandleServerUnits();

    // One proxy packet; false when more bytes are needed or the session ended.
    bool ReadPacket();
    void RefuseNonProxy();
    void AcceptNonProxy();
    bool ConnectRequested();
    void OpenServerConnection(const std::string& host, std::uint32_t port);
    void SendStatus(std::uint8_t code, const std::string& text);
    // One unit of the player's stream; false when more bytes are needed.
    bool ClientStreamMessage();
    // One unit of the server's stream; false when more bytes are needed.
    bool ServerStreamReply();
    // A unit whose lengths do not fit: the error line and the end.
    void RefuseUnit(const char* what, const std::string& why);
    void OpenDataSocket();
    void OpenRobustSocket();
    void NameChanged(const std::string& description);

    void ForwardStreamData();
    void ForwardRobustData();

    // What arrived on a side that closes goes on before the end.
    void DrainClient();
    void DrainServer();

    std::int32_t m_LastBlockLength = 0;
    CDatagramChannel m_DataUDPSocket;
    CDatagramChannel m_RobustUDPSocket;
    std::uint32_t m_ClientDataPort = 0;
    std::uint32_t m_TCPMode = 0;
    std::uint32_t m_FirstPacket = 1;
    std::uint32_t m_ClientSideState = kReadingPackets;
    std::uint32_t m_ServerSideState = kWatching;
    std::uint32_t m_ServerRobustPort = 0;
    std::string m_ServerAddress;
    std::uint32_t m_ClientHeaderPassed = 0;
    std::uint32_t m_ServerHeaderPassed = 0;
    std::uint32_t m_ServerClosed = 0; // the server's close is being relayed
    CStreamUnitBuffer m_ClientInput;
    CStreamUnitBuffer m_ServerInput;
};
