#include "proxies/realaudio/RealAudioSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "proxies/realaudio/RealAudioPackets.h"

#include <cstring>
#include <string>
#include <vector>

PX_IMPLEMENT_SERIAL(CRealAudioSession, CTwoEndTCPSession, 1)

using namespace RealAudio;

namespace {

// The player's side holds at most one packet or message (258 and 512
// bytes) besides what followed it; the server's side one reply.
constexpr std::size_t kClientInputSize = 4096;
constexpr std::size_t kServerInputSize = 256;
// Buffer fills per read notification at most.
constexpr int kFillsPerRead = 16;

constexpr std::uint8_t kHelloAnswer[4] = {0x02, 0x00, 0x01, 0x01};

} // namespace

CRealAudioSession::CRealAudioSession() : m_ClientInput(kClientInputSize), m_ServerInput(kServerInputSize)
{
    Construct();
}

CRealAudioSession::CRealAudioSession(px::SOCKET acceptedHandle)
    : CTwoEndTCPSession(acceptedHandle), m_ClientInput(kClientInputSize), m_ServerInput(kServerInputSize)
{
    Construct();
}

CRealAudioSession::~CRealAudioSession() = default;

// The empty host and port 0 are what ConnectRequested tests, so a player that leaves out either
// packet is refused.
void CRealAudioSession::Construct()
{
    SetDescription("RealPlayer: ");
    SetServer("", 0);
}

// ---- byte counts: the datagrams are part of the session's traffic ---------------

std::uint32_t CRealAudioSession::ClientBytesSent() const
{
    // The data socket carries datagrams from server to player and the robust socket from player to
    // server. What the data socket sends therefore counts as sent to the client and what it
    // receives as received from the server; the robust socket is the mirror image.
    return CTwoEndTCPSession::ClientBytesSent() + m_DataUDPSocket.BytesSent();
}

std::uint32_t CRealAudioSession::ClientBytesReceived() const
{
    return CTwoEndTCPSession::ClientBytesReceived() + m_RobustUDPSocket.BytesReceived();
}

std::uint32_t CRealAudioSession::ServerBytesSent() const
{
    return CTwoEndTCPSession::ServerBytesSent() + m_RobustUDPSocket.BytesSent();
}

std::uint32_t CRealAudioSession::ServerBytesReceived() const
{
    return CTwoEndTCPSession::ServerBytesReceived() + m_DataUDPSocket.BytesReceived();
}

// ---- notifications ----------------------------------------------------------------

void CRealAudioSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    if (socket == px::INVALID_SOCKET || Ended())
        return;
    const char* where = "";
    try {
        if (socket == m_DataUDPSocket.Socket().GetHandle()) {
            where = "m_DataUDPSocket";
            ForwardStreamData();
        } else if (socket == m_RobustUDPSocket.Socket().GetHandle()) {
            where = "m_RobustUDPSocket";
            ForwardRobustData();
        } else if (socket == m_ClientSocket.GetHandle()) {
            where = "m_ClientSocket";
            ReadSide(m_ClientSocket, m_ClientInput, m_ClientSideState, &CRealAudioSession::HandleClientUnits);
        } else if (socket == m_ServerSocket.GetHandle()) {
            where = "m_ServerSocket";
            ReadSide(m_ServerSocket, m_ServerInput, m_ServerSideState, &CRealAudioSession::HandleServerUnits);
        }
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CRealAudioSession::OnRead() %s: %s - terminating",
                        where, e.GetText().c_str());
        EndSession(kExitRefused);
    } catch (...) {
        EndAfterUnknownException("CRealAudioSession::OnRead()");
    }
}

// The state comes by reference because handleUnits may change it: a pass that starts with proxy
// packets can end in relaying, and the next pass must see that.
void CRealAudioSession::ReadSide(X1Socket& from, CStreamUnitBuffer& input, const std::uint32_t& state,
                                 void (CRealAudioSession::*handleUnits)())
{
    for (int pass = 0; pass < kFillsPerRead && !Ended(); ++pass) {
        // A payload still to be skipped (a connect packet's) is not relayed.
        if (state == kRelaying && input.SkipPending() == 0 && input.Size() == 0) {
            // The direct relay starts only with an empty input buffer. Bytes still held there are
            // older than those in the socket and would be overtaken.
            RelayData(from.GetHandle());
            return;
        }
        // Measured before the fill, as the handler changes the buffer afterwards. With 96 of 4096
        // bytes held the room is 4000, and a fill of 1500 shows that the socket had no more to
        // give.
        std::size_t room = input.Capacity() - input.Size();
        int got = input.Fill(from);
        (this->*handleUnits)();
        if (got <= 0 || static_cast<std::size_t>(got) < room)
            return; // that side is drained; the next notification goes on
    }
}

void CRealAudioSession::HandleClientUnits()
{
    // One read can hold several units and even several stages, such as the connect packet and the
    // stream's opening. The loop therefore looks at the state again after each unit. A unit
    // handler returns false when it needs more bytes or the session has ended, and true when there
    // may be more to do.
    while (!Ended()) {
        if (m_ClientSideState == kReadingPackets) {
            if (!ReadPacket())
                return;
        } else if (m_ClientSideState == kWatching) {
            if (!ClientStreamMessage())
                return;
        } else {
            // Relaying: what followed the last watched unit goes on unchanged.
            if (m_ClientInput.Size() > 0)
                m_ServerSocket.Send(m_ClientInput.Data(), static_cast<int>(m_ClientInput.Size()));
            // Emptying the buffer after the send keeps these bytes from being sent twice and lets
            // ReadSide change over to the direct relay.
            m_ClientInput.Clear();
            return;
        }
    }
}

void CRealAudioSession::HandleServerUnits()
{
    // The server's side advances independently of the player's: its reply may already have been
    // handled while the player's messages are still being watched.
    while (!Ended()) {
        if (m_ServerSideState == kWatching) {
            if (!ServerStreamReply())
                return;
        } else {
            if (m_ServerInput.Size() > 0)
                m_ClientSocket.Send(m_ServerInput.Data(), static_cast<int>(m_ServerInput.Size()));
            m_ServerInput.Clear();
            return;
        }
    }
}

// ---- proxy packets ------------------------------------------------------------------

bool CRealAudioSession::ReadPacket()
{
    try {
        if (m_FirstPacket != 0) {
            // The third byte is a proxy packet's command; the first one is a hello.
            if (!m_ClientInput.Has(3))
                return false;
            m_FirstPacket = 0;
            if (m_ClientInput.Data()[2] != kCommandHello) {
                m_ProtocolFlag = 1; // a non-proxy request
                if (m_NonProxyRequestAction == 0) {
                    RefuseNonProxy();
                    return false;
                }
                if (m_NonProxyRequestAction == 1) {
                    AcceptNonProxy();
                    return !Ended();
                }
                // Any other action reads on as proxy packets.
            }
        }

        ProxyPacket packet;
        std::string why;
        switch (ParseProxyPacket(m_ClientInput.Data(), m_ClientInput.Size(), packet, why)) {
        case Unit::Incomplete:
            return false;
        case Unit::Bad:
            SendStatus(kStatusBadInfo, "Bad Info Passed");
            RefuseUnit("proxy packet", why);
            return false;
        case Unit::Whole:
            break;
        }

        const std::size_t n = packet.payloadLength;
        if (!packet.payloadRead) {
            // Ignored, unknown or carrying a payload nobody reads: skipped whole.
            m_ClientInput.Consume(kProxyHeaderSize);
            m_ClientInput.Skip(n);
            if (packet.command == kCommandConnect)
                return ConnectRequested();
            if (packet.command > kCommandStatus)
                WriteSessionLog(ServiceLogKind::Debug, "Received unknown command in RealPlayer Proxy session %u\n",
                                static_cast<unsigned>(packet.command));
            return true;
        }

        std::vector<std::uint8_t> payload(m_ClientInput.Data() + kProxyHeaderSize,
                                          m_ClientInput.Data() + kProxyHeaderSize + n);
        m_ClientInput.Consume(kProxyHeaderSize + n);
        switch (packet.command) {
        case kCommandHello:
            if (payload[0] != 1) {
                EndSession(kExitRefused); // a version this proxy does not speak
                return false;
            }
            m_ClientSocket.Send(kHelloAnswer, sizeof kHelloAnswer);
            return true;
        case kCommandServerName: {
            // The name is a C string to the player: it ends at a NUL.
            std::string host(payload.begin(), payload.end());
            host = host.substr(0, host.find('\0'));
            SetServer(host, GetServerPort());
            const std::string shown = PrintableText(payload.data(), payload.size());
            NameChanged("RealPlayer: " + shown);
            WriteSessionLog(ServiceLogKind::Debug, "RealPlayer: Server name %s", shown.c_str());
            return true;
        }
        case kCommandServerPort:
            SetServer(GetServerHost(), ReadBE16(payload.data()));
            WriteSessionLog(ServiceLogKind::Debug, "RealPlayer: Server port number %u",
                            static_cast<unsigned>(GetServerPort()));
            return true;
        case kCommandClientPortOffset:
            WriteSessionLog(ServiceLogKind::Debug, "RealPlayer: Client port offset %u",
                            static_cast<unsigned>(ReadBE16(payload.data())));
            return true;
        case kCommandTCPMode:
            m_TCPMode = payload[0] != 0 ? 1 : 0;
            WriteSessionLog(ServiceLogKind::Debug, "%s", "RealPlayer: using TCP mode");
            return true;
        case kCommandStatus:
            WriteSessionLog(ServiceLogKind::Debug, "RealPlayer: status %s",
                            PrintableText(payload.data(), payload.size()).c_str());
            return true;
        default:
            return true;
        }
    } catch (const X1SocketException& e) {
        try {
            SendStatus(kStatusError, e.GetText());
        } catch (const X1SocketException&) {
            // The player has gone; the failure is logged all the same.
        }
        EndAfterSocketException("CRealAudioSession::ReadPacket()", e.GetText());
        return false;
    } catch (...) {
        EndAfterUnknownException("CRealAudioSession::ReadPacket()");
        return false;
    }
}

void CRealAudioSession::RefuseNonProxy()
{
    const std::string packet = StatusPacket(kStatusBadInfo, "Bad Info Passed");
    WriteSessionLog(ServiceLogKind::Error, "%s", "Non proxy request rejected");
    // The answer must be sent before the socket is closed. The refusal counts as a normal end,
    // unlike a malformed packet.
    m_ClientSocket.Send(packet.data(), static_cast<int>(packet.size()));
    m_ClientSocket.Close();
    EndSession(kExitNormal);
}

void CRealAudioSession::AcceptNonProxy()
{
    const std::string host = m_NonProxyRequestHost;
    const std::uint32_t port = m_NonProxyRequestPort;
    SetServer(host, port);
    // The right is asked after the configured target has been set and before any connection is
    // opened. On refusal the session has ended, which ReadPacket finds through Ended().
    if (!CheckAccess(false))
        return;
    CheckDialFirst();
    OpenServerConnection(host, port);
    // What has arrived is the opening of the player's stream.
    m_ClientSideState = kWatching;
    // Comes after the connection, so a failed connect leaves no record of a request here.
    NameChanged("RealPlayer: " + PrintableText(reinterpret_cast<const std::uint8_t*>(host.data()), host.size()) +
                ":" + std::to_string(port));
}

bool CRealAudioSession::ConnectRequested()
{
    const std::string host = GetServerHost();
    const std::uint32_t port = GetServerPort();
    if (host.empty() || port == 0) {
        SendStatus(kStatusBadInfo, "Bad Info Passed");
        WriteSessionLog(ServiceLogKind::Error, "%s", "Bad protocol - no server name given or bad port number");
        EndSession(kExitNormal);
        return false;
    }
    // Refused: the check has logged and ended the session; the player gets no status.
    if (!CheckAccess(false))
        return false;
    // Reached only with a complete target and a granted right, so a refused player causes no
    // dialling and no connection.
    CheckDialFirst();
    OpenServerConnection(host, port);
    // Sent only once the server is connected. A failure throws past this line, and ReadPacket
    // sends an error status with the exception's text in its place.
    SendStatus(kStatusConnected, "Connected OK");
    // In TCP mode no port has to be rewritten, so both sides relay at once. Otherwise the player's
    // side is watched, and the server's side keeps its state until its reply has been handled.
    if (m_TCPMode != 0) {
        m_ClientSideState = kRelaying;
        m_ServerSideState = kRelaying;
    } else {
        m_ClientSideState = kWatching;
    }
    return true;
}

void CRealAudioSession::OpenServerConnection(const std::string& host, std::uint32_t port)
{
    // Always direct: the player's server is not reached through the
    // service's upstream proxy (the rules of connecting out still hold).
    TakeConnectSettings(kConnectDirect, "", 0, "");
    m_ServerSocket.Create(X1Socket::kStream);
    ConnectToServer(m_ServerSocket, host, port);
    // The address actually connected to, not the name the player gave. It is the filter for
    // incoming stream datagrams and the target of robust ones, so it must be set before either is
    // used.
    m_ServerAddress = m_ServerSocket.GetPeerAddress();
    // Notifications are asked for only after the connect has succeeded; from then on OnRead and
    // OnClose also serve the server's socket.
    m_ServerSocket.SetEventMask(px::FD_READ | px::FD_CLOSE);
    m_ServerSocket.EnableNotifications();
}

void CRealAudioSession::SendStatus(std::uint8_t code, const std::string& text)
{
    const std::string packet = StatusPacket(code, text);
    m_ClientSocket.Send(packet.data(), static_cast<int>(packet.size()));
}

void CRealAudioSession::NameChanged(const std::string& description)
{
    SetDescription(description);
    // The engine may be absent; the description and the log entries are made all the same.
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          description);
    WriteUserLog(AuditLogKind::Requested, "%s", "");
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");
}

// The session has ended on return, so callers must stop handling units and return false.
void CRealAudioSession::RefuseUnit(const char* what, const std::string& why)
{
    WriteSessionLog(ServiceLogKind::Error, "Bad RealAudio %s - %s - terminating", what, why.c_str());
    EndSession(kExitRefused);
}

// ---- the stream's opening ----------------------------------------------------------

bool CRealAudioSession::ClientStreamMessage()
{
    // The opening passes unchanged and only once. Messages are parsed from the sixth byte on, so
    // losing count here would shift every later header.
    if (m_ClientHeaderPassed == 0) {
        if (!m_ClientInput.Has(kClientOpeningSize))
            return false;
        m_ServerSocket.Send(m_ClientInput.Data(), static_cast<int>(kClientOpeningSize));
        m_ClientInput.Consume(kClientOpeningSize);
        m_ClientHeaderPassed = 1;
        return true;
    }

    StreamMessage message;
    std::string why;
    switch (ParseStreamMessage(m_ClientInput.Data(), m_ClientInput.Size(), message, why)) {
    case Unit::Incomplete:
        return false;
    case Unit::Bad:
        RefuseUnit("stream message", why);
        return false;
    case Unit::Whole:
        break;
    }
    std::uint8_t* bytes = m_ClientInput.Data();
    // Only the 4 header bytes belong to this message, whatever its length field says. Bytes after
    // them are sent on by the relaying branch of HandleClientUnits.
    if (message.id == kMessageEnd) {
        m_ServerSocket.Send(bytes, static_cast<int>(kMessageHeaderSize));
        m_ClientInput.Consume(kMessageHeaderSize);
        m_ClientSideState = kRelaying;
        return true;
    }
    std::uint8_t* body = bytes + kMessageHeaderSize;
    if (message.id == kMessageDataPort) {
        // The player's own port is kept before it is overwritten, as ForwardStreamData sends
        // there. Example: 00 01 00 02 1B 58 announces port 7000; if the gateway's socket has port
        // 5000, the server gets 00 01 00 02 13 88 and sends its datagrams to the gateway.
        m_ClientDataPort = ReadBE16(body);
        OpenDataSocket();
        WriteBE16(body, m_DataUDPSocket.LocalPort());
    } else if (message.id == kMessageRobustPort) {
        // The player's robust port is not needed: its robust datagrams
        // come to the gateway's port and go to the server's.
        OpenRobustSocket();
        WriteBE16(body, m_RobustUDPSocket.LocalPort());
    }
    // The port was replaced in place, so the length and any further body bytes still fit. Messages
    // with other IDs go out as they came. The pointer refers to the input buffer and must not be
    // used after Consume.
    m_ServerSocket.Send(bytes, static_cast<int>(message.Size()));
    m_ClientInput.Consume(message.Size());
    WriteSessionLog(ServiceLogKind::Debug, "Client Message ID %u length %u, received %u",
                    static_cast<unsigned>(message.id), static_cast<unsigned>(message.bodyLength),
                    static_cast<unsigned>(message.bodyLength));
    return true;
}

bool CRealAudioSession::ServerStreamReply()
{
    // As on the player's side, a fixed opening goes first; the 10-byte reply is looked for only
    // behind it.
    if (m_ServerHeaderPassed == 0) {
        if (!m_ServerInput.Has(kServerOpeningSize))
            return false;
        m_ClientSocket.Send(m_ServerInput.Data(), static_cast<int>(kServerOpeningSize));
        m_ServerInput.Consume(kServerOpeningSize);
        m_ServerHeaderPassed = 1;
        return true;
    }
    if (!m_ServerInput.Has(kServerReplySize))
        return false;
    std::uint8_t* reply = m_ServerInput.Data();
    if (IsRobustReply(reply)) {
        // Read before the next lines put the gateway's port in its place. From now on
        // ForwardRobustData has a target, while the player sends its robust datagrams to the
        // gateway.
        m_ServerRobustPort = ReadBE16(reply + 4);
        OpenRobustSocket();
        WriteBE16(reply + 4, m_RobustUDPSocket.LocalPort());
        m_ClientSocket.Send(reply, static_cast<int>(kServerReplySize));
        m_ServerInput.Consume(kServerReplySize);
        m_ServerSideState = kRelaying;
    } else {
        // Any other reply passes unchanged. It names no robust port to forward to, so the socket
        // the player's message may have opened is closed.
        m_ClientSocket.Send(reply, static_cast<int>(kServerReplySize));
        m_ServerInput.Consume(kServerReplySize);
        m_ServerSideState = kRelaying;
        WriteSessionLog(ServiceLogKind::Debug, "%s", "Robust UDP not supported by server");
        m_RobustUDPSocket.Close();
    }
    return true;
}

void CRealAudioSession::OpenDataSocket()
{
    // A second data port message keeps the open socket and its port; only the player's port,
    // already stored by the caller, changes.
    if (m_DataUDPSocket.IsOpen())
        return;
    m_DataUDPSocket.OpenBound();
    // The filter is the server's address, as only the server is expected to send stream data to
    // this port.
    m_DataUDPSocket.AcceptFrom(m_ServerAddress);
}

void CRealAudioSession::OpenRobustSocket()
{
    // Opened by the player's robust message, or by the server's robust
    // answer if the player announced no robust port of its own.
    if (m_RobustUDPSocket.IsOpen())
        return;
    m_RobustUDPSocket.OpenBound();
    // Here the filter is the player's address, the reverse of the data socket.
    m_RobustUDPSocket.AcceptFrom(GetClientAddress());
}

// ---- datagrams ------------------------------------------------------------------------

void CRealAudioSession::ForwardStreamData()
{
    std::uint8_t* buffer = CDatagramChannel::ThreadBuffer();
    const std::string player = GetClientAddress();
    // The count is limited so that a steady flow of datagrams cannot hold this notification for
    // ever.
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        std::string from;
        std::uint16_t fromPort = 0;
        int n = m_DataUDPSocket.Receive(buffer, from, fromPort);
        // A negative result ends the loop. Zero only means nothing to forward, and the next
        // datagram is tried.
        if (n < 0)
            return;
        m_LastBlockLength = n;
        // Sent from the socket that received it, so the player sees the gateway's data port as the
        // source. The port was stored before this socket was opened.
        if (n > 0)
            m_DataUDPSocket.Socket().SendTo(buffer, n, static_cast<std::uint16_t>(m_ClientDataPort), player.c_str());
    }
}

void CRealAudioSession::ForwardRobustData()
{
    std::uint8_t* buffer = CDatagramChannel::ThreadBuffer();
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        std::string from;
        std::uint16_t fromPort = 0;
        // The socket may be open before the server has replied. Datagrams read in that time are
        // dropped, not kept for later.
        int n = m_RobustUDPSocket.Receive(buffer, from, fromPort);
        if (n < 0)
            return;
        m_LastBlockLength = n;
        // Until the server has named its robust port there is nowhere to send.
        if (n > 0 && m_ServerRobustPort != 0)
            m_RobustUDPSocket.Socket().SendTo(buffer, n, static_cast<std::uint16_t>(m_ServerRobustPort),
                                              m_ServerAddress.c_str());
    }
}

// ---- the end ------------------------------------------------------------------------

void CRealAudioSession::DrainClient()
{
    // A player that leaves during the proxy packets has no server yet, so there is nobody to pass
    // its last bytes to.
    if (!m_ServerSocket.IsConnected() || m_ServerSocket.GetHandle() == px::INVALID_SOCKET)
        return;
    if (m_ClientSideState == kRelaying) {
        RelayPass(m_ClientSocket, m_ServerSocket);
        return;
    }
    for (int pass = 0; pass < kFillsPerRead && !Ended() && m_ClientSideState != kRelaying; ++pass) {
        // Compared after handling: the loop stops only when nothing was read and the buffer stayed
        // the same size. If units were still taken from it, another pass follows.
        std::size_t before = m_ClientInput.Size();
        int got = m_ClientInput.Fill(m_ClientSocket);
        HandleClientUnits();
        if (got <= 0 && m_ClientInput.Size() == before)
            return;
    }
}

void CRealAudioSession::DrainServer()
{
    // Still watching: nothing has been relayed to the player yet, so what
    // is left goes to it directly.
    for (int pass = 0; pass < kFillsPerRead && !Ended() && m_ServerSideState == kWatching; ++pass) {
        std::size_t before = m_ServerInput.Size();
        int got = m_ServerInput.Fill(m_ServerSocket);
        HandleServerUnits();
        if (got <= 0 && m_ServerInput.Size() == before)
            break;
    }
    if (Ended())
        return;
    // These bytes are a unit that never became whole, such as 6 of the 10 reply bytes. No more
    // will come, so the player gets them as they are.
    if (m_ServerInput.Size() > 0)
        m_ClientSocket.Send(m_ServerInput.Data(), static_cast<int>(m_ServerInput.Size()));
    m_ServerInput.Clear();
    if (m_ServerSideState == kRelaying) {
        char block[kRelayBufferSize];
        int n;
        // Reads until the socket gives nothing more, since no later notification will fetch the
        // rest.
        while ((n = m_ServerSocket.Receive(block, sizeof block)) > 0)
            m_ClientSocket.Send(block, n);
    }
}

void CRealAudioSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    if (socket == px::INVALID_SOCKET)
        return;
    // Both comparisons are made before anything is closed, while the handles still identify the
    // sides. Other sockets are ignored.
    const bool fromClient = socket == m_ClientSocket.GetHandle();
    const bool fromServer = socket == m_ServerSocket.GetHandle();
    if (!fromClient && !fromServer)
        return;
    try {
        if (fromServer && !Ended() && m_ServerSideState == kRelaying) {
            // The relay hands the player what the server sent last (also
            // what waits for a slow player) and then ends the session (0).
            m_ServerClosed = 1;
            // The datagram sockets are closed here because this branch returns before the common
            // closing at the end.
            m_DataUDPSocket.Close();
            m_RobustUDPSocket.Close();
            RelayClose(socket);
            return;
        }
        if (!Ended()) {
            if (fromServer)
                DrainServer();
            else
                DrainClient();
        }
        // Must follow the draining, which still needs both connections. It also runs when the
        // session has already ended.
        CloseSockets();
        // A player that leaves after its server did ends a session that was ending normally.
        EndSession(fromClient && m_ServerClosed == 0 ? kExitRefused : kExitNormal);
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CRealAudioSession::OnClose() %s - terminating",
                        e.GetText().c_str());
        CloseSockets();
        EndSession(kExitRefused);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CRealAudioSession::OnClose() - terminating");
        CloseSockets();
        EndSession(kExitRefused);
    }
    // Reached after the normal path and after a caught exception alike, so a failure while
    // draining leaves neither UDP socket open.
    m_DataUDPSocket.Close();
    m_RobustUDPSocket.Close();
}
