/*
 * Serves one SOCKS client from its first byte to the end of its relay. Read notifications drive
 * it: while the request is unanswered they go to the request code, which reads the version byte,
 * then the fields, checks access and starts a connect, a bind or a UDP association. Version 5
 * takes two such rounds, method negotiation and then the request. The command's starter sets
 * m_RequestHandled last; later notifications relay streams or datagrams. The first client data
 * after a connect to port 80 or 8080 may instead move the connection to a new WWW session, which
 * ends this one.
 */
#include "proxies/socks/SOCKSSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/ConnectOutRules.h"
#include "net/X1SocketException.h"
#include "platform/Sockets.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/User.h"
#include "proxies/socks/SOCKSRequest.h"
#include "proxies/socks/SOCKSService.h"
#include "remote/PXDataObject.h"
#include "www/WWWService.h"
#include "www/WWWSession.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <thread>

PX_IMPLEMENT_SERIAL(CSOCKSSession, CTwoEndTCPSession, 1)

namespace {

constexpr std::uint32_t kStreamEventMask = px::FD_READ | px::FD_WRITE | px::FD_CLOSE; // 35
// An IPv4 packet holds 65535 bytes, less 20 for the IP header and 8 for the UDP header.
// SendToClient counts its own 10-byte SOCKS header against this, so at most 65497 bytes of data go
// back in one datagram.
constexpr std::size_t kMaxUDPPayload = 65507;
constexpr int kHandoverPeekBytes = 16;

void Pause(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Compares exactly four bytes and checks no length, so the caller must hold at least four. The
// word has to be in upper case, since only the received bytes are converted.
bool StartsNoCase(const char* bytes, const char* word)
{
    for (int i = 0; i < 4; ++i)
        if (std::toupper(static_cast<unsigned char>(bytes[i])) != word[i])
            return false;
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The parse result is not checked. Callers pass addresses reported by a socket or a host read from
// an IPv4 request, not names.
std::uint32_t AddressOf(const std::string& dotted)
{
    std::uint32_t address = 0;
    socks::ParseDottedAddress(dotted, address);
    return address;
}

} // namespace

CSOCKSSession::CSOCKSSession() { Construct(); }

CSOCKSSession::CSOCKSSession(px::SOCKET acceptedHandle) : CTwoEndTCPSession(acceptedHandle) { Construct(); }

// A destructor must not throw, hence the quiet close. The UDP sockets have no other regular
// closing point: they stay open until the session object goes.
CSOCKSSession::~CSOCKSSession()
{
    CloseQuietly(m_BindListener);
    CloseQuietly(m_UDPClientSocket);
    CloseQuietly(m_UDPOutsideSocket);
}

// The server address is a placeholder until a request has been read; ProcessV4 and ProcessV5 set
// the real one before access is checked.
void CSOCKSSession::Construct()
{
    SetDescription("SOCKS:");
    SetServer("0.0.0.0", 0);
}

// The settings are copied, so a later change to the service does not reach a running session. With
// referral off, the handover check counts as done from the start, and the first client data after
// a connect is relayed without being peeked at.
void CSOCKSSession::TakeSOCKSSettings(const CSOCKSService& service)
{
    m_RequireLogin = service.m_UseRFC1929;
    m_ReverseLookups = service.m_DoReverseLookups;
    m_ReferHTTP = service.m_ReferHTTPRequests;
    m_CacheReferred = service.m_CacheReferredHTTPRequests;
    m_UseSpecifiedPolicy = service.m_UseSpecifiedPolicy;
    m_HTTPPolicy = service.m_HTTPPolicy;
    m_HandoverChecked = m_ReferHTTP == 0 ? 1 : 0;
}

void CSOCKSSession::Initialize() {}

// The code reaches a version 5 client as reply 2; a version 4 client gets 91, its one code for a
// refusal here.
void CSOCKSSession::SendAccessDenied() { SendErrorReply(socks::kNotAllowed); }

void CSOCKSSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    switch (property) {
    case 22: value.SetUnsigned(m_Version); break;
    case 23: value.SetUnsigned(m_Command); break;
    case 24: value.SetUnsigned(m_AddressType); break;
    default: CTwoEndTCPSession::GetSessionValue(property, value); break;
    }
}

// The bind listener counts as well as the addresses the base class knows. An exception while
// asking for its local address is taken as no match.
bool CSOCKSSession::UsesLocalAddress(const std::string& address)
{
    if (CTwoEndTCPSession::UsesLocalAddress(address))
        return true;
    try {
        return m_BindListener.GetHandle() != px::INVALID_SOCKET && m_BindListener.GetLocalAddress() == address;
    } catch (...) {
        return false;
    }
}

// ---- helpers -------------------------------------------------------------------------------

void CSOCKSSession::SendBytes(const std::vector<std::uint8_t>& bytes)
{
    m_ClientSocket.Send(bytes.data(), static_cast<int>(bytes.size()));
}

// Which reply goes out depends on the version byte already read; before one has been accepted,
// m_Version matches neither case and nothing is sent. Socket exceptions stop here, which lets the
// catch block in OnRead call this on a connection that has just failed.
void CSOCKSSession::SendErrorReply(std::uint8_t code)
{
    try {
        if (m_ClientSocket.GetHandle() == px::INVALID_SOCKET)
            return;
        if (m_Version == socks::kVersion4)
            SendBytes(socks::V4Reply(socks::kRejected4, 0, 0));
        else if (m_Version == socks::kVersion5)
            SendBytes(socks::V5Reply(code, 0, 0));
    } catch (const X1SocketException&) {
        // The client has gone.
    }
}

void CSOCKSSession::Announce(const std::string& description)
{
    SetDescription(description);
    WriteUserLog(AuditLogKind::Requested, "%s", "");
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          description);
}

// Used once a step that read the client socket directly has finished. StartUDPAssociate sets its
// own, narrower mask instead.
void CSOCKSSession::RestoreClientNotifications()
{
    m_ClientSocket.SetEventMask(kStreamEventMask);
    m_ClientSocket.EnableNotifications();
}

// Connects to the dotted form of the checked address, so the name is not looked up again between
// the check and the connect. The address is returned because StartBind needs it to recognise the
// peer later. A refusal or a failed connect leaves as an exception, which OnRead turns into an
// error reply.
std::uint32_t CSOCKSSession::ConnectDirect(X1Socket& socket, const std::string& host, std::uint16_t port)
{
    // Not by the service's connect method, but under the same rules.
    const std::uint32_t address = ConnectOutRules::CheckedAddress(GetClientAddress(), host);
    // No attempt outlives its time-out, nor the client it is made for.
    socket.SetConnectLimits(ConnectTimeoutMs(), m_ClientSocket.GetHandle());
    socket.Connect(socks::DottedAddress(address), port);
    return address;
}

// The result is for display and for the handover host; connects use the address or name given in
// the request. NI_NAMEREQD makes getnameinfo fail when there is no name, and the dotted address is
// returned then.
std::string CSOCKSSession::DisplayNameOf(std::uint32_t address) const
{
    const std::string dotted = socks::DottedAddress(address);
    if (m_ReverseLookups == 0)
        return dotted;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    char name[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0)
        return name;
    return dotted;
}

void CSOCKSSession::CloseQuietly(X1Socket& socket)
{
    try {
        if (socket.GetHandle() != px::INVALID_SOCKET)
            socket.Close();
    } catch (const X1SocketException&) {
    }
}

// The time-out applies to each call, so a request of several fields may take several times as long
// in all. A partial read counts as failure, which the parsers report as Short.
bool CSOCKSSession::ReadExact(void* buffer, std::size_t count)
{
    return m_ClientSocket.RecvFixedAmount(buffer, static_cast<int>(count), kFieldTimeoutMs) ==
           static_cast<int>(count);
}

// ---- notifications ----------------------------------------------------------------------

void CSOCKSSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    // Comes before the checks, so each notification restarts the idle timer, even one that is then
    // ignored.
    ResetIdleTimer();
    if (GetEndCount() != 0 || socket == px::INVALID_SOCKET)
        return;
    try {
        if (socket == m_ClientSocket.GetHandle()) {
            if (m_RequestHandled == 0) {
                ProcessRequest();
            } else if (m_Command == socks::kCommandConnect) {
                // Until the first data has been seen, nothing is relayed: a
                // read that finds nothing leaves the decision to the next.
                if (m_HandoverChecked == 0 && TryHandover())
                    return;
                if (m_HandoverChecked != 0)
                    RelayData(socket);
            } else if (m_Command == socks::kCommandBind) {
                // Until OnAccept has attached the expected peer there is nowhere to send to, so
                // the client's data stays unread in its socket.
                if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
                    RelayData(socket);
            }
        } else if (socket == m_ServerSocket.GetHandle()) {
            // Server data does not wait for the handover check. A server that speaks first, such
            // as a mail server, gets its greeting through before the client has sent anything.
            RelayData(socket);
        } else if (socket == m_UDPClientSocket.GetHandle()) {
            RelayDatagramsFromClient();
        } else if (socket == m_UDPOutsideSocket.GetHandle()) {
            RelayDatagramsFromOutside();
        }
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CSOCKSSession::OnRead() %s - terminating",
                        e.GetText().c_str());
        // Once the request is answered the stream is the client's data.
        if (m_RequestHandled == 0)
            SendErrorReply(socks::kGeneralFailure);
        EndSession(kExitRefused);
    } catch (...) {
        EndAfterUnknownException("CSOCKSSession::OnRead()");
    }
}

void CSOCKSSession::OnAccept(px::SOCKET socket, px::LPARAM)
{
    if (GetEndCount() != 0 || socket == px::INVALID_SOCKET || socket != m_BindListener.GetHandle())
        return;
    try {
        px::SOCKET accepted = m_BindListener.Accept();
        if (accepted == px::INVALID_SOCKET)
            return;
        // A bind serves a single connection: once one is accepted the listener is closed, whether
        // or not the peer turns out to be the right one.
        m_ServerSocket.Attach(accepted);
        const std::string host = GetServerHost();
        const std::uint32_t port = GetServerPort();
        CloseQuietly(m_BindListener);
        // Only the host the client named may connect.
        if (m_BindPeer != m_ServerSocket.GetPeerAddress()) {
            WriteSessionLog(ServiceLogKind::Error, "%s Bind %s:%u - connection from %s refused", VersionText(),
                            host.c_str(), static_cast<unsigned>(port), m_ServerSocket.GetPeerAddress().c_str());
            CloseQuietly(m_ServerSocket);
            EndSession(kExitRefused);
            return;
        }
        char text[600];
        std::snprintf(text, sizeof text, "%s Bind %s:%u - connected", VersionText(), host.c_str(),
                      static_cast<unsigned>(port));
        Announce(text);
        m_ServerSocket.SetEventMask(kStreamEventMask);
        m_ServerSocket.EnableNotifications();
        const std::uint32_t local = AddressOf(m_ServerSocket.GetLocalAddress());
        const std::uint16_t localPort = m_ServerSocket.GetLocalPort();
        // Second reply of a bind. The first, from StartBind, gave the port to connect to; this one
        // tells the client that the peer has arrived and that the stream may begin.
        if (m_Version == socks::kVersion4)
            SendBytes(socks::V4Reply(socks::kGranted4, localPort, local));
        else
            SendBytes(socks::V5Reply(socks::kSucceeded, local, localPort));
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CSOCKSSession::OnAccept() %s - ignoring",
                        e.GetText().c_str());
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CSOCKSSession::OnAccept() - ignoring");
    }
}

void CSOCKSSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    if (GetEndCount() != 0 || socket == px::INVALID_SOCKET)
        return;
    try {
        if (socket == m_ClientSocket.GetHandle()) {
            // What the client sent last still goes to the server.
            if (m_RequestHandled != 0 && m_Command != socks::kCommandUDPAssociate)
                RelayClose(socket);
            // The relay of the last bytes needs both sockets, so they are closed only after it. A
            // UDP association skips that relay, as its control connection has no server end.
            CloseQuietly(m_ClientSocket);
            CloseQuietly(m_ServerSocket);
            EndSession(kExitNormal);
        } else if (socket == m_ServerSocket.GetHandle()) {
            // Unlike a client close, this neither closes a socket nor ends the session here; both
            // are left to RelayClose.
            RelayClose(socket);
        }
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CSOCKSSession::OnClose()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CSOCKSSession::OnClose()");
    }
}

// ---- the request ----------------------------------------------------------------------------

void CSOCKSSession::ProcessRequest()
{
    // Takes just the version byte; the parsers read from the byte after it. Version 5 comes
    // through here twice: the greeting 05 01 00 goes to NegotiateV5, which reads 01 00 and sets
    // m_MethodNegotiated, and the request that follows, again starting with 05, then goes to
    // ProcessV5.
    std::uint8_t version = 0;
    if (m_ClientSocket.Receive(&version, 1) <= 0)
        return; // nothing waiting after all
    if (version == socks::kVersion4) {
        m_Version = version;
        ProcessV4();
    } else if (version == socks::kVersion5) {
        m_Version = version;
        if (m_MethodNegotiated == 0)
            NegotiateV5();
        else
            ProcessV5();
    } else {
        // Nothing sensible can follow: the client is let go at once.
        WriteSessionLog(ServiceLogKind::Error, "Unsupported SOCKS version (%u) received - terminating",
                        static_cast<unsigned>(version));
        CloseQuietly(m_ClientSocket);
        EndSession(kExitRefused);
    }
}

void CSOCKSSession::ProcessV4()
{
    const socks::Reader read = [this](void* b, std::size_t n) { return ReadExact(b, n); };
    socks::V4Request request;
    if (socks::ReadV4Request(read, request) != socks::ReadResult::Ok) {
        EndSession(kExitRefused);
        return;
    }
    m_Command = request.command;
    std::string host = socks::DottedAddress(request.address);
    m_DisplayHost = DisplayNameOf(request.address);

    // Even an empty user id is sent as a NUL byte, so no waiting bytes means that it has not
    // arrived yet. The client gets one pause to deliver it before the session ends.
    if (m_ClientSocket.BytesAvailable() == 0) {
        Pause(kUserIdWaitMs);
        if (m_ClientSocket.BytesAvailable() == 0) {
            const char* text = "SOCKS4 Session did not send password - terminating";
            SetDescription(text);
            WriteUserLog(AuditLogKind::Requested, "%s", "");
            WriteSessionLog(ServiceLogKind::Error, "%s", text);
            if (IEngineServices* engine = GetEngineServices())
                engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(),
                                  std::to_string(GetSessionNumber()), text);
            Pause(500);
            EndSession(kExitNormal);
            return;
        }
    }
    std::string userId;
    socks::ReadResult result = socks::ReadNulTerminated(read, userId);
    if (result == socks::ReadResult::Ok && request.UsesHostName()) {
        // SOCKS 4a: the host name follows the user id.
        result = socks::ReadNulTerminated(read, host);
        m_DisplayHost = host;
        // An empty 4a name is no destination. Calling it TooLong sends it down the path below that
        // logs and replies; a short read ends the session without a reply.
        if (result == socks::ReadResult::Ok && host.empty())
            result = socks::ReadResult::TooLong;
    }
    if (result != socks::ReadResult::Ok) {
        if (result == socks::ReadResult::TooLong) {
            WriteSessionLog(ServiceLogKind::Error, "%s", "Invalid SOCKS4 user id or host name - terminating");
            SendErrorReply(socks::kGeneralFailure);
        }
        EndSession(kExitRefused);
        return;
    }
    // Version 4 has no password field, so the user id is stored in its place. It and the server
    // are set before CheckAccess runs, and the command starters later read the server back from
    // the session.
    m_Password = userId;
    SetServer(host, request.port);

    // Refused: the check has sent the error reply and ended the session.
    if (!CheckAccess(false))
        return;
    if (m_Command == socks::kCommandConnect) {
        StartConnect();
    } else if (m_Command == socks::kCommandBind) {
        StartBind();
    } else {
        WriteSessionLog(ServiceLogKind::Error, "%s", "Invalid command received in SOCKS session - terminating");
        SendErrorReply(socks::kCommandNotSupported);
        EndSession(kExitRefused);
    }
}

void CSOCKSSession::NegotiateV5()
{
    // The method list is read even when no login is needed, because its bytes must leave the
    // stream before the version 5 request can be parsed.
    const socks::Reader read = [this](void* b, std::size_t n) { return ReadExact(b, n); };
    std::vector<std::uint8_t> methods;
    if (socks::ReadMethods(read, methods) != socks::ReadResult::Ok) {
        EndSession(kExitRefused);
        return;
    }
    bool success = false;
    if (m_RequireLogin == 0) {
        SendBytes({socks::kVersion5, socks::kMethodNone});
        success = true;
    } else if (std::find(methods.begin(), methods.end(), socks::kMethodUserPassword) != methods.end()) {
        SendBytes({socks::kVersion5, socks::kMethodUserPassword});
        socks::Login login;
        if (socks::ReadLogin(read, login) != socks::ReadResult::Ok) {
            EndSession(kExitRefused);
            return;
        }
        m_UserName = login.user;
        m_Password = login.password;
        // Without a user database, or without a user of that name, success stays false and the
        // login is refused. The guard is held while the password is compared, because the CUser
        // pointer belongs to the database.
        if (CGroupMemberDatabase* users = GetUserDatabase()) {
            CGroupMemberDatabase::Guard lock(*users);
            if (CUser* user = users->GetUser(login.user))
                success = user->m_Password == login.password;
        }
        // The login exchange has its own version number, 1 and not 5. Status 0 accepts, any other
        // value refuses, so the client sees 01 00 or 01 02.
        SendBytes({1, static_cast<std::uint8_t>(success ? 0 : 2)});
    } else {
        SendBytes({socks::kVersion5, socks::kNoAcceptableMethod});
    }
    if (!success) {
        WriteSessionLog(ServiceLogKind::Error, "%s", "Could not negotiate SOCKS5 access - terminating");
        SendErrorReply(socks::kNotAllowed);
        EndSession(2);
        return;
    }
    // Sends the next version byte to ProcessV5. The request is not read here: it comes with a
    // later read notification, after the client has seen the method reply.
    m_MethodNegotiated = 1;
    RestoreClientNotifications();
}

void CSOCKSSession::ProcessV5()
{
    const socks::Reader read = [this](void* b, std::size_t n) { return ReadExact(b, n); };
    socks::V5Request request;
    socks::ReadResult result = socks::ReadV5Request(read, request);
    // Stored before the result is looked at, so that the session values and the error line show
    // what was asked even when the request is refused.
    m_Command = request.command;
    m_AddressType = request.addressType;
    if (result == socks::ReadResult::BadAddressType) {
        SendErrorReply(socks::kAddressTypeNotSupported);
        WriteSessionLog(ServiceLogKind::Error, "Unsupported or invalid address type (%u) in SOCKS5 request - terminating",
                        static_cast<unsigned>(request.addressType));
        EndSession(kExitRefused);
        return;
    }
    if (result != socks::ReadResult::Ok) {
        EndSession(kExitRefused);
        return;
    }
    // Only an IPv4 request can be shown under a looked-up name. The server set below keeps the
    // host as the client sent it.
    if (request.addressType == socks::kAddressIPv4)
        m_DisplayHost = DisplayNameOf(AddressOf(request.host));
    else
        m_DisplayHost = request.host;
    SetServer(request.host, request.port);

    if (!CheckAccess(false))
        return;
    switch (m_Command) {
    case socks::kCommandConnect: StartConnect(); return;
    case socks::kCommandBind: StartBind(); return;
    case socks::kCommandUDPAssociate: StartUDPAssociate(); return;
    default:
        WriteSessionLog(ServiceLogKind::Error, "%s", "Invalid command received in SOCKS session - terminating");
        SendErrorReply(socks::kCommandNotSupported);
        EndSession(kExitRefused);
        return;
    }
}

// ---- the commands --------------------------------------------------------------------------

void CSOCKSSession::StartConnect()
{
    const std::string host = GetServerHost();
    const std::uint16_t port = static_cast<std::uint16_t>(GetServerPort());
    // The text is cut to the buffer when a looked-up name is very long; the connect itself uses
    // host, not this text.
    char text[600];
    std::snprintf(text, sizeof text, "%s Connect %s:%u", VersionText(), m_DisplayHost.c_str(),
                  static_cast<unsigned>(port));
    Announce(text);
    CheckDialFirst();
    CloseQuietly(m_ServerSocket);
    m_ServerSocket.Create(X1Socket::kStream);
    ConnectDirect(m_ServerSocket, host, port);
    m_ServerSocket.SetEventMask(kStreamEventMask);
    m_ServerSocket.EnableNotifications();
    // Version 4 clients ignore the port and address in a connect reply, so zeros are sent. Version
    // 5 reports the gateway's end of the server connection.
    if (m_Version == socks::kVersion4)
        SendBytes(socks::V4Reply(socks::kGranted4, 0, 0));
    else
        SendBytes(socks::V5Reply(socks::kSucceeded, AddressOf(m_ServerSocket.GetLocalAddress()),
                                 m_ServerSocket.GetLocalPort()));
    RestoreClientNotifications();
    // Set last. A failed connect throws while this is still 0, and OnRead then sends the client a
    // failure reply. Once it is 1, reply bytes would land in the middle of the client's data, so
    // later errors only end the session.
    m_RequestHandled = 1;
}

void CSOCKSSession::StartBind()
{
    const std::string host = GetServerHost();
    const std::uint16_t port = static_cast<std::uint16_t>(GetServerPort());
    char text[600];
    std::snprintf(text, sizeof text, "%s Bind %s:%u", VersionText(), m_DisplayHost.c_str(),
                  static_cast<unsigned>(port));
    Announce(text);
    // Port 0 lets the system choose a free port, which is read back below for the reply.
    m_BindListener.Create(X1Socket::kStream);
    m_BindListener.Bind(0);
    m_BindListener.Listen(5);
    m_BindListener.SetEventMask(px::FD_ACCEPT | px::FD_CLOSE);
    m_BindListener.EnableNotifications();

    // The address the destination reaches this gateway at: that of a probe
    // connection to it.
    CheckDialFirst();
    // The destination has to accept this connection on the named port; otherwise the exception
    // reaches OnRead and the bind is answered with a failure.
    X1Socket probe;
    probe.Create(X1Socket::kStream);
    m_BindPeer = socks::DottedAddress(ConnectDirect(probe, host, port));
    // Read before the probe is closed, while it still has a local address. The reply joins this
    // address with the listener's port.
    const std::uint32_t local = AddressOf(probe.GetLocalAddress());
    probe.Close();
    const std::uint16_t listenPort = m_BindListener.GetLocalPort();
    if (m_Version == socks::kVersion4)
        SendBytes(socks::V4Reply(socks::kGranted4, listenPort, local));
    else
        SendBytes(socks::V5Reply(socks::kSucceeded, local, listenPort));
    RestoreClientNotifications();
    m_RequestHandled = 1;
}

void CSOCKSSession::StartUDPAssociate()
{
    const std::uint16_t port = static_cast<std::uint16_t>(GetServerPort());
    char text[600];
    std::snprintf(text, sizeof text, "SOCKS5 UDP Associate %s:%u", m_DisplayHost.c_str(), static_cast<unsigned>(port));
    Announce(text);
    // The 10 extra bytes sit in front: datagrams are received at offset 10, so SendToClient can
    // write its header before the data without moving it.
    m_Datagram.assign(kDatagramBufferSize + 10, 0);
    m_UDPClientSocket.Create(X1Socket::kDatagram);
    m_UDPClientSocket.Bind(0);
    m_UDPClientSocket.SetEventMask(px::FD_READ);
    m_UDPClientSocket.EnableNotifications();
    // This socket is optional. If the port cannot be bound the association goes on, since replies
    // to the client's datagrams come back to m_UDPClientSocket, which sent them. Port 0 asks for
    // no outside port and is not logged.
    if (port >= kLowestUDPPort) {
        try {
            m_UDPOutsideSocket.Create(X1Socket::kDatagram);
            m_UDPOutsideSocket.Bind(port);
            m_UDPOutsideSocket.SetEventMask(px::FD_READ);
            m_UDPOutsideSocket.EnableNotifications();
        } catch (const X1SocketException&) {
            CloseQuietly(m_UDPOutsideSocket);
        }
    } else if (port != 0) {
        WriteSessionLog(ServiceLogKind::Error, "UDP port %u below %u not bound for the SOCKS5 association",
                        static_cast<unsigned>(port), static_cast<unsigned>(kLowestUDPPort));
    }
    // The client is told to send its datagrams to the address it already reached over TCP, at the
    // port the system chose.
    SendBytes(socks::V5Reply(socks::kSucceeded, AddressOf(m_ClientSocket.GetLocalAddress()),
                             m_UDPClientSocket.GetLocalPort()));
    // The control connection carries nothing more; its close ends the session.
    m_ClientSocket.SetEventMask(px::FD_CLOSE);
    m_ClientSocket.EnableNotifications();
    m_RequestHandled = 1;
}

// ---- UDP relay --------------------------------------------------------------------------------

void CSOCKSSession::RelayDatagramsFromClient()
{
    const std::string clientAddress = GetClientAddress();
    // The limit keeps a busy UDP socket from holding up the session's other sockets.
    for (int i = 0; i < kDatagramsPerRead && GetEndCount() == 0; ++i) {
        std::string from;
        std::uint16_t fromPort = 0;
        int n = m_UDPClientSocket.ReceiveFrom(m_Datagram.data() + 10, kDatagramBufferSize, from, fromPort);
        if (n <= 0)
            return;
        m_LastBlockLength = n;
        // One socket takes both the client's datagrams and the answers from outside, so the sender
        // decides the direction. The first datagram from the client's address fixes its port:
        // after one from port 4000, one from the same address and port 5000 is treated as coming
        // from outside.
        const bool fromClient = from == clientAddress && (!m_ClientUDPKnown || fromPort == m_ClientUDPPort);
        if (!fromClient) {
            SendToClient(from, fromPort, n);
            continue;
        }
        m_ClientUDPKnown = true;
        m_ClientUDPPort = fromPort;
        // In an association the session's server fields hold the client's own UDP address and port
        // from here on, and SendToClient sends there.
        SetServer(from, fromPort);
        const std::uint8_t* data = m_Datagram.data() + 10;
        socks::UDPHeader header;
        const bool parsed = socks::ParseUDPHeader(data, static_cast<std::size_t>(n), header);
        // Fragment and address type lie within the first 4 bytes, so a shorter datagram is not
        // judged by them and is merely dropped below. A fragment number other than 0 or an
        // unsupported type ends the session, even if the parse failed.
        if (n >= 4 && (header.fragment != 0 || (header.addressType != socks::kAddressIPv4 &&
                                                header.addressType != socks::kAddressDomain))) {
            WriteSessionLog(ServiceLogKind::Error, "Fragmented or invalid SOCKS5 datagram (%u, %u) - terminating",
                            static_cast<unsigned>(header.fragment), static_cast<unsigned>(header.addressType));
            EndSession(kExitRefused);
            return;
        }
        if (!parsed) {
            WriteSessionLog(ServiceLogKind::Debug, "Malformed SOCKS5 datagram of %d bytes dropped\n", n);
            continue;
        }
        // Sent to the address the rules checked: the name is looked up once.
        // A refused destination drops the datagram; a name that does not
        // resolve fails the relay as a send to it always has.
        std::uint32_t destination = 0;
        std::string refusal;
        try {
            // The name is checked before the lookup, so a refused name causes no DNS query.
            ConnectOutRules::CheckHostName(header.host);
        } catch (const X1SocketException& e) {
            refusal = e.GetText();
        }
        if (refusal.empty()) {
            destination = X1Socket::ResolveHost(header.host);
            try {
                ConnectOutRules::CheckAddress(clientAddress, destination);
            } catch (const X1SocketException& e) {
                refusal = e.GetText();
            }
        }
        if (!refusal.empty()) {
            WriteSessionLog(ServiceLogKind::Error, "SOCKS5 datagram to %s dropped: %s", header.host.c_str(),
                            refusal.c_str());
            continue;
        }
        // The SOCKS header is stripped. With an IPv4 address it takes 4 + 4 + 2 = 10 bytes, so a
        // 40-byte datagram goes on as 30; with the name a.com it takes 4 + 1 + 5 + 2 = 12.
        m_UDPClientSocket.SendTo(data + header.dataOffset, n - static_cast<int>(header.dataOffset), header.port,
                                 socks::DottedAddress(destination).c_str());
    }
}

void CSOCKSSession::RelayDatagramsFromOutside()
{
    for (int i = 0; i < kDatagramsPerRead && GetEndCount() == 0; ++i) {
        std::string from;
        std::uint16_t fromPort = 0;
        // Received behind the 10 free bytes, where SendToClient expects the data.
        int n = m_UDPOutsideSocket.ReceiveFrom(m_Datagram.data() + 10, kDatagramBufferSize, from, fromPort);
        if (n <= 0)
            return;
        m_LastBlockLength = n;
        SendToClient(from, fromPort, n);
    }
}

void CSOCKSSession::SendToClient(const std::string& fromAddress, std::uint16_t fromPort, int length)
{
    // Only to a client whose address is known, and only what fits a datagram.
    if (!m_ClientUDPKnown || static_cast<std::size_t>(length) + 10 > kMaxUDPPayload)
        return;
    // The caller has left length bytes of data at offset 10. The header fills the space before
    // them and both go out in one send, 100 bytes of data as a datagram of 110.
    socks::WriteUDPHeader(AddressOf(fromAddress), fromPort, m_Datagram.data());
    const std::string host = GetServerHost();
    m_UDPClientSocket.SendTo(m_Datagram.data(), length + 10, static_cast<std::uint16_t>(GetServerPort()),
                             host.c_str());
}

// ---- the HTTP handover ------------------------------------------------------------------------

bool CSOCKSSession::HostHeaderNames(const std::string& head, const std::string& host, std::uint32_t port)
{
    // If the blank line has not arrived yet, end is npos and all of the text is searched.
    std::size_t end = head.find("\r\n\r\n");
    const std::string lower = Lower(head.substr(0, end));
    // The leading newline ties the match to the start of a line, so a header such as X-Host is not
    // taken for it. The 6 added below is the length of this pattern.
    std::size_t at = lower.find("\nhost:");
    if (at == std::string::npos)
        return false;
    std::size_t start = at + 6;
    std::size_t stop = lower.find_first_of("\r\n", start);
    std::string value = lower.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.erase(value.begin());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    const std::string name = Lower(host);
    return value == name || value == name + ":" + std::to_string(port);
}

bool CSOCKSSession::TryHandover()
{
    const std::uint32_t port = GetServerPort();
    if (m_ReferHTTP == 0 || (port != 80 && port != 8080)) {
        m_HandoverChecked = 1;
        return false;
    }
    char peeked[kHandoverPeekBytes];
    // Peeking leaves the bytes in the socket, so when this is no HTTP request the plain relay
    // still finds all of them.
    int n = m_ClientSocket.Peek(peeked, kHandoverPeekBytes);
    if (n <= 0)
        return false; // nothing there yet: the next data decides
    // The first data settles the question for the rest of the session. Five bytes or fewer count
    // as no HTTP request.
    m_HandoverChecked = 1;
    if (n <= 5 || !(StartsNoCase(peeked, "GET ") || StartsNoCase(peeked, "HEAD") || StartsNoCase(peeked, "POST")))
        return false;

    SetDescription("handover");
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          "handover");
    // What is waiting goes to the WWW session with the connection.
    std::string first(CWWWSession::kTransferBufferSize, '\0');
    // This time the bytes are taken out of the socket, so they must travel with the new session;
    // HandOverRequestBytes passes them on below.
    int got = m_ClientSocket.Receive(first.data(), static_cast<int>(first.size()));
    first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Events for a handle that is about to change owner must no longer reach this session.
    m_ClientSocket.DisableNotifications();

    // Created without a socket. The client's handle is moved only after the policy lookup, so a
    // failed lookup can delete the new session while the connection still belongs to this one.
    auto* www = new CWWWSession(px::INVALID_SOCKET);
    // After a SOCKS connect the client believes it talks to the web server itself, and its request
    // line may hold just a path. The host and port therefore come from the SOCKS request.
    www->m_NonProxyRequestAction = CWWWService::kNonProxyFixedHost;
    www->m_NonProxyRequestHost = m_DisplayHost;
    www->m_NonProxyRequestPort = port;
    WWWSessionSettings settings;
    // A request for a name other than the display host must not be cached
    // under the display host's key.
    settings.cacheNonProxyRequests = m_CacheReferred != 0 && HostHeaderNames(first, m_DisplayHost, port) ? 1 : 0;
    www->SetWWWSettings(settings);
    www->TakeConnectSettings(kConnectDirect, "", 0, "");
    www->SetSessionNumber(GetSessionNumber());
    www->SetIdleTimeout(IdleTimeoutOn(), IdleSeconds());
    www->HandOverRequestBytes(first);

    if (m_UseSpecifiedPolicy != 0) {
        // The service is used only inside the callback, while the finder keeps it alive.
        const bool found = CSOCKSService::FindService(m_HTTPPolicy, [&](CService& service) {
            www->TakeAccessRights(service);
            www->TakeLogTarget(service);
        });
        if (!found) {
            delete www;
            WriteSessionLog(ServiceLogKind::Error, "%s", "Could not lookup specified WWW Server for HTTP Handover");
            EndSession(kExitRefused);
            return true;
        }
    } else {
        www->SetAccessRights(GetAccessRights());
        www->SetLogTarget(GetLogOptions(), GetLogFile());
    }
    // From here the client connection belongs to the WWW session, and closing this session's
    // sockets no longer affects it.
    www->SetAcceptedHandle(m_ClientSocket.Detach());
    CloseQuietly(m_ServerSocket);
    // If the thread does not start, the new session is still owned here and is deleted. After a
    // successful start it is not touched again.
    if (!www->StartThread())
        delete www;
    // Ends just the SOCKS session. The result true makes OnRead return at once instead of relaying
    // from a socket it no longer holds.
    EndSession(kExitNormal);
    return true;
}
