#include "www/WWWSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "platform/Sockets.h"
#include "remote/PXDataObject.h"
#include "www/HTTPDate.h"
#include "www/HTTPRequestHead.h"
#include "www/MimeTypes.h"
#include "www/WWWService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PX_IMPLEMENT_SERIAL(CWWWSession, CTwoEndTCPSession, 1)

const char* const CWWWSession::kInternalHost = "pontrix";
const char* const CWWWSession::kResourcePrefix = "/Resources/";
const char* const CWWWSession::kServerName = "Pontrix Engine";
const char* const CWWWSession::kDefaultFTPUser = "anonymous";
const char* const CWWWSession::kDefaultFTPPassword = "Hxlporb@";

namespace {

struct KindName {
    ProtocolKind kind;
    const char* name;
};

// Used in both directions: for the text of property 12 and for recognising URL schemes. A kind
// without a row here is shown as UNKNOWN and its scheme is not recognised.
const KindName kKindNames[] = {
    {ProtocolKind::None, "NONE"},   {ProtocolKind::Unknown, "UNKNOWN"}, {ProtocolKind::HTTP, "HTTP"},
    {ProtocolKind::HTTPS, "HTTPS"}, {ProtocolKind::FTP, "FTP"},         {ProtocolKind::Gopher, "GOPHER"},
    {ProtocolKind::WAIS, "WAIS"},   {ProtocolKind::SSL, "SSL"},
};

constexpr std::uint32_t kHTTPPort = 80;
constexpr std::uint32_t kFTPPort = 21;

} // namespace

const char* ProtocolKindName(ProtocolKind kind)
{
    for (const KindName& k : kKindNames)
        if (k.kind == kind)
            return k.name;
    return "UNKNOWN";
}

ProtocolKind ProtocolKindFromScheme(const std::string& scheme)
{
    if (scheme.empty())
        return ProtocolKind::None;
    // The rows None and Unknown are left out of the match because they are states, not schemes:
    // "ftp" gives FTP, but a URL that literally starts with "none" gives Unknown, and only an
    // empty scheme gives None.
    for (const KindName& k : kKindNames)
        if (k.kind != ProtocolKind::None && k.kind != ProtocolKind::Unknown && EqualsNoCase(scheme, k.name))
            return k.kind;
    return ProtocolKind::Unknown;
}

CWWWSession::CWWWSession()
{
    Construct();
}

CWWWSession::CWWWSession(px::SOCKET acceptedHandle) : CTwoEndTCPSession(acceptedHandle)
{
    Construct();
}

CWWWSession::~CWWWSession() = default;

void CWWWSession::Construct()
{
    m_TransferBuffer[0] = '\0';
    m_FTPUser = kDefaultFTPUser;
    m_FTPPassword = kDefaultFTPPassword;
}

void CWWWSession::TakeWWWSettings(const CWWWService& service)
{
    m_Settings.cacheNonProxyRequests = service.m_CacheNonProxyRequests;
    m_Settings.prependResource = service.m_PrependResource;
    m_Settings.prependInfo = service.m_PrependInfo;
    m_Settings.redirectURL = service.m_RedirectURL;
    m_Settings.serverRoot = service.m_ServerRoot;
}

// ---- properties ------------------------------------------------------------------

ProtocolKind CWWWSession::GetProtocolKind() const
{
    std::lock_guard<std::mutex> g(m_RequestLock);
    return m_Kind;
}

// Like the other text getters, returns a copy made under the lock, so the caller never holds a
// reference into a string that ParseRequest may be replacing.
std::string CWWWSession::GetMethod() const
{
    std::lock_guard<std::mutex> g(m_RequestLock);
    return m_Method;
}

std::string CWWWSession::GetPath() const
{
    std::lock_guard<std::mutex> g(m_RequestLock);
    return m_Path;
}

std::string CWWWSession::GetQuery() const
{
    std::lock_guard<std::mutex> g(m_RequestLock);
    return m_Query;
}

std::string CWWWSession::GetCacheKey() const
{
    std::lock_guard<std::mutex> g(m_RequestLock);
    return m_CacheKey;
}

void CWWWSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    // Only 12 to 18 belong to this class. Other numbers go to the base class before the lock is
    // taken, so its code does not run under m_RequestLock.
    if (property < 12 || property > 18) {
        CTwoEndTCPSession::GetSessionValue(property, value);
        return;
    }
    std::lock_guard<std::mutex> g(m_RequestLock);
    switch (property) {
    case 12: value.SetText(ProtocolKindName(m_Kind)); break;
    case 13: value.SetText(m_Method); break;
    case 14: value.SetText(m_Path); break;
    case 15: value.SetText(m_CacheKey); break;
    case 16: value.SetText(m_PostText); break;
    case 17: value.SetText(m_Query); break;
    default: break; // 18: the header variable goes through GetHeaderValue
    }
}

void CWWWSession::GetHeaderValue(const std::string& headerName, CPXDataObject& value) const
{
    std::lock_guard<std::mutex> g(m_RequestLock);
    value.SetText(m_RequestHeaders.Find(headerName));
}

// ---- thread --------------------------------------------------------------------------

void CWWWSession::Initialize()
{
    // Log lines name the thread; asking the thread object each time takes its lock.
    m_ThreadNumber = static_cast<unsigned>(Id());
    // Handed-over bytes are read as if they had just arrived.
    if (!m_HandedOver.empty())
        px::PostThreadMessage(Id(), WM_X1SOCKET_READ, static_cast<px::WPARAM>(m_ClientSocket.GetHandle()), 0);
}

void CWWWSession::OnExit()
{
    // A body still being stored, or an entry allocated but not yet stored, is given up as
    // incomplete. Exceptions are swallowed so that the headers below are still cleared and nothing
    // escapes while the thread is ending.
    try {
        if (m_Storing || m_NewEntry)
            FinishCacheFile(false);
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(m_RequestLock);
    m_RequestHeaders.Clear();
    m_Response.headers.Clear();
}

void CWWWSession::SendAccessDenied()
{
    SendErrorPage(HTTPErrorPages::AccessDenied);
}

// ---- read and close dispatch -------------------------------------------------------

void CWWWSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    if (Ended() || socket == px::INVALID_SOCKET)
        return;
    try {
        if (socket == m_ClientSocket.GetHandle()) {
            if (!m_RequestReceived) {
                OnRequestHead(ReceiveRequest());
                return;
            }
            if (!m_RequestSent) {
                m_ClientDataPending = true;
                return;
            }
            if (m_Kind == ProtocolKind::FTP)
                OnFTPUploadData();
            else if (RelaysClientBody())
                RelayClientData();
            else
                WriteSessionLog(ServiceLogKind::Debug, "WWW Session has already received a request in thread %x\n",
                                ThreadNumber());
        } else if (socket == m_ServerSocket.GetHandle()) {
            if (m_Kind == ProtocolKind::FTP)
                OnFTPControlData();
            else
                OnServerData();
        } else if (socket == m_DataSocket.GetHandle()) {
            OnFTPData();
        }
    } catch (const X1SocketException& e) {
        if (!m_ResponseStarted)
            SendErrorPage(HTTPErrorPages::SocketError, e.GetText());
        EndAfterSocketException("CWWWSession::OnRead()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CWWWSession::OnRead()");
    }
}

void CWWWSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    if (Ended() || socket == px::INVALID_SOCKET)
        return;
    try {
        if (m_Kind == ProtocolKind::FTP && m_RequestReceived && socket == m_ClientSocket.GetHandle())
            OnFTPClientClosed();
        else if (socket == m_ClientSocket.GetHandle())
            OnClientClosed();
        else if (m_Kind == ProtocolKind::FTP && socket == m_ServerSocket.GetHandle())
            OnFTPControlClosed();
        else if (m_Kind == ProtocolKind::FTP && socket == m_DataSocket.GetHandle())
            OnFTPDataClosed();
        else if (socket == m_ServerSocket.GetHandle() && !ServerCloseIsStale())
            OnServerClosed();
    } catch (const X1SocketException& e) {
        if (m_Storing)
            FinishCacheFile(false);
        EndAfterSocketException("CWWWSession::OnClose()", e.GetText());
    } catch (...) {
        if (m_Storing)
            FinishCacheFile(false);
        EndAfterUnknownException("CWWWSession::OnClose()");
    }
}

bool CWWWSession::ServerCloseIsStale()
{
    // A request sent anew goes out on a new socket, which may get the number
    // of the one closed before it; that one's close can still be queued.
    // Only a socket whose peer has ended is closed: what it still holds is
    // relayed first, and one that is open with nothing to read goes on.
    for (int pass = 0; pass < 4096 && !Ended(); ++pass) {
        char byte;
        // The byte is only peeked at, so OnServerData still finds it. Zero means that the peer has
        // ended and the close is real; "would block" means an open socket with nothing to read, so
        // the close is stale; another error counts as a real close.
        int n = px::Recv(m_ServerSocket.GetHandle(), &byte, 1, px::SocketPeek | px::SocketDontWait);
        if (n == 0)
            return false;
        if (n < 0)
            return px::WSAGetLastError() == px::WSAEWOULDBLOCK;
        OnServerData();
    }
    // True when relaying has ended the session, which keeps OnClose from calling OnServerClosed on
    // it.
    return Ended();
}

void CWWWSession::OnClientClosed()
{
    if (!m_RequestReceived) {
        // The close can overtake the last read notification: what the client
        // sent before it closed is still a request.
        for (int pass = 0; pass < 64 && !m_RequestReceived; ++pass) {
            int before = static_cast<int>(m_RequestHead.size());
            HeadResult result = ReceiveRequest();
            if (result != HeadResult::Incomplete) {
                OnRequestHead(result);
                return;
            }
            // Incomplete is returned both for nothing read and for a partial head, so growth of
            // m_RequestHead tells them apart: without growth the socket has no more to give.
            if (static_cast<int>(m_RequestHead.size()) == before)
                break;
        }
        // ReceiveRequest ends the session itself on a socket error and still reports Incomplete,
        // so the loop can stop with everything already done.
        if (Ended())
            return;
    } else if (m_RequestSent && RelaysClientBody()) {
        // The last of the body goes to the server before the end.
        RelayClientData();
    }
    // The stored file is settled before the sockets are closed. It need not be lost because the
    // client left: StoredBodyComplete decides whether the body counts as whole.
    if (m_Storing)
        FinishCacheFile(StoredBodyComplete(true));
    try {
        m_ClientSocket.Close();
    } catch (const X1SocketException&) {
    }
    CloseServerSocket();
    WriteSessionLog(ServiceLogKind::Debug, "Client closed connection in thread %x\n", ThreadNumber());
    EndSession(kExitNormal);
}

// ---- request head --------------------------------------------------------------------

CWWWSession::HeadResult CWWWSession::ReceiveRequest()
{
    try {
        int got = 0;
        if (!m_HandedOver.empty()) {
            m_RequestHead += m_HandedOver;
            got = static_cast<int>(m_HandedOver.size());
            m_HandedOver.clear();
        }
        // One receive of what is waiting and the read notification armed
        // again: a plain Receive would also turn the notifications off and
        // on around it, each a trip through the socket table.
        int n = m_ClientSocket.ReceiveWaiting(m_TransferBuffer, kTransferBufferSize);
        m_ClientSocket.RearmRead();
        if (n > 0) {
            m_RequestHead.append(m_TransferBuffer, static_cast<std::size_t>(n));
            got += n;
        }
        if (got == 0)
            return HeadResult::Incomplete;

        std::size_t end = FindHeadEnd(m_RequestHead);
        if (end == std::string::npos) {
            std::size_t lf = m_RequestHead.find('\n');
            if (lf == std::string::npos || m_RequestHead.find("HTTP/") != std::string::npos) {
                if (m_RequestHead.size() > kMaxHeadBytes)
                    return HeadResult::TooLarge;
                WriteSessionLog(ServiceLogKind::Debug, "%s", "More to come in client request\n");
                return HeadResult::Incomplete;
            }
            // A one-line request without a version: complete at its line end.
            end = lf + 1;
        }
        if (end > kMaxHeadBytes)
            return HeadResult::TooLarge;

        m_ClientBody.assign(m_RequestHead, end, std::string::npos);
        m_RequestHead.resize(end);
        if (!m_ClientBody.empty())
            WriteSessionLog(ServiceLogKind::Debug, "Client request contains %u bytes of resource data\n",
                            static_cast<unsigned>(m_ClientBody.size()));
        m_RequestReceived = true;
        WriteSessionLog(ServiceLogKind::Debug, "WWW Session received HTTP request in thread %x\n", ThreadNumber());
        return HeadResult::Complete;
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Debug, "Socket error in ReceiveRequest in thread %x\n", ThreadNumber());
        SendErrorPage(HTTPErrorPages::SocketError, e.GetText());
        EndSession(kExitRefused);
        return HeadResult::Incomplete;
    }
}

void CWWWSession::OnRequestHead(HeadResult result)
{
    if (result == HeadResult::Incomplete || Ended())
        return;
    // ReceiveRequest sets this only for a complete head. After an oversized one it must be set as
    // well, so that later client data is not read as another head.
    m_RequestReceived = true;
    int parsed = ParseRequest(result == HeadResult::TooLarge);
    if (parsed == 1) {
        DispatchRequest();
    } else if (parsed == -1) {
        EndSession(kExitNormal);
    } else {
        WriteSessionLog(ServiceLogKind::Error, "%s", "Malformed Request");
        SendErrorPage(HTTPErrorPages::MalformedRequest);
        EndSession(kExitRefused);
    }
}

// Returns 1 when the request fields are set and the request can be dispatched, -1 when the client
// has already been answered, and 0 when the caller still has to send the malformed-request page.
// The new field values are written together near the end, so an early return leaves the method,
// path and cache key as they were.
int CWWWSession::ParseRequest(bool headTooLarge)
{
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session parsing HTTP request in thread %x\n", ThreadNumber());
    SetDescription("");
    {
        std::lock_guard<std::mutex> g(m_RequestLock);
        m_RequestHeaders.Clear();
        m_Response.headers.Clear();
    }

    CHTTPRequestHead head;
    bool wellFormed = !headTooLarge && ParseRequestHead(m_RequestHead, head);

    // Origin requests are sorted out before the test of wellFormed. The redirect needs nothing
    // from the head, whereas the refusing action and an unknown one both end in the
    // malformed-request page.
    if (head.originRequest && !headTooLarge) {
        m_NonProxyRequest = true;
        if (m_NonProxyRequestAction == CWWWService::kNonProxyRedirect) {
            SendFinalAnswer(FormatRedirect(m_Settings.redirectURL));
            return -1;
        }
        if (m_NonProxyRequestAction != CWWWService::kNonProxyFixedHost &&
            m_NonProxyRequestAction != CWWWService::kNonProxyLocalServer)
            return 0;
    }
    if (!wellFormed)
        return 0;

    std::string postText;
    // Only body bytes that came along with the head are available at this point; m_PostText gets
    // nothing from those still to arrive.
    if (EqualsNoCase(head.method, "POST") && !m_ClientBody.empty()) {
        // The first body bytes as text: up to a NUL, at most one buffer.
        std::size_t length = std::min(m_ClientBody.size(), static_cast<std::size_t>(kTransferBufferSize));
        postText.assign(m_ClientBody.c_str(), strnlen(m_ClientBody.c_str(), length));
    }
    // User and password are replaced together, so the default password is never paired with a user
    // name from the URL.
    if (head.hasUserInfo && !head.user.empty()) {
        m_FTPUser = head.user;
        m_FTPPassword = head.password;
    }

    std::string serverHost = head.serverHost;
    std::string portText = head.portText;
    std::uint32_t port = head.port;
    std::string path = head.path;

    if (EqualsNoCase(serverHost, kInternalHost)) {
        // Must come before the prefix test, which a path such as "/Resources/../x" would pass.
        if (HasDotDotSegment(path)) {
            SendErrorPage(HTTPErrorPages::RequestDenied);
            return -1;
        }
        // Only the resources are served; the rest of the working directory
        // (registry, logs, audit files, the program) is not.
        if (path.compare(0, std::strlen(kResourcePrefix), kResourcePrefix) != 0 ||
            path.size() == std::strlen(kResourcePrefix)) {
            SendErrorPage(HTTPErrorPages::FileAccessDenied);
            return -1;
        }
        // Dropping the leading slash makes the path relative to the working directory:
        // "/Resources/a.gif" opens "Resources/a.gif".
        ServeLocalFile(path.substr(1));
        WriteSessionLog(ServiceLogKind::Debug, "Sent Pontrix Resource %s in thread %x\n", path.c_str(),
                        ThreadNumber());
        return -1;
    }

    if (m_NonProxyRequest) {
        if (m_NonProxyRequestAction == CWWWService::kNonProxyFixedHost) {
            serverHost = m_NonProxyRequestHost;
            // With PrependInfo "site" the path "/a" becomes "/site/a". The changed path also goes
            // into the description and the cache key below.
            if (m_Settings.prependResource != 0)
                path = "/" + m_Settings.prependInfo + path;
            if (m_NonProxyRequestPort != kHTTPPort) {
                port = m_NonProxyRequestPort;
                portText = std::to_string(m_NonProxyRequestPort);
            } else {
                // Port 80 is treated as if none had been given, which keeps it out of the
                // description, the Host header and the cache key.
                port = 0;
                portText.clear();
            }
        } else {
            // This branch returns before the general description is built below, so it sets its
            // own first; a refused request then has one too.
            SetDescription(head.scheme + "://" + path);
            if (HasDotDotSegment(path)) {
                SendErrorPage(HTTPErrorPages::RequestDenied);
                return -1;
            }
            // Without a root there is nothing to serve (and never "/" itself).
            if (m_Settings.serverRoot.empty()) {
                SendErrorPage(HTTPErrorPages::FileAccessDenied);
                return -1;
            }
            // The two are joined as they are, the slash coming from the path: root "/srv/www" and
            // "/a.html" give "/srv/www/a.html".
            ServeLocalFile(m_Settings.serverRoot + path);
            return -1;
        }
    }

    ProtocolKind kind = ProtocolKindFromScheme(head.scheme);
    std::string description = head.scheme + "://" + serverHost;
    std::uint32_t serverPort = GetServerPort();
    // A port in the URL wins over the defaults. A kind without a default here keeps the port the
    // session already has.
    if (!portText.empty()) {
        serverPort = port;
        description += ":" + portText;
    } else if (kind == ProtocolKind::HTTP || kind == ProtocolKind::HTTPS || kind == ProtocolKind::SSL) {
        serverPort = kHTTPPort;
    } else if (kind == ProtocolKind::FTP) {
        serverPort = kFTPPort;
    }
    description += path;
    std::string cacheKey = serverHost;
    if (serverPort != kHTTPPort)
        cacheKey += ":" + (portText.empty() ? std::to_string(serverPort) : portText);
    cacheKey += path;

    // These two describe the client's connection to the proxy, not the proxy's own connection to
    // the server.
    head.headers.RemoveFirst("connection");
    head.headers.RemoveFirst("proxy-connection");
    // The server fetched is the one named in the Host header: otherwise a
    // response of one host would be cached under the key of another.
    if (kind != ProtocolKind::SSL && (!m_NonProxyRequest || m_NonProxyRequestAction == CWWWService::kNonProxyFixedHost))
        head.headers.Put("Host", portText.empty() ? serverHost : serverHost + ":" + portText);

    {
        // One locked block, so that a getter on another thread sees either the old request or the
        // new one, not a mixture. The mutex is not recursive: calling one of the locking getters
        // in here would hang.
        std::lock_guard<std::mutex> g(m_RequestLock);
        m_Method = head.method;
        m_Scheme = head.scheme;
        m_Kind = kind;
        m_Path = path;
        m_Version = head.version;
        m_RequestHeaders = std::move(head.headers);
        m_CacheKey = cacheKey;
        m_PostText = postText;
        m_Query = head.query;
        m_PortText = portText;
        // Has to follow the move above, since head.headers no longer holds the fields by then.
        m_ClientModifiedSince = m_RequestHeaders.Find("If-Modified-Since");
    }
    SetServer(serverHost, serverPort);
    SetDescription(description);
    return 1;
}

void CWWWSession::DispatchRequest()
{
    // Logging and the broadcast come before the access check, so that a refused request is
    // recorded as requested too.
    WriteUserLog(AuditLogKind::Requested, "%s", "");
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          GetDescription());
    // Refused: the check has sent the 403 page, logged and ended the session.
    if (!CheckAccess(false))
        return;
    switch (m_Kind) {
    case ProtocolKind::HTTP:
    case ProtocolKind::HTTPS:
        CheckCache();
        HTTPProcessRequest();
        return;
    case ProtocolKind::FTP:
        FTPProcessRequest();
        return;
    case ProtocolKind::SSL:
        SSLPreProcessRequest();
        return;
    // Gopher and WAIS have names in the table but no handling, so they end here together with None
    // and Unknown.
    default:
        WriteSessionLog(ServiceLogKind::Error, "Protocol not supported - requested %s", ProtocolKindName(m_Kind));
        SendErrorPage(HTTPErrorPages::ProtocolError);
        EndSession(kExitRefused);
        return;
    }
}

// ---- the engine's own answers -----------------------------------------------------

void CWWWSession::SendErrorPage(const HTTPErrorPage& page, const std::string& detail)
{
    HTTPErrorTexts texts = ReadErrorTexts(page, detail);
    SendErrorPage(texts.status, texts.title, texts.description);
}

void CWWWSession::SendErrorPage(const std::string& status, const std::string& title, const std::string& description)
{
    SendFinalAnswer(FormatErrorPage(status, title, description));
}

void CWWWSession::SendFinalAnswer(const std::string& bytes)
{
    SilenceClient();
    try {
        if (m_ClientSocket.GetHandle() != px::INVALID_SOCKET)
            m_ClientSocket.Send(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const X1SocketException&) {
        // The client has gone; nothing to tell it.
    }
    CloseClientGracefully();
}

void CWWWSession::SilenceClient()
{
    // Off already (an earlier answer has turned them off): turning them off
    // again would only take the socket table's lock twice more.
    if (m_ClientSocket.GetHandle() == px::INVALID_SOCKET || !m_ClientSocket.NotificationsOn())
        return;
    try {
        m_ClientSocket.DisableNotifications();
    } catch (const X1SocketException&) {
    }
}

void CWWWSession::CloseClientGracefully()
{
    px::SOCKET handle = m_ClientSocket.GetHandle();
    if (handle == px::INVALID_SOCKET)
        return;
    SilenceClient();
    // The client sees the end of the answer at once; what it still sends
    // (a body nobody wanted, a second request) is read and dropped until it
    // closes too, so the close is not a reset that could lose the answer.
    // The socket is closed next: its read notification is not armed again.
    if (px::Shutdown(handle, 1) == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
        std::size_t drained = 0;
        char scratch[4096];
        while (drained < kMaxDrainBytes) {
            int n = px::Recv(handle, scratch, sizeof scratch, px::SocketDontWait | px::SocketKeepReadDisarmed);
            if (n > 0) {
                drained += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0 || px::WSAGetLastError() != px::WSAEWOULDBLOCK)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || px::WaitReadable(handle, static_cast<std::uint32_t>(left.count())) != 1)
                break;
        }
    }
    try {
        m_ClientSocket.Close();
    } catch (const X1SocketException&) {
    }
}

void CWWWSession::CloseServerSocket()
{
    // A failure to close is swallowed, because OnClientClosed still has to log and end the session
    // afterwards.
    try {
        if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
            m_ServerSocket.Close();
    } catch (const X1SocketException&) {
    }
}

void CWWWSession::ServeLocalFile(const std::string& path)
{
    // Non-blocking, so that a FIFO does not hold the session at its open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        SendErrorPage(HTTPErrorPages::FileAccessDenied);
        return;
    }
    std::string head = "HTTP/1.0 200 Document Follows\r\nDate: " + FormatHTTPDate(std::time(nullptr)) +
                       "\r\nServer: " + kServerName + "\r\nContent-Type: " + GetMimeType(path) +
                       "\r\nContent-Length: " + std::to_string(static_cast<std::uint32_t>(info.st_size)) +
                       "\r\n\r\n";
    SilenceClient();
    try {
        m_ClientSocket.Send(head.data(), static_cast<int>(head.size()));
        m_ClientSocket.SendFile(fd);
        WriteSessionLog(ServiceLogKind::Debug, "Served File %s in thread %x\n", path.c_str(), ThreadNumber());
    } catch (const X1SocketException&) {
        // The client has gone.
    } catch (const px::Exception&) {
        // The file could not be read to its end; the length tells the client.
    }
    ::close(fd);
    CloseClientGracefully();
}
