#include "net/TwoEndTCPSession.h"

#include "config/RegistryAccess.h"
#include "net/ConnectOutRules.h"
#include "remote/PXDataObject.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

PX_IMPLEMENT_SERIAL(CTwoEndTCPSession, CTCPSession, 1)

namespace {

// A failure text: the registry's override (when present and not empty) or
// the built-in one, with the host put in for the first "%s" and the port
// for the first "%u" (or "%d"); "%%" is a percent sign. The text comes from
// the registry, so it is never used as a format of its own.
std::string FailureText(const char* key, const char* valueName, const char* defaultText, const std::string& host,
                        std::uint32_t port)
{
    std::string pattern = ReadText(key, valueName, "");
    if (pattern.empty())
        pattern = defaultText;
    std::string out;
    bool hostDone = false;
    bool portDone = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            char c = pattern[i + 1];
            if (c == 's' && !hostDone) {
                out += host;
                hostDone = true;
                ++i;
                continue;
            }
            if ((c == 'u' || c == 'd') && !portDone) {
                out += std::to_string(port);
                portDone = true;
                ++i;
                continue;
            }
            if (c == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

bool StartsWithIgnoringCase(const std::string& text, const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::uint16_t CheckedPort(std::uint32_t port)
{
    if (port > 0xFFFF) {
        px::WSASetLastError(px::WSAEINVAL);
        throw X1SocketException(px::WSAEINVAL);
    }
    return static_cast<std::uint16_t>(port);
}

} // namespace

CTwoEndTCPSession::CTwoEndTCPSession() { m_HasServerSide = 1; }

CTwoEndTCPSession::CTwoEndTCPSession(px::SOCKET acceptedHandle) : CTCPSession(acceptedHandle) { m_HasServerSide = 1; }

CTwoEndTCPSession::~CTwoEndTCPSession() = default; // the server socket closes itself

void CTwoEndTCPSession::TakeConnectSettings(std::uint32_t connectMethod, const std::string& proxyServer,
                                            std::uint32_t proxyPort, const std::string& socksUserId)
{
    m_ConnectMethod = connectMethod;
    m_ProxyServer = proxyServer;
    m_ProxyPort = proxyPort;
    m_SOCKSUserId = socksUserId;
}

void CTwoEndTCPSession::SetServer(const std::string& host, std::uint32_t port)
{
    std::lock_guard<std::mutex> g(m_ServerLock);
    m_ServerHost = host;
    m_ServerPort = port;
}

std::string CTwoEndTCPSession::GetServerHost() const
{
    std::lock_guard<std::mutex> g(m_ServerLock);
    return m_ServerHost;
}

std::uint32_t CTwoEndTCPSession::GetServerPort() const
{
    std::lock_guard<std::mutex> g(m_ServerLock);
    return m_ServerPort;
}

bool CTwoEndTCPSession::UsesLocalAddress(const std::string& address)
{
    if (CTCPSession::UsesLocalAddress(address))
        return true;
    try {
        if (!m_ServerSocket.IsConnected())
            return false;
        std::lock_guard<std::mutex> g(m_ServerLock);
        if (m_ServerLocalAddress.empty())
            m_ServerLocalAddress = m_ServerSocket.GetLocalAddress();
        return m_ServerLocalAddress == address;
    } catch (...) {
        return false;
    }
}

std::uint32_t CTwoEndTCPSession::ServerBytesSent() const { return m_ServerSocket.GetBytesSent(); }
std::uint32_t CTwoEndTCPSession::ServerBytesReceived() const { return m_ServerSocket.GetBytesReceived(); }
std::uint32_t CTwoEndTCPSession::ServerBytesTotal() const { return ServerBytesSent() + ServerBytesReceived(); }
std::uint32_t CTwoEndTCPSession::AllBytesTotal() const { return ClientBytesTotal() + ServerBytesTotal(); }

void CTwoEndTCPSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    if (property == 2) {
        value.SetText(GetServerHost());
        return;
    }
    if (property == 3) {
        value.SetUnsigned(GetServerPort());
        return;
    }
    CTCPSession::GetSessionValue(property, value);
}

void CTwoEndTCPSession::OnAccept(px::SOCKET, px::LPARAM) {}
void CTwoEndTCPSession::OnRead(px::SOCKET, px::LPARAM) {}
void CTwoEndTCPSession::OnWrite(px::SOCKET, px::LPARAM) {}
void CTwoEndTCPSession::OnClose(px::SOCKET, px::LPARAM) {}

// ---- connecting out ----------------------------------------------------------------

void CTwoEndTCPSession::ConnectToServer(X1Socket& server, const std::string& host, std::uint32_t port)
{
    ConnectOutRules::Check(*this, host);
    switch (m_ConnectMethod) {
    case kConnectDirect:
        server.Connect(host, CheckedPort(port));
        return;
    case kConnectUpstreamProxy:
        // The destination travels inside the protocol the session speaks next.
        server.Connect(m_ProxyServer, CheckedPort(m_ProxyPort));
        return;
    case kConnectSOCKS4:
        ConnectSOCKS4(server, host, CheckedPort(port));
        return;
    case kConnectHTTPTunnel:
        ConnectHTTPTunnel(server, host, CheckedPort(port));
        return;
    default:
        // Connecting nowhere would leave the protocol talking to a socket
        // that goes nowhere; say why instead.
        throw X1SocketException(0, "Connect method " + std::to_string(m_ConnectMethod) +
                                       " is not supported - no connection to " + host + ":" +
                                       std::to_string(port));
    }
}

void CTwoEndTCPSession::ConnectSOCKS4(X1Socket& server, const std::string& host, std::uint16_t port)
{
    server.Connect(m_ProxyServer, CheckedPort(m_ProxyPort));
    std::uint32_t address = X1Socket::ResolveHost(host);

    std::size_t userLength = std::min(m_SOCKSUserId.size(), kMaxSOCKSUserId);
    std::vector<std::uint8_t> request;
    request.reserve(9 + userLength);
    request.push_back(4); // version
    request.push_back(1); // CONNECT
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    request.push_back(static_cast<std::uint8_t>(address >> 24));
    request.push_back(static_cast<std::uint8_t>(address >> 16));
    request.push_back(static_cast<std::uint8_t>(address >> 8));
    request.push_back(static_cast<std::uint8_t>(address));
    request.insert(request.end(), m_SOCKSUserId.begin(), m_SOCKSUserId.begin() + static_cast<std::ptrdiff_t>(userLength));
    request.push_back(0);
    server.Send(request.data(), static_cast<int>(request.size()));

    std::uint8_t reply[8] = {};
    int got = server.RecvFixedAmount(reply, 8, kReplyTimeoutMs);
    if (got < 8)
        throw X1SocketException(0, FailureText("ErrorStrings\\SOCKS", "NoResponse",
                                               "SOCKS4 connect to %s:%u failed - no response from SOCKS server",
                                               host, port));
    // 90 is the only grant; 91 refuses, and 92 and 93 refuse for want of
    // the client's identification. A refusal must not pass for a tunnel.
    if (reply[1] != 90)
        throw X1SocketException(0, FailureText("ErrorStrings\\SOCKS", "AccessDenied",
                                               "SOCKS4 connect to %s:%u failed - denied by SOCKS server", host,
                                               port));
}

void CTwoEndTCPSession::ConnectHTTPTunnel(X1Socket& server, const std::string& host, std::uint16_t port)
{
    server.Connect(m_ProxyServer, CheckedPort(m_ProxyPort));
    server.SendFormatted("CONNECT %s:%u HTTP/1.0\r\n\r\n", host.c_str(), static_cast<unsigned>(port));

    auto bad = [&]() {
        return X1SocketException(0, FailureText("ErrorStrings\\SSL", "BadResponse",
                                                "SSLTunnelling connect to %s:%u failed - bad response from HTTP server",
                                                host, port));
    };

    std::string line;
    server.RecvLine(line, kReplyTimeoutMs);
    // Proxies answer CONNECT with HTTP/1.0 or HTTP/1.1; both carry the 200.
    if (line.size() <= 16 || !(StartsWithIgnoringCase(line, "HTTP/1.0 200") || StartsWithIgnoringCase(line, "HTTP/1.1 200")))
        throw bad();
    if (line.back() != '\n')
        throw bad(); // the proxy closed inside its status line

    // The reply's header lines up to the blank line that ends them belong to
    // the proxy; whatever follows is the destination's and stays unread.
    std::size_t total = line.size();
    for (;;) {
        server.RecvLine(line, kReplyTimeoutMs);
        total += line.size();
        if (line.empty() || line.back() != '\n' || total > kMaxTunnelReplyBytes)
            throw bad(); // closed, or a reply without end
        if (line == "\r\n" || line == "\n")
            return;
    }
}

// ---- relaying ---------------------------------------------------------------------------

bool CTwoEndTCPSession::RelayEnds(px::SOCKET socket, X1Socket*& from, X1Socket*& to)
{
    if (socket == px::INVALID_SOCKET)
        return false;
    if (socket == m_ClientSocket.GetHandle()) {
        from = &m_ClientSocket;
        to = &m_ServerSocket;
        return true;
    }
    if (socket == m_ServerSocket.GetHandle()) {
        from = &m_ServerSocket;
        to = &m_ClientSocket;
        return true;
    }
    return false;
}

void CTwoEndTCPSession::RelayData(px::SOCKET socket)
{
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    if (!RelayEnds(socket, from, to))
        return;
    // Each notification crosses three threads, so what is already waiting
    // goes on in the same step; the bound keeps a busy side from starving
    // the other side and the message loop. That side's notifications stay off
    // meanwhile: every receive would re-arm them and queue a notification per
    // block, ahead of the other side's.
    X1Socket::NotificationPause pause(*from);
    for (int block = 0; block < kRelayBlocksPerRead; ++block) {
        int n = from->Receive(m_RelayBuffer, kRelayBufferSize);
        if (n <= 0)
            break;
        ResetIdleTimer();
        to->Send(m_RelayBuffer, n);
        if (n < kRelayBufferSize)
            break; // that was all there was
    }
    pause.Resume();
}

void CTwoEndTCPSession::RelayClose(px::SOCKET socket)
{
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    if (!RelayEnds(socket, from, to))
        return;
    for (;;) {
        int n = from->Receive(m_RelayBuffer, kRelayBufferSize);
        if (n <= 0)
            break;
        if (to->GetHandle() != px::INVALID_SOCKET)
            to->Send(m_RelayBuffer, n);
    }
    m_ClientSocket.Close();
    if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
        m_ServerSocket.Close();
    EndSession(kExitNormal);
}
