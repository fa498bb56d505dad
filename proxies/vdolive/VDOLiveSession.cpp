#include "proxies/vdolive/VDOLiveSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "proxies/vdolive/VDOLiveMessages.h"
#include "remote/PXDataObject.h"

#include <string>
#include <vector>

PX_IMPLEMENT_SERIAL(CVDOLiveSession, CTwoEndTCPSession, 1)

using namespace VDOLive;

const char* const CVDOLiveSession::kUnknownFile = "Unknown File";

namespace {

// Room for one whole message and the start of the next.
constexpr std::size_t kMessageBufferSize = 2 * kMaxMessage;
// Limits how often one read notification refills the message buffer, so a player that keeps
// sending cannot hold the loop indefinitely.
constexpr int kFillsPerRead = 16;

// The player's texts are C strings to the server: they end at a NUL.
std::string UpToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

} // namespace

CVDOLiveSession::CVDOLiveSession() : m_MessageBuffer(kMessageBufferSize) { Construct(); }

CVDOLiveSession::CVDOLiveSession(px::SOCKET acceptedHandle)
    : CTwoEndTCPSession(acceptedHandle), m_MessageBuffer(kMessageBufferSize)
{
    Construct();
}

CVDOLiveSession::~CVDOLiveSession() = default;

// Shared by both constructors. The server stays empty until the first message has been read and
// SetServer is called again.
void CVDOLiveSession::Construct()
{
    SetDescription("VDOLive: ");
    SetServer("", 0);
}

std::string CVDOLiveSession::GetFile() const
{
    // ReadProxyRequest replaces the name under the same lock, so a caller on another thread copies
    // either the old or the new text, never a mixture.
    std::lock_guard<std::mutex> g(m_FileLock);
    return m_File;
}

// ---- byte counts and details -----------------------------------------------------

std::uint32_t CVDOLiveSession::ClientBytesSent() const
{
    // Each of the four counts adds the datagrams of its own side to the TCP bytes. The result is
    // 32 bits wide and starts again from 0 after 4294967295.
    return CTwoEndTCPSession::ClientBytesSent() + m_ClientUDPSocket.BytesSent();
}

std::uint32_t CVDOLiveSession::ClientBytesReceived() const
{
    return CTwoEndTCPSession::ClientBytesReceived() + m_ClientUDPSocket.BytesReceived();
}

std::uint32_t CVDOLiveSession::ServerBytesSent() const
{
    return CTwoEndTCPSession::ServerBytesSent() + m_ServerUDPSocket.BytesSent();
}

std::uint32_t CVDOLiveSession::ServerBytesReceived() const
{
    return CTwoEndTCPSession::ServerBytesReceived() + m_ServerUDPSocket.BytesReceived();
}

void CVDOLiveSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    // Only the file name is answered here; other properties are left to the base class.
    if (property == kPropertyFile) {
        value.SetText(GetFile());
        return;
    }
    CTwoEndTCPSession::GetSessionValue(property, value);
}

// ---- notifications ----------------------------------------------------------------

void CVDOLiveSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    if (socket == px::INVALID_SOCKET || Ended())
        return;
    try {
        if (socket == m_ClientSocket.GetHandle()) {
            if (m_RequestHandled == 0)
                ReadProxyRequest();
            else if (m_ClientRelaying == 0)
                ReadPlayerMessages();
            else
                RelayData(socket);
        } else if (socket == m_ServerSocket.GetHandle()) {
            RelayData(socket);
        } else if (socket == m_ServerUDPSocket.Socket().GetHandle()) {
            ForwardServerDatagrams();
        } else if (socket == m_ClientUDPSocket.Socket().GetHandle()) {
            ForwardPlayerDatagrams();
        }
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CVDOLiveSession::OnRead()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CVDOLiveSession::OnRead()");
    }
}

// Logs the reason and ends the session, but returns normally: the caller must stop working on the
// message itself.
void CVDOLiveSession::RefuseMessage(const std::string& why)
{
    WriteSessionLog(ServiceLogKind::Error, "Bad VDOLive message - %s - terminating", why.c_str());
    EndSession(kExitRefused);
}

// ---- the proxy request ------------------------------------------------------------------

void CVDOLiveSession::ReadProxyRequest()
{
    try {
        // The request is read whole, waiting for its bytes (never for ever).
        m_ClientSocket.DisableNotifications();
        // The port must be bound before OpenRequest can write its number into the player's
        // message.
        m_ServerUDPSocket.OpenBound();

        std::uint8_t head[kLengthSize];
        // Fewer bytes than asked for count as failure. This read and the one for the body each get
        // the full kRequestTimeoutMs.
        if (m_ClientSocket.RecvFixedAmount(head, static_cast<int>(kLengthSize), kRequestTimeoutMs) <
            static_cast<int>(kLengthSize)) {
            EndSession(kExitRefused); // the player has gone
            return;
        }
        std::string why;
        const std::uint32_t length = ReadBE32(head);
        // Must precede the allocation: it limits the vector to 2048 bytes whatever number the
        // player sent.
        if (!LengthFits(length, why)) {
            RefuseMessage(why);
            return;
        }
        std::vector<std::uint8_t> message(kLengthSize + length);
        // The length goes back in front of the body because the parsers count their offsets from
        // the message start.
        std::copy(head, head + kLengthSize, message.begin());
        if (m_ClientSocket.RecvFixedAmount(message.data() + kLengthSize, static_cast<int>(length), kRequestTimeoutMs) <
            static_cast<int>(length)) {
            EndSession(kExitRefused);
            return;
        }
        Message parsed;
        // All bytes are present and the length has passed, so what can still fail here is a hello
        // with a length below 16.
        if (ParseMessage(message.data(), message.size(), parsed, why) != Unit::Whole) {
            RefuseMessage(why);
            return;
        }

        std::string host;
        std::uint32_t port = 0;
        std::string file;
        if (parsed.type == kTypeProxyRequest) {
            ProxyRequest request;
            if (!ParseProxyRequest(message.data(), message.size(), request, why)) {
                RefuseMessage(why);
                return;
            }
            host = UpToNul(request.host);
            port = request.port;
            file = UpToNul(request.file);
        } else if (parsed.type == kTypeOpenRequest) {
            m_ProtocolFlag = 1; // a non-proxy request
            // Action 0 turns such a player away before any server is contacted.
            if (m_NonProxyRequestAction == 0) {
                m_ClientSocket.Close();
                EndSession(kExitRefused);
                return;
            }
            // An open request names no server, so with action 1 the destination comes from
            // m_NonProxyRequestHost and m_NonProxyRequestPort.
            if (m_NonProxyRequestAction == 1) {
                host = m_NonProxyRequestHost;
                port = m_NonProxyRequestPort;
                file = kUnknownFile;
                // Changes the port inside message, which is sent to the server further down. On
                // false the session has already been ended.
                if (!OpenRequest(message.data(), message.size()))
                    return;
            }
        }

        // Server, file and description are set ahead of the access check, so the log entries of a
        // refused request also tell what was asked for.
        SetServer(host, port);
        {
            std::lock_guard<std::mutex> g(m_FileLock);
            m_File = file;
        }
        const std::string description = "VDOLive://" + ClientTextForLog(host) + ":" + std::to_string(port) + "/" +
                                        ClientTextForLog(file);
        SetDescription(description);
        WriteUserLog(AuditLogKind::Requested, "%s", "");
        WriteSessionLog(ServiceLogKind::Requested, "%s", "");

        // Refused: the check has logged and ended the session.
        if (!CheckAccess(false))
            return;
        // Comes after the access check, so the new description of a refused session is not
        // broadcast from here.
        if (IEngineServices* engine = GetEngineServices())
            engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                              description);
        CheckDialFirst();
        // Always direct: the player's server is not reached through the
        // service's upstream proxy (the rules of connecting out still hold).
        TakeConnectSettings(kConnectDirect, "", 0, "");
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, host, port);
        m_ServerSocket.SetEventMask(px::FD_READ | px::FD_CLOSE);
        m_ServerSocket.EnableNotifications();
        // The stream's datagrams come from the server's host.
        m_ServerUDPSocket.AcceptFrom(m_ServerSocket.GetPeerAddress());
        // The player's notifications have been off since the start of this method. The early
        // returns leave them off because the session has ended by then.
        m_ClientSocket.SetEventMask(kClientEventMask);
        m_ClientSocket.EnableNotifications();
        // From now on OnRead hands the player's bytes to ReadPlayerMessages, and OnClose may pass
        // on what was left unread.
        m_RequestHandled = 1;

        // An open request is addressed to the server and is sent on, now carrying the gateway's
        // port. A proxy request has done its work once the connection stands and is dropped.
        if (m_ProtocolFlag != 0)
            m_ServerSocket.Send(message.data(), static_cast<int>(message.size()));
        m_LastBlockLength = 0;
    } catch (const X1SocketException&) {
        EndSession(kExitRefused);
    }
}

// Serves the first message as well as later ones. If the player named port 5000 and the gateway's
// socket has 1042, m_ClientUDPPort becomes 5000 and the message then says 1042. The four bytes are
// overwritten in place, so the message length stays right. False means that the session has been
// ended.
bool CVDOLiveSession::OpenRequest(std::uint8_t* message, std::size_t size)
{
    std::size_t offset = 0;
    std::string why;
    if (!FindOpenRequestPort(message, size, offset, why)) {
        RefuseMessage(why);
        return false;
    }
    m_ClientUDPPort = ReadBE32(message + offset);
    WriteBE32(message + offset, m_ServerUDPSocket.LocalPort());
    ConnectClientUDP(m_ClientUDPPort);
    return true;
}

void CVDOLiveSession::ConnectClientUDP(std::uint32_t port)
{
    // The cast loses nothing: both callers get the port from parsers that refuse values above
    // 65535.
    m_ClientUDPSocket.OpenConnected(GetClientAddress(), static_cast<std::uint16_t>(port));
    m_ClientUDPSocket.AcceptFrom(GetClientAddress());
}

// ---- the player's messages ------------------------------------------------------------

void CVDOLiveSession::ReadPlayerMessages()
{
    bool relayRest = false;
    try {
        for (int pass = 0; pass < kFillsPerRead && !Ended(); ++pass) {
            // Measured before the fill, to tell afterwards whether the socket may hold more. With
            // 100 bytes kept in a 4096-byte buffer room is 3996: reading 3996 calls for another
            // pass, reading 500 does not. Room cannot be 0 here, because an incomplete message
            // leaves at most 2047 bytes behind.
            std::size_t room = m_MessageBuffer.Capacity() - m_MessageBuffer.Size();
            int got = m_MessageBuffer.Fill(m_ClientSocket);
            // One fill can bring several messages. The loop stops at an incomplete one, at a
            // refusal, or at the hello that starts the relay.
            while (!Ended() && m_ClientRelaying == 0 && PlayerMessage()) {
            }
            if (m_ClientRelaying != 0) {
                // What followed the hello goes on unchanged, then the relay.
                if (m_MessageBuffer.Size() > 0)
                    m_ServerSocket.Send(m_MessageBuffer.Data(), static_cast<int>(m_MessageBuffer.Size()));
                m_MessageBuffer.Clear();
                relayRest = got > 0 && static_cast<std::size_t>(got) == room;
                break;
            }
            // A short or empty fill leaves nothing more to read for now; an incomplete message
            // stays buffered for the next notification.
            if (got <= 0 || static_cast<std::size_t>(got) < room)
                return;
        }
    } catch (const X1SocketException&) {
        EndSession(kExitRefused);
        return;
    }
    // More may be waiting behind the hello: the relay's (its failures are OnRead's).
    if (relayRest && !Ended())
        RelayData(m_ClientSocket.GetHandle());
}

// Handles the message at the front of the buffer. True means it was consumed and another may
// follow; false means that bytes are missing or the session has ended.
bool CVDOLiveSession::PlayerMessage()
{
    Message message;
    std::string why;
    switch (ParseMessage(m_MessageBuffer.Data(), m_MessageBuffer.Size(), message, why)) {
    case Unit::Incomplete:
        return false;
    case Unit::Bad:
        RefuseMessage(why);
        return false;
    case Unit::Whole:
        break;
    }
    std::uint8_t* bytes = m_MessageBuffer.Data();
    const std::size_t size = message.Size();
    if (message.type == kTypeProxyRequest) {
        // A proxy request is the gateway's, never the server's.
        m_MessageBuffer.Consume(size);
        return true;
    }
    // A hello with another text does not start the relay: it falls through and is sent on
    // unchanged, like messages of other types.
    if (message.type == kTypeHello && IsExactHello(bytes, size)) {
        std::uint32_t port = 0;
        if (!HelloPort(bytes, size, port, why)) {
            RefuseMessage(why);
            return false;
        }
        m_ClientUDPPort = port;
        // The server is to send its datagrams to the gateway, so it must see the gateway's port
        // and not the player's.
        WriteBE32(bytes + kHelloPortOffset, m_ServerUDPSocket.LocalPort());
        // A player that says hello before any open request still gets its stream.
        if (!m_ClientUDPSocket.IsOpen() || m_ClientUDPSocket.Socket().GetPeerPort() != port)
            ConnectClientUDP(port);
        // Stops the message loop of ReadPlayerMessages after this message; the hello itself is
        // still sent below.
        m_ClientRelaying = 1;
    } else if (message.type == kTypeOpenRequest) {
        if (!OpenRequest(bytes, size))
            return false;
    }
    // bytes points into m_MessageBuffer, so sending has to come before Consume.
    m_ServerSocket.Send(bytes, static_cast<int>(size));
    m_LastBlockLength = static_cast<std::int32_t>(size);
    m_MessageBuffer.Consume(size);
    return true;
}

// ---- datagrams ------------------------------------------------------------------------

void CVDOLiveSession::ForwardServerDatagrams()
{
    std::uint8_t* buffer = CDatagramChannel::ThreadBuffer();
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        std::string from;
        std::uint16_t fromPort = 0;
        // A negative result ends the loop, while 0 stands for one datagram that was not accepted
        // and the next is tried.
        int n = m_ServerUDPSocket.Receive(buffer, from, fromPort);
        if (n < 0)
            return;
        if (n == 0)
            continue; // not from the server
        // Happens once per session. The server's sending port is not in any message read here, so
        // it is learned from this datagram; the flag then lets ForwardPlayerDatagrams send.
        if (m_ServerDatagramSeen == 0) {
            // The server's first datagram fixes where the player's go.
            m_ServerUDPSocket.Socket().Connect(from, fromPort);
            m_ServerDatagramSeen = 1;
        }
        m_LastBlockLength = n;
        // Without a player socket the datagram has still been taken off the queue and is dropped.
        if (m_ClientUDPSocket.IsOpen())
            m_ClientUDPSocket.Socket().Send(buffer, n);
    }
}

// The way back to the server. Datagrams that come before the server's first are read and dropped,
// not kept for later.
void CVDOLiveSession::ForwardPlayerDatagrams()
{
    std::uint8_t* buffer = CDatagramChannel::ThreadBuffer();
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        std::string from;
        std::uint16_t fromPort = 0;
        int n = m_ClientUDPSocket.Receive(buffer, from, fromPort);
        if (n < 0)
            return;
        m_LastBlockLength = n;
        // Until the server has sent its first datagram there is nowhere to send.
        if (n > 0 && m_ServerDatagramSeen != 0)
            m_ServerUDPSocket.Socket().Send(buffer, n);
    }
}

// ---- the end --------------------------------------------------------------------------

void CVDOLiveSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    if (socket == px::INVALID_SOCKET)
        return;
    // Both comparisons are made before anything is closed, while the handles still identify the
    // sockets.
    const bool fromClient = socket == m_ClientSocket.GetHandle();
    const bool fromServer = socket == m_ServerSocket.GetHandle();
    // Other handles, those of the datagram sockets included, do not end the session here.
    if (!fromClient && !fromServer)
        return;
    try {
        // If the session has already ended, a close by the server skips the relay and goes on to
        // closing the sockets.
        if (fromServer && !Ended()) {
            // The relay hands the player what the server sent last (also
            // what waits for a slow player) and then ends the session (0).
            m_ServerClosed = 1;
            RelayClose(socket);
            return;
        }
        // What the player sent before it left goes on first.
        if (!Ended() && m_RequestHandled != 0 && m_ServerSocket.IsConnected() &&
            m_ServerSocket.GetHandle() != px::INVALID_SOCKET) {
            // Reading may meet the hello and switch to relaying. The next test is therefore not an
            // else: it passes on what is still waiting behind that hello, unless a bad message has
            // ended the session.
            if (m_ClientRelaying == 0)
                ReadPlayerMessages();
            if (!Ended() && m_ClientRelaying != 0)
                RelayPass(m_ClientSocket, m_ServerSocket);
        }
        CloseSockets();
        // A player that leaves after its server did ends a session that was ending normally.
        EndSession(m_ServerClosed == 0 ? kExitRefused : kExitNormal);
    } catch (const X1SocketException& e) {
        // The failure may have come before the sockets were closed above, so both handlers close
        // them before ending the session.
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CVDOLiveSession::OnClose() %s - terminating",
                        e.GetText().c_str());
        CloseSockets();
        EndSession(kExitRefused);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CVDOLiveSession::OnClose() - terminating");
        CloseSockets();
        EndSession(kExitRefused);
    }
}
