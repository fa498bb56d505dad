#include "proxies/ftp/FTPSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "proxies/ProxyUserLine.h"
#include "proxies/ftp/FTPLineParsers.h"
#include "remote/PXDataObject.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

PX_IMPLEMENT_SERIAL(CFTPSession, CTwoEndTCPSession, 1)

namespace {

const char kGreeting[] = "220 Pontrix Engine FTP Gateway ready\r\n";
const char kAccessDenied[] = "500 Pontrix Engine Access Denied\r\n";
const char kBadUser[] = "500 Bad username format - format is user@host:port\r\n";
const char kOnlyPassive[] = "500 only PASV mode is supported for non-direct proxy connections\r\n";
const char kBadPort[] = "500 Bad Port command\r\n";
const char kLineTooLong[] = "500 Line too long\r\n";
const char kExtendedRefused[] = "500 EPSV/EPRT not supported through this gateway\r\n";
const char kLoginFirst[] = "530 Please login with USER first\r\n";
const char kGoodbye[] = "221 Goodbye\r\n";
const char kNoDataConnection[] = "425 Cannot open data connection\r\n";

// The first four characters, upper-cased (fewer when the line is shorter).
std::string CommandWord(const std::string& line)
{
    std::string word;
    for (std::size_t i = 0; i < line.size() && i < 4; ++i)
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(line[i]))));
    return word;
}

// The four bytes of a dotted address.
bool AddressBytes(const std::string& dotted, unsigned bytes[4])
{
    std::uint32_t address = 0;
    if (!px::ParseDottedAddress(dotted, address))
        return false;
    bytes[0] = (address >> 24) & 0xFF;
    bytes[1] = (address >> 16) & 0xFF;
    bytes[2] = (address >> 8) & 0xFF;
    bytes[3] = address & 0xFF;
    return true;
}

std::string Description(const std::string& user, const std::string& host, std::uint32_t port)
{
    std::string text = "FTP: " + user + " at " + host;
    if (port != CFTPSession::kFTPPort)
        text += ":" + std::to_string(port);
    return ClientTextForLog(text);
}

} // namespace

CFTPSession::CFTPSession() { Construct(); }

CFTPSession::CFTPSession(px::SOCKET acceptedHandle) : CTwoEndTCPSession(acceptedHandle) { Construct(); }

CFTPSession::~CFTPSession() = default; // the sockets close themselves

void CFTPSession::Construct()
{
    SetDescription("FTP:");
    SetServer("", kFTPPort);
}

std::string CFTPSession::GetUser() const
{
    std::lock_guard<std::mutex> g(m_UserLock);
    return m_User;
}

void CFTPSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    if (property == kUserDetail) {
        value.SetText(GetUser());
        return;
    }
    CTwoEndTCPSession::GetSessionValue(property, value);
}

// The accepted half of a data connection is the client's with PASV, the
// connected half with PORT.
std::uint32_t CFTPSession::ClientBytesSent() const
{
    const X1Socket& half = m_DataAcceptedIsClient ? m_AcceptedData : m_ConnectedData;
    return m_ClientSocket.GetBytesSent() + m_DataToClient + half.GetBytesSent();
}

std::uint32_t CFTPSession::ClientBytesReceived() const
{
    const X1Socket& half = m_DataAcceptedIsClient ? m_AcceptedData : m_ConnectedData;
    return m_ClientSocket.GetBytesReceived() + m_DataFromClient + half.GetBytesReceived();
}

std::uint32_t CFTPSession::ServerBytesSent() const
{
    const X1Socket& half = m_DataAcceptedIsClient ? m_ConnectedData : m_AcceptedData;
    return m_ServerSocket.GetBytesSent() + m_DataToServer + half.GetBytesSent();
}

std::uint32_t CFTPSession::ServerBytesReceived() const
{
    const X1Socket& half = m_DataAcceptedIsClient ? m_ConnectedData : m_AcceptedData;
    return m_ServerSocket.GetBytesReceived() + m_DataFromServer + half.GetBytesReceived();
}

void CFTPSession::Initialize()
{
    try {
        // Replies are small and each waits for the next command; held back
        // for the peer's acknowledgement they would wait for its delayed ACK.
        px::SetSocketOption(m_ClientSocket.GetHandle(), px::SocketOption::NoDelay, 1);
        m_ClientSocket.SendFormatted("%s", kGreeting);
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CFTPSession::Initialize()", e.GetText());
    }
}

void CFTPSession::SendAccessDenied()
{
    SendRefusal(kAccessDenied);
}

// ---- notifications ----------------------------------------------------------------

void CFTPSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    try {
        if (socket == px::INVALID_SOCKET)
            return;
        if (socket == m_ConnectedData.GetHandle() || socket == m_AcceptedData.GetHandle()) {
            RelayDataHalf(DataHalfIndex(socket));
        } else if (socket == m_ClientSocket.GetHandle())
            ReadClient();
        else if (socket == m_ServerSocket.GetHandle())
            ReadServer();
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CFTPSession::OnRead()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CFTPSession::OnRead()");
    }
}

void CFTPSession::OnAccept(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    if (socket == px::INVALID_SOCKET || socket != m_DataListener.GetHandle())
        return;
    px::SOCKET handle = px::INVALID_SOCKET;
    try {
        handle = m_DataListener.Accept();
    } catch (const X1SocketException& e) {
        // A notification left from a listener that has gone finds nobody waiting.
        if (e.GetCode() != px::WSAEWOULDBLOCK)
            WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CFTPSession::OnAccept() %s - ignoring",
                            e.GetText().c_str());
        return;
    }
    try {
        px::SocketAddress peer;
        std::string peerAddress =
            px::GetPeerName(handle, peer) == 0 ? px::FormatDottedAddress(peer.address) : std::string("?");
        if (peerAddress != m_ExpectedDataPeer) {
            // Only the peer of this transfer may use the listener; it goes on waiting for it.
            px::CloseSocket(handle);
            WriteSessionLog(ServiceLogKind::Error, "Refused data connection from %s - expected %s",
                            ClientTextForLog(peerAddress).c_str(), m_ExpectedDataPeer.c_str());
            return;
        }
        FinishDataConnection();
        m_DataAcceptedIsClient = m_Passive != 0;
        m_AcceptedData.Attach(handle);
        handle = px::INVALID_SOCKET;
        m_AcceptedData.SetEventMask(px::FD_READ | px::FD_CLOSE);
        m_AcceptedData.EnableNotifications();
        CloseDataListener();

        m_ConnectedData.Create(X1Socket::kStream);
        const std::uint32_t method = GetConnectMethod();
        if (m_Passive != 0 && method != kConnectDirect && method != kConnectUpstreamProxy)
            ConnectToServer(m_ConnectedData, m_DataHost, m_DataPort); // through SOCKS or the tunnel
        else
        {
            // Like every connect out: limited in time, and abandoned with the client.
            m_ConnectedData.SetConnectLimits(ConnectTimeoutMs(), m_ClientSocket.GetHandle());
            m_ConnectedData.Connect(m_DataHost, static_cast<std::uint16_t>(m_DataPort));
        }
        m_ConnectedData.SetEventMask(px::FD_READ | px::FD_CLOSE);
        m_ConnectedData.EnableNotifications();
        // Data that came before the other half was there.
        RelayDataHalf(0);
    } catch (const X1SocketException& e) {
        // The half that is there learns at once that the transfer failed.
        if (handle != px::INVALID_SOCKET)
            px::CloseSocket(handle);
        CloseQuietly(m_AcceptedData);
        CloseQuietly(m_ConnectedData);
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CFTPSession::OnAccept() %s - ignoring",
                        e.GetText().c_str());
    } catch (...) {
        if (handle != px::INVALID_SOCKET)
            px::CloseSocket(handle);
        CloseQuietly(m_AcceptedData);
        CloseQuietly(m_ConnectedData);
        WriteSessionLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CFTPSession::OnAccept() - ignoring");
    }
}

void CFTPSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    try {
        if (socket == px::INVALID_SOCKET)
            return;
        if (DataHalfIndex(socket) >= 0) {
            // What the half sent before its end still reaches the other.
            RelayDataHalf(DataHalfIndex(socket));
            return;
        }
        if (socket == m_ClientSocket.GetHandle()) {
            FinishDataConnection();
            CloseQuietly(m_ClientSocket);
            CloseServerSide();
            EndSession(kExitRefused);
            return;
        }
        if (socket == m_ServerSocket.GetHandle()) {
            // The server's last replies (and data) reach the client first;
            // while the client is slow to take them the end waits.
            m_ServerClosePending = false;
            std::uint32_t generation = m_ServerGeneration;
            while (!Ended() && generation == m_ServerGeneration && m_ServerSocket.GetHandle() != px::INVALID_SOCKET &&
                   !m_ClientSocket.HasBacklog() && m_ServerSocket.BytesAvailable() > 0)
                ReadServer();
            if (Ended() || generation != m_ServerGeneration)
                return;
            if (m_ClientSocket.HasBacklog() || !HandOnData()) {
                m_ServerClosePending = true;
                return;
            }
            FinishDataConnection();
            // A close left from the connection a later USER replaced is not this one's end.
            if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET && !HasEnded(m_ServerSocket))
                return;
            CloseQuietly(m_ClientSocket);
            CloseServerSide();
            EndSession(kExitNormal);
        }
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CFTPSession::OnClose() - terminating");
        CloseQuietly(m_ClientSocket);
        CloseServerSide();
        EndSession(kExitRefused);
    }
}

// ---- client commands ----------------------------------------------------------------

void CFTPSession::ReadClient()
{
    // Commands wait in the socket while the server's greeting is outstanding.
    if (AwaitingGreeting())
        return;
    if (ControlBacklogged()) {
        m_ClientHeld = true; // read again once the backlogs have gone out
        return;
    }
    char buffer[kClientReadSize];
    int n = m_ClientSocket.Receive(buffer, kClientReadSize);
    if (n <= 0)
        return;
    m_ClientLine.append(buffer, static_cast<std::size_t>(n));
    HandleClientLines();
}

void CFTPSession::HandleClientLines()
{
    while (!Ended() && !AwaitingGreeting()) {
        std::size_t feed = m_ClientLine.find('\n');
        if (feed == std::string::npos) {
            if (m_ClientLine.size() >= kMaxLineLength) {
                m_ClientLine.clear();
                if (!m_DiscardingClientLine)
                    SendControlFormatted(m_ClientSocket, "%s", kLineTooLong);
                m_DiscardingClientLine = true;
            }
            return;
        }
        std::string line = m_ClientLine.substr(0, feed + 1);
        m_ClientLine.erase(0, feed + 1);
        if (m_DiscardingClientLine) {
            m_DiscardingClientLine = false; // the end of the over-long line
            continue;
        }
        if (line.size() > kMaxLineLength) {
            SendControlFormatted(m_ClientSocket, "%s", kLineTooLong);
            continue;
        }
        HandleClientLine(line);
    }
}

void CFTPSession::HandleClientLine(const std::string& line)
{
    const std::string word = CommandWord(line);
    if (word == "USER") {
        ProcessUser(line);
        return;
    }
    if (m_ServerSocket.GetHandle() == px::INVALID_SOCKET) {
        // Nobody to pass it to yet.
        if (word == "QUIT") {
            SendControlFormatted(m_ClientSocket, "%s", kGoodbye);
            CloseQuietly(m_ClientSocket);
            EndSession(kExitNormal);
            return;
        }
        SendControlFormatted(m_ClientSocket, "%s", kLoginFirst);
        return;
    }
    if (word == "PORT") {
        ProcessPort(line);
        return;
    }
    if (word == "EPSV" || word == "EPRT") {
        // Their replies name the server's own port; clients fall back to PASV and PORT.
        SendControlFormatted(m_ClientSocket, "%s", kExtendedRefused);
        return;
    }
    if (word == "PASV")
        m_Passive = 1;
    SendControl(m_ServerSocket, line);
}

void CFTPSession::ProcessUser(const std::string& line)
{
    const std::string trimmed(TrimLineEnd(line));
    ProxyUserTarget target = ParseProxyUserLine(trimmed, '@', kFTPPort);
    if (target.form == ProxyUserTarget::NoServer) {
        m_ProtocolFlag = 1; // a non-proxy request
        if (m_NonProxyRequestAction == 1) {
            target.host = m_NonProxyRequestHost;
            target.port = m_NonProxyRequestPort;
            target.form = ProxyUserTarget::Server;
        } else {
            target.form = ProxyUserTarget::Unusable; // action 0, or one this proxy does not know
        }
    }
    if (target.form != ProxyUserTarget::Server) {
        SendControlFormatted(m_ClientSocket, "%s", kBadUser);
        WriteSessionLog(ServiceLogKind::Error, "Bad Username format - user sent %s", ClientTextForLog(trimmed).c_str());
        return;
    }

    {
        std::lock_guard<std::mutex> g(m_UserLock);
        m_User = target.user;
    }
    SetServer(target.host, target.port);
    const std::string description = Description(target.user, target.host, target.port);
    SetDescription(description);
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          description);
    WriteUserLog(AuditLogKind::Requested, "%s", "");
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");

    // Refused: the check has answered, logged and ended the session.
    if (!CheckAccess(false))
        return;
    ConnectServer(target.host, target.port);
}

void CFTPSession::ConnectServer(const std::string& host, std::uint32_t port)
{
    // A new USER starts over with a new server.
    FinishDataConnection();
    CloseDataListener();
    CloseServerSide();
    try {
        CheckDialFirst();
        m_ServerSocket.Create(X1Socket::kStream);
        ++m_ServerGeneration;
        ConnectToServer(m_ServerSocket, host, port);
        px::SetSocketOption(m_ServerSocket.GetHandle(), px::SocketOption::NoDelay, 1);
    } catch (const X1SocketException& e) {
        // The client learns why before the session ends.
        try {
            SendControlFormatted(m_ClientSocket, "421 %s\r\n", e.GetText().c_str());
        } catch (const X1SocketException&) {
        }
        throw;
    }
    m_GreetingDone = false;
    m_ReplyContinuation.clear();
    m_ServerLine.clear();
    m_ServerSocket.SetEventMask(px::FD_READ | px::FD_CLOSE);
    m_ServerSocket.EnableNotifications();
}

void CFTPSession::ProcessPort(const std::string& line)
{
    const std::uint32_t method = GetConnectMethod();
    if (method != kConnectDirect && method != kConnectUpstreamProxy) {
        SendControlFormatted(m_ClientSocket, "%s", kOnlyPassive);
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "User sent PORT command, but we are configured for connection out through a proxy - pnly "
                        "PASV is supported for this");
        return;
    }
    m_Passive = 0;
    FTPHostPort hostPort;
    // The data connection goes only to the client itself.
    if (!ParseFTPPortCommand(line, hostPort) || hostPort.Address() != GetClientAddress()) {
        SendControlFormatted(m_ClientSocket, "%s", kBadPort);
        WriteSessionLog(ServiceLogKind::Error, "Bad Port command - user sent %s",
                        ClientTextForLog(TrimLineEnd(line)).c_str());
        return;
    }
    m_DataHost = hostPort.Address();
    m_DataPort = hostPort.Port();
    OpenDataListener(m_ServerSocket.GetPeerAddress());

    unsigned local[4] = {};
    AddressBytes(m_ServerSocket.GetLocalAddress(), local);
    const unsigned listenPort = m_DataListener.GetLocalPort();
    SendControlFormatted(m_ServerSocket, "PORT %u,%u,%u,%u,%u,%u\r\n", local[0], local[1], local[2], local[3],
                                 listenPort >> 8, listenPort & 0xFF);
}

// ---- server replies ------------------------------------------------------------------

bool CFTPSession::AwaitingGreeting() const
{
    return m_ServerSocket.GetHandle() != px::INVALID_SOCKET && !m_GreetingDone;
}

void CFTPSession::ReadServer()
{
    if (m_ClientSocket.HasBacklog()) {
        m_ServerHeld = true; // read again once the client has taken its backlog
        return;
    }
    char buffer[kServerReadSize];
    int n = m_ServerSocket.Receive(buffer, kServerReadSize);
    if (n <= 0)
        return;
    m_ServerLine.append(buffer, static_cast<std::size_t>(n));
    HandleServerLines();
}

void CFTPSession::HandleServerLines()
{
    const std::uint32_t generation = m_ServerGeneration;
    while (!Ended() && generation == m_ServerGeneration) {
        std::size_t feed = m_ServerLine.find('\n');
        if (feed == std::string::npos) {
            if (m_ServerLine.size() >= kMaxLineLength)
                EndOnLongServerLine();
            return;
        }
        if (feed + 1 > kMaxLineLength) {
            EndOnLongServerLine();
            return;
        }
        std::string line = m_ServerLine.substr(0, feed + 1);
        m_ServerLine.erase(0, feed + 1);
        HandleServerLine(line);
    }
}

void CFTPSession::HandleServerLine(const std::string& line)
{
    // The lines of a multi-line reply, up to the one that starts with its
    // code and a blank, belong to the reply that the first line began.
    std::string code;
    bool last = true;
    if (!m_ReplyContinuation.empty()) {
        code = m_ReplyContinuation;
        if (line.compare(0, 3, code) == 0 && (line.size() == 3 || line[3] != '-'))
            m_ReplyContinuation.clear();
        else
            last = false;
    } else {
        code = line.substr(0, 3);
        if (line.size() > 3 && line[3] == '-') {
            m_ReplyContinuation = code;
            last = false;
        }
    }

    if (!m_GreetingDone) {
        // The server's greeting (and any 1xx before it) is the gateway's to answer.
        if (code == "220" || (!code.empty() && code[0] == '1')) {
            if (code == "220" && last) {
                SendLoginLine();
                m_GreetingDone = true;
                HandleClientLines();
                if (!Ended() && m_ClientSocket.GetHandle() != px::INVALID_SOCKET &&
                    m_ClientSocket.BytesAvailable() > 0)
                    ReadClient();
            }
            return;
        }
        SendControl(m_ClientSocket, line); // a refusal: the client sees it
        return;
    }
    if (code == "227" && last && line.compare(0, 4, "227-") != 0) {
        ProcessPassiveReply(line);
        return;
    }
    SendControl(m_ClientSocket, line);
}

void CFTPSession::SendLoginLine()
{
    const std::string user = GetUser();
    if (GetConnectMethod() == kConnectUpstreamProxy) {
        const std::string host = GetServerHost();
        const std::uint32_t port = GetServerPort();
        if (port == kFTPPort)
            SendControlFormatted(m_ServerSocket, "USER %s@%s\r\n", user.c_str(), host.c_str());
        else
            SendControlFormatted(m_ServerSocket, "USER %s@%s:%u\r\n", user.c_str(), host.c_str(), port);
    } else {
        SendControlFormatted(m_ServerSocket, "USER %s\r\n", user.c_str());
    }
}

void CFTPSession::ProcessPassiveReply(const std::string& line)
{
    FTPHostPort hostPort;
    if (!ParseFTPPassiveReply(line, hostPort)) {
        SendControlFormatted(m_ClientSocket, "%s", kNoDataConnection);
        return;
    }
    // The data connection goes to the server of the control connection,
    // whatever address the reply names: never to a third host.
    const std::uint32_t method = GetConnectMethod();
    if (method == kConnectDirect || method == kConnectUpstreamProxy)
        m_DataHost = m_ServerSocket.GetPeerAddress();
    else
        m_DataHost = GetServerHost(); // reached through SOCKS or the tunnel
    m_DataPort = hostPort.Port();
    OpenDataListener(GetClientAddress());

    unsigned local[4] = {};
    AddressBytes(GetLocalAddress(), local);
    const unsigned listenPort = m_DataListener.GetLocalPort();
    SendControlFormatted(m_ClientSocket, "227 Entering passive mode (%u,%u,%u,%u,%u,%u)\r\n", local[0], local[1], local[2],
                                 local[3], listenPort >> 8, listenPort & 0xFF);
}

// ---- data connections ----------------------------------------------------------------

void CFTPSession::OpenDataListener(const std::string& expectedPeer)
{
    CloseDataListener();
    m_ExpectedDataPeer = expectedPeer;
    m_DataListener.Create(X1Socket::kStream);
    m_DataListener.SetEventMask(px::FD_ACCEPT);
    m_DataListener.EnableNotifications();
    m_DataListener.Bind(0, nullptr);
    m_DataListener.Listen(kListenBacklog);
    m_DataTimer = px::SetTimer(0, 0, kDataTimeoutMs);
}

void CFTPSession::CloseDataListener()
{
    if (m_DataTimer != 0) {
        px::KillTimer(0, m_DataTimer);
        m_DataTimer = 0;
    }
    CloseQuietly(m_DataListener);
}

bool CFTPSession::OnThreadMessage(const px::Message& msg)
{
    if (msg.message == px::WM_TIMER && m_DataTimer != 0 && msg.wParam == m_DataTimer) {
        // Nobody came for the transfer: the port closes.
        CloseDataListener();
        return true;
    }
    return CTwoEndTCPSession::OnThreadMessage(msg);
}

int CFTPSession::DataHalfIndex(px::SOCKET socket) const
{
    if (socket == px::INVALID_SOCKET)
        return -1;
    if (socket == m_AcceptedData.GetHandle())
        return 0;
    if (socket == m_ConnectedData.GetHandle())
        return 1;
    return -1;
}

bool CFTPSession::DataBacklogged() const
{
    return (m_AcceptedData.GetHandle() != px::INVALID_SOCKET && m_AcceptedData.HasBacklog()) ||
           (m_ConnectedData.GetHandle() != px::INVALID_SOCKET && m_ConnectedData.HasBacklog());
}

bool CFTPSession::PassData(int source, std::size_t& moved)
{
    moved = 0;
    X1Socket& from = DataHalf(source);
    X1Socket& to = DataHalf(1 - source);
    if (from.GetHandle() == px::INVALID_SOCKET || to.GetHandle() == px::INVALID_SOCKET)
        return true;
    if (to.HasBacklog() && !to.FlushBacklog()) {
        m_DataHeld[source] = true;
        return false;
    }
    if (to.CanSpliceFrom(from)) {
        // The data pass through unchanged: kernel to kernel.
        bool backlogged = false;
        moved = to.SpliceFrom(from, kRelayBytesPerPass, backlogged);
        if (moved > 0)
            ResetIdleTimer();
        if (backlogged) {
            m_DataHeld[source] = true;
            return false;
        }
        from.RearmRead();
        return true;
    }
    std::vector<char> buffer(kRelayPassBufferSize);
    for (;;) {
        int n = from.ReceiveWaiting(buffer.data(), kRelayPassBufferSize);
        if (n <= 0)
            break;
        ResetIdleTimer();
        moved += static_cast<std::size_t>(n);
        m_LastBlockLength = n;
        if (!to.SendWithoutWaiting(buffer.data(), n)) {
            m_DataHeld[source] = true;
            return false;
        }
        if (n < kRelayPassBufferSize || moved >= kRelayBytesPerPass)
            break;
    }
    from.RearmRead();
    return true;
}

void CFTPSession::RelayDataHalf(int source)
{
    if (source < 0)
        return;
    m_DataHeld[source] = false;
    // A data connection that fails ends that transfer, not the session.
    try {
        std::size_t moved = 0;
        if (!PassData(source, moved))
            return; // the rest when the other half has taken its backlog
        if (DataHalf(source).HasReachedEnd())
            DrainEndedDataHalf();
    } catch (const X1SocketException&) {
        FinishDataConnection();
    }
}

void CFTPSession::DrainEndedDataHalf()
{
    // The end has been read and everything before it handed on, and the
    // other half has taken all of it: the transfer is complete.
    FinishDataConnection();
    if (m_ServerClosePending)
        ResumeHeldControl();
}

void CFTPSession::FinishDataConnection()
{
    if (m_AcceptedData.GetHandle() == px::INVALID_SOCKET && m_ConnectedData.GetHandle() == px::INVALID_SOCKET)
        return;
    // What either side sent before the end still goes on, as far as the
    // other takes it now: nothing here waits for a peer.
    HandOnData();
    m_DataHeld[0] = m_DataHeld[1] = false;
    CloseQuietly(m_AcceptedData);
    CloseQuietly(m_ConnectedData);

    X1Socket& clientHalf = m_DataAcceptedIsClient ? m_AcceptedData : m_ConnectedData;
    X1Socket& serverHalf = m_DataAcceptedIsClient ? m_ConnectedData : m_AcceptedData;
    m_DataToClient += clientHalf.GetBytesSent();
    m_DataFromClient += clientHalf.GetBytesReceived();
    m_DataToServer += serverHalf.GetBytesSent();
    m_DataFromServer += serverHalf.GetBytesReceived();
    clientHalf.ResetByteCounters();
    serverHalf.ResetByteCounters();
}

bool CFTPSession::HandOnData()
{
    try {
        for (int source : {0, 1}) {
            std::size_t moved = 0;
            bool taken = true;
            while ((taken = PassData(source, moved)) && moved > 0) {
            }
            if (!taken)
                return false;
        }
    } catch (const X1SocketException&) {
        // a side that failed has nothing more to give
    }
    return true;
}

void CFTPSession::OnWrite(px::SOCKET socket, px::LPARAM)
{
    if (socket == px::INVALID_SOCKET || Ended())
        return;
    try {
        const int half = DataHalfIndex(socket);
        if (half >= 0) {
            // The other half feeds this one: it goes on where it stopped.
            const int source = 1 - half;
            try {
                if (!DataHalf(half).FlushBacklog())
                    return;
            } catch (const X1SocketException&) {
                FinishDataConnection();
                ResumeHeldControl();
                return;
            }
            if (m_DataHeld[source])
                RelayDataHalf(source);
            if (m_ServerClosePending && !DataBacklogged())
                ResumeHeldControl();
            return;
        }
        if (socket == m_ClientSocket.GetHandle() || socket == m_ServerSocket.GetHandle()) {
            X1Socket& to = socket == m_ClientSocket.GetHandle() ? m_ClientSocket : m_ServerSocket;
            try {
                if (!to.FlushBacklog())
                    return;
            } catch (const X1SocketException&) {
                return; // its close notification follows
            }
            ResumeHeldControl();
        }
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CFTPSession::OnWrite()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CFTPSession::OnWrite()");
    }
}

void CFTPSession::ResumeHeldControl()
{
    if (Ended())
        return;
    if (m_ServerHeld && !m_ClientSocket.HasBacklog()) {
        m_ServerHeld = false;
        if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
            OnRead(m_ServerSocket.GetHandle(), 0);
    }
    if (Ended())
        return;
    if (m_ClientHeld && !ControlBacklogged()) {
        m_ClientHeld = false;
        if (m_ClientSocket.GetHandle() != px::INVALID_SOCKET)
            OnRead(m_ClientSocket.GetHandle(), 0);
    }
    if (Ended())
        return;
    if (m_ServerClosePending && !m_ClientSocket.HasBacklog() && !DataBacklogged() &&
        m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
        OnClose(m_ServerSocket.GetHandle(), 0);
}

void CFTPSession::SendControl(X1Socket& to, const std::string& text)
{
    if (text.empty() || to.GetHandle() == px::INVALID_SOCKET)
        return;
    to.SendWithoutWaiting(text.data(), static_cast<int>(text.size()));
}

void CFTPSession::SendControlFormatted(X1Socket& to, const char* format, ...)
{
    char text[X1Socket::kFormatBufferSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0)
        return;
    SendControl(to, std::string(text, static_cast<std::size_t>(std::min(n, X1Socket::kFormatBufferSize - 1))));
}

bool CFTPSession::HasEnded(X1Socket& socket)
{
    char byte;
    int n = px::Recv(socket.GetHandle(), &byte, 1, px::SocketPeek | px::SocketDontWait);
    return n == 0 || (n < 0 && px::WSAGetLastError() != px::WSAEWOULDBLOCK);
}

void CFTPSession::CloseServerSide()
{
    CloseQuietly(m_ServerSocket);
    m_ServerHeld = false;
    m_ServerClosePending = false;
    m_GreetingDone = false;
    m_ReplyContinuation.clear();
    m_ServerLine.clear();
}

void CFTPSession::CloseQuietly(X1Socket& socket)
{
    try {
        if (socket.GetHandle() != px::INVALID_SOCKET)
            socket.Close();
    } catch (const X1SocketException&) {
    }
}

void CFTPSession::EndOnLongServerLine()
{
    WriteSessionLog(ServiceLogKind::Error, "Server sent a reply line longer than %u bytes - terminating",
                    static_cast<unsigned>(kMaxLineLength));
    try {
        SendControlFormatted(m_ClientSocket, "%s", "421 Server reply line too long\r\n");
    } catch (const X1SocketException&) {
    }
    FinishDataConnection();
    CloseQuietly(m_ClientSocket);
    CloseServerSide();
    EndSession(kExitRefused);
}
