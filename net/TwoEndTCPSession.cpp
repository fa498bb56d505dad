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
    // With an empty default, a missing value and an empty one both end here and take the built-in
    // text.
    if (pattern.empty())
        pattern = defaultText;
    std::string out;
    bool hostDone = false;
    bool portDone = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The length test keeps the look-ahead inside the text, so a lone percent sign at the very
        // end is copied as it stands. With host "mail" and port 25, "%s:%u at 100%%" becomes
        // "mail:25 at 100%".
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            char c = pattern[i + 1];
            // Once its flag is set, a second "%s" falls through and is copied literally. The
            // inserted host is not scanned again, so a percent sign in it stays harmless text.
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
        // The casts are needed because tolower is undefined for negative values, which a plain
        // char above 127 can be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Narrows a port to 16 bits and raises where a bare cast would wrap: 65561 would otherwise turn
// into port 25. The error is also stored as the last socket error, so code that asks for it there
// sees the same reason.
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

// Writes without m_ServerLock, and GetProxyServer hands out a reference to the string set here.
// Calling this while another thread uses the settings would change them under that reader.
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
    // Host and port change under one hold of the lock. The getters lock separately, so a pair read
    // by two calls belongs together as long as no SetServer comes between them.
    std::lock_guard<std::mutex> g(m_ServerLock);
    m_ServerHost = host;
    m_ServerPort = port;
}

std::string CTwoEndTCPSession::GetServerHost() const
{
    std::lock_guard<std::mutex> g(m_ServerLock);
    // The copy is made while the lock is held; a returned reference would be read after the lock
    // had gone.
    return m_ServerHost;
}

std::uint32_t CTwoEndTCPSession::GetServerPort() const
{
    std::lock_guard<std::mutex> g(m_ServerLock);
    return m_ServerPort;
}

// Asks the base for the client side first, then compares the server socket's own local address. A
// failure on the server side counts as "no" and does not reach the caller.
bool CTwoEndTCPSession::UsesLocalAddress(const std::string& address)
{
    if (CTCPSession::UsesLocalAddress(address))
        return true;
    try {
        if (!m_ServerSocket.IsConnected())
            return false;
        std::lock_guard<std::mutex> g(m_ServerLock);
        // An empty string marks the address as not yet looked up. If GetLocalAddress raises, it
        // stays empty and the next call tries again.
        if (m_ServerLocalAddress.empty())
            m_ServerLocalAddress = m_ServerSocket.GetLocalAddress();
        return m_ServerLocalAddress == address;
    } catch (...) {
        return false;
    }
}

std::uint32_t CTwoEndTCPSession::ServerBytesSent() const { return m_ServerSocket.GetBytesSent(); }
std::uint32_t CTwoEndTCPSession::ServerBytesReceived() const { return m_ServerSocket.GetBytesReceived(); }
// These sums are 32-bit and wrap: 4,000,000,000 sent plus 500,000,000 received gives 205,032,704.
std::uint32_t CTwoEndTCPSession::ServerBytesTotal() const { return ServerBytesSent() + ServerBytesReceived(); }
std::uint32_t CTwoEndTCPSession::AllBytesTotal() const { return ClientBytesTotal() + ServerBytesTotal(); }

void CTwoEndTCPSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    // The locking getters are used here, not the fields, so m_ServerLock is already free when the
    // value object is filled.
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

std::uint32_t CTwoEndTCPSession::ConnectTimeoutMs()
{
    std::uint32_t seconds = ReadDWORDSoon("Settings", "ConnectTimeout", kDefaultConnectTimeoutSeconds);
    if (seconds == 0)
        seconds = kDefaultConnectTimeoutSeconds;
    if (seconds > 0xFFFFFFFFu / 1000)
        seconds = 0xFFFFFFFFu / 1000;
    return seconds * 1000;
}

void CTwoEndTCPSession::ConnectToServer(X1Socket& server, const std::string& host, std::uint32_t port)
{
    // The destination is looked up once: what is checked is what is
    // connected to (or asked for), so a name cannot answer one address to the
    // check and another to the connect.
    std::uint32_t address = 0;
    std::string tunnelTarget = host;
    switch (m_ConnectMethod) {
    case kConnectDirect:
    case kConnectSOCKS4:
        address = ConnectOutRules::CheckedAddress(*this, host);
        break;
    case kConnectHTTPTunnel: {
        // The tunnelling proxy makes the connection, so it is asked for the
        // name (as a proxy that filters or logs by name expects); the name is
        // still checked here when this gateway can look it up. A name it
        // cannot look up is the proxy's to resolve: a gateway behind a proxy
        // may have no name service of its own.
        ConnectOutRules::CheckHostName(host);
        bool resolved = false;
        try {
            address = X1Socket::ResolveHost(host);
            resolved = true;
        } catch (const X1SocketException&) {
        }
        if (resolved)
            ConnectOutRules::CheckAddress(GetClientAddress(), address);
        break;
    }
    default:
        ConnectOutRules::Check(*this, host);
        break;
    }
    // No attempt outlives its time-out, nor the client it is made for.
    server.SetConnectLimits(ConnectTimeoutMs(), m_ClientSocket.GetHandle());
    switch (m_ConnectMethod) {
    case kConnectDirect:
        server.Connect(px::FormatDottedAddress(address), CheckedPort(port));
        return;
    case kConnectUpstreamProxy:
        // The destination travels inside the protocol the session speaks next.
        server.Connect(m_ProxyServer, CheckedPort(m_ProxyPort));
        return;
    case kConnectSOCKS4:
        ConnectSOCKS4(server, host, address, CheckedPort(port));
        return;
    case kConnectHTTPTunnel:
        ConnectHTTPTunnel(server, host, tunnelTarget, CheckedPort(port));
        return;
    default:
        // Connecting nowhere would leave the protocol talking to a socket
        // that goes nowhere; say why instead.
        throw X1SocketException(0, "Connect method " + std::to_string(m_ConnectMethod) +
                                       " is not supported - no connection to " + host + ":" +
                                       std::to_string(port));
    }
}

void CTwoEndTCPSession::ConnectSOCKS4(X1Socket& server, const std::string& host, std::uint32_t address,
                                      std::uint16_t port)
{
    server.Connect(m_ProxyServer, CheckedPort(m_ProxyPort));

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

void CTwoEndTCPSession::ConnectHTTPTunnel(X1Socket& server, const std::string& host, const std::string& target,
                                          std::uint16_t port)
{
    server.Connect(m_ProxyServer, CheckedPort(m_ProxyPort));
    server.SendFormatted("CONNECT %s:%u HTTP/1.0\r\n\r\n", target.c_str(), static_cast<unsigned>(port));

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
    // A closed side holds INVALID_SOCKET as its handle, so without this test an invalid socket
    // would match it.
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

bool CTwoEndTCPSession::OnThreadMessage(const px::Message& msg)
{
    // Only write notifications are handled here; the base dispatches the others.
    if (msg.message != WM_X1SOCKET_WRITE)
        return CTCPSession::OnThreadMessage(msg);
    px::SOCKET socket = static_cast<px::SOCKET>(msg.wParam);
    if (socket != px::INVALID_SOCKET) {
        // While closing, a writable client means more of its backlog can go out. Parked
        // notifications are not resumed then, because the server socket has been closed.
        if (m_Closing && socket == m_ClientSocket.GetHandle()) {
            FlushBeforeClose();
        } else {
            // The side that feeds the writable socket may go on.
            int source = socket == m_ClientSocket.GetHandle() ? 1 : socket == m_ServerSocket.GetHandle() ? 0 : -1;
            // The index names the side to read, not the writable one: a writable client gives 1,
            // the server that feeds it, and a writable server gives 0.
            if (source >= 0 && m_Waiting[source] != Waiting::Nothing) {
                Waiting what = m_Waiting[source];
                px::LPARAM lParam = m_WaitingLParam[source];
                // Cleared before the handler runs, since the handler may park a new notification
                // in the same slot and clearing afterwards would lose it.
                m_Waiting[source] = Waiting::Nothing;
                px::SOCKET from = source == 0 ? m_ClientSocket.GetHandle() : m_ServerSocket.GetHandle();
                if (what == Waiting::Close)
                    OnClose(from, lParam);
                else
                    OnRead(from, 0);
            }
        }
    }
    // The handlers above may have closed both sockets by now, so an override of OnWrite cannot
    // count on this socket being open.
    OnWrite(socket, msg.lParam);
    return true;
}

void CTwoEndTCPSession::ResumeWhenWritable(px::SOCKET socket, bool isClose, px::LPARAM lParam)
{
    // Here the socket is the one being read, so the sides are numbered the opposite way to the
    // lookup in OnThreadMessage.
    int side = socket == m_ClientSocket.GetHandle() ? 0 : socket == m_ServerSocket.GetHandle() ? 1 : -1;
    if (side < 0)
        return;
    // A close replaces a parked read, but a read does not replace a parked close. One slot per
    // side is enough because RelayClose also moves what is waiting before it acts on the end.
    if (isClose) {
        m_Waiting[side] = Waiting::Close;
        m_WaitingLParam[side] = lParam;
    } else if (m_Waiting[side] == Waiting::Nothing) {
        m_Waiting[side] = Waiting::Read;
    }
}

bool CTwoEndTCPSession::WaitForBacklog(px::SOCKET socket, bool isClose, px::LPARAM lParam)
{
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    if (!RelayEnds(socket, from, to) || !to->HasBacklog())
        return false;
    try {
        // Tries to send before holding back, so a notification that arrives after room has
        // appeared goes on at once.
        if (to->FlushBacklog())
            return false;
    } catch (const X1SocketException&) {
        // A receiver already seen at its end may refuse the rest, and that finishes the relay
        // normally. The true result then tells the caller to stop, as the sockets are closed.
        if (!to->HasReachedEnd())
            throw;
        FinishRelay();
        return true;
    }
    // FlushBacklog has armed the receiver's write notification before returning false, which is
    // what will wake the parked one.
    ResumeWhenWritable(socket, isClose, lParam);
    return true;
}

CTwoEndTCPSession::PassResult CTwoEndTCPSession::RelayPass(X1Socket& from, X1Socket& to, RelayEdit edit,
                                                           void* context, RelayUnchanged unchanged)
{
    // A receive per pass of what is waiting, without asking for the count,
    // and the read notification re-armed once at the end rather than on
    // every receive. Bytes passed through unchanged start out copied too: a
    // request or an answer of a few kilobytes costs a receive and a send,
    // and only a stream that fills the first receive goes on through a
    // kernel pipe (it need not enter the process at all). Bytes an edit
    // would leave as they are (unchanged says so of what a peek shows) are
    // spliced too.
    const bool plain = edit == nullptr && to.GetHandle() != px::INVALID_SOCKET;
    const bool peek = edit != nullptr && unchanged != nullptr && to.GetHandle() != px::INVALID_SOCKET &&
                      to.CanSpliceFrom(from);
    char buffer[kRelayPassBufferSize];
    std::size_t moved = 0;
    for (;;) {
        const int room = plain && moved == 0 ? kRelayCopiedBeforeSplice : kRelayPassBufferSize;
        int n = 0;
        if (peek) {
            n = from.PeekWaiting(buffer, room);
            if (n > 0 && unchanged(context, buffer, n)) {
                PassResult ended;
                if (!SpliceSome(from, to, static_cast<std::size_t>(n), moved, ended))
                    return ended;
                if (moved >= kRelayBytesPerPass)
                    break;
                continue;
            }
            if (n < 0)
                break; // nothing waits
            // The end of the stream, or bytes to edit: taken as they are below.
        }
        n = from.ReceiveWaiting(buffer, peek && n > 0 ? n : room);
        if (n <= 0)
            break;
        ResetIdleTimer();
        moved += static_cast<std::size_t>(n);
        if (edit != nullptr)
            edit(context, buffer, n);
        bool taken;
        try {
            taken = to.GetHandle() == px::INVALID_SOCKET || to.SendWithoutWaiting(buffer, n);
        } catch (const X1SocketException&) {
            // A side that has finished and gone may refuse what is still on
            // its way to it: the relay is over, not failed.
            if (!to.HasReachedEnd())
                throw;
            FinishRelay();
            return PassResult::Finished;
        }
        if (!taken) {
            ResumeWhenWritable(from.GetHandle(), false, 0);
            return PassResult::Backlogged;
        }
        if ((n < room && edit == nullptr) || moved >= kRelayBytesPerPass)
            break;
        if (plain && to.CanSpliceFrom(from))
            return SplicePass(from, to, kRelayBytesPerPass - moved);
    }
    from.RearmRead();
    return PassResult::Drained;
}

CTwoEndTCPSession::PassResult CTwoEndTCPSession::SplicePass(X1Socket& from, X1Socket& to, std::size_t max)
{
    std::size_t moved = 0;
    PassResult ended;
    if (!SpliceSome(from, to, max, moved, ended))
        return ended;
    from.RearmRead();
    return PassResult::Drained;
}

bool CTwoEndTCPSession::SpliceSome(X1Socket& from, X1Socket& to, std::size_t max, std::size_t& moved,
                                   PassResult& ended)
{
    bool backlogged = false;
    std::size_t spliced = 0;
    try {
        spliced = to.SpliceFrom(from, max, backlogged);
    } catch (const X1SocketException&) {
        // As for a copied pass: a side that has gone ends the relay.
        if (!to.HasReachedEnd())
            throw;
        FinishRelay();
        ended = PassResult::Finished;
        return false;
    }
    if (spliced > 0)
        ResetIdleTimer();
    moved += spliced;
    if (backlogged) {
        ResumeWhenWritable(from.GetHandle(), false, 0);
        ended = PassResult::Backlogged;
        return false;
    }
    return true;
}

void CTwoEndTCPSession::FinishRelay()
{
    // Cleared first so that a later write notification does not enter FlushBeforeClose again.
    // Closing also drops the handles, so notifications still queued for them no longer match a
    // side.
    m_Closing = false;
    m_ClientSocket.Close();
    if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
        m_ServerSocket.Close();
    EndSession(kExitNormal);
}

void CTwoEndTCPSession::CloseWhenFlushed()
{
    if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
        m_ServerSocket.Close();
    // Set before flushing, because an empty backlog makes FlushBeforeClose finish at once and
    // FinishRelay clear the flag; setting it afterwards would leave it on.
    m_Closing = true;
    FlushBeforeClose();
}

void CTwoEndTCPSession::FlushBeforeClose()
{
    // Starts as true so that a flush that raises also leads to FinishRelay. When some backlog
    // remains, the client's next write notification brings control back here.
    bool flushed = true;
    try {
        flushed = m_ClientSocket.GetHandle() == px::INVALID_SOCKET || m_ClientSocket.FlushBacklog();
    } catch (const X1SocketException&) {
        // The client has gone before it had everything: nothing more to do.
    }
    if (flushed)
        FinishRelay();
}

void CTwoEndTCPSession::RelayData(px::SOCKET socket)
{
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    // While closing, reads are ignored: the server socket is gone, so the client's bytes have
    // nowhere to go.
    if (!RelayEnds(socket, from, to) || m_Closing)
        return;
    if (WaitForBacklog(socket, false, 0))
        return;
    // The result needs no handling here, because RelayPass itself parks the read on a backlog and
    // ends the session when the receiver has gone.
    RelayPass(*from, *to);
}

void CTwoEndTCPSession::RelayClose(px::SOCKET socket)
{
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    if (!RelayEnds(socket, from, to))
        return;
    if (m_Closing) {
        // The client leaves before it has taken the rest: nothing more to do.
        if (from == &m_ClientSocket)
            FinishRelay();
        return;
    }
    if (WaitForBacklog(socket, true, 0))
        return;
    PassResult result = RelayPass(*from, *to);
    if (result == PassResult::Finished)
        return;
    if (result == PassResult::Backlogged) {
        // RelayPass has parked a plain read; this turns it into a close, without which the end of
        // this side would be forgotten.
        ResumeWhenWritable(socket, true, 0);
        return;
    }
    bool fromClient = from == &m_ClientSocket;
    // The client's first close with the server still open goes on to the half-close below. A
    // server close, a repeated client close or a missing server ends the relay.
    if (!fromClient || m_ClientFinished || m_ServerSocket.GetHandle() == px::INVALID_SOCKET) {
        CloseWhenFlushed();
        return;
    }
    // The client has said all it will: the server reads its end and may
    // still answer.
    m_ClientFinished = true;
    // WaitForBacklog and the pass above have already sent the client's last bytes, so the server
    // sees the end after them.
    try {
        m_ServerSocket.ShutdownSending();
    } catch (const X1SocketException&) {
        FinishRelay(); // the server has gone as well
    }
}

void CTwoEndTCPSession::CloseSockets()
{
    for (X1Socket* socket : {&m_ClientSocket, &m_ServerSocket}) {
        // Caught per socket, so a failing client close does not keep the server open. Unlike
        // FinishRelay this neither flushes nor ends the session.
        try {
            if (socket->GetHandle() != px::INVALID_SOCKET)
                socket->Close();
        } catch (const X1SocketException&) {
        }
    }
}
