// CWWWSession: HTTP forwarding, the response and the web cache.
#include "www/WWWSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "www/HTTPDate.h"
#include "www/HTTPRequestHead.h"
#include "www/MimeTypes.h"
#include "www/WWWCache.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The mask holds no connect event: HTTPProcessRequest sets it after ConnectToServer has returned.
constexpr std::uint32_t kServerEventMask = px::FD_READ | px::FD_WRITE | px::FD_CLOSE; // 35

std::string Lower(std::string text)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // char above 127 can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The media type of a Content-Type value, without its parameters.
std::string MediaType(const std::string& contentType)
{
    // Without a semicolon find gives npos and the whole text is taken. "text/html ; charset=x"
    // first becomes "text/html " and then loses its trailing blank, so that it compares equal to
    // "text/html".
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    return type;
}

// A Content-Length text as a number; false when it is none.
bool ParseLength(const std::string& text, std::uint64_t& length)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::size_t end = text.size();
    while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    // Blank text is no number, and more than 15 digits are refused, so the multiplication below
    // cannot overflow 64 bits.
    if (i == end || end - i > 15)
        return false;
    // From here on a false result may leave a partial value: "12a" ends with length 12. Callers
    // must use length only after a true result.
    length = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        length = length * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return true;
}

// The token must be given in lower case, since only the list is lowered. It is a substring search,
// so a directive with an argument such as no-cache="Set-Cookie" also counts as "no-cache".
bool ContainsToken(const std::string& list, const char* token)
{
    return Lower(list).find(token) != std::string::npos;
}

std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

} // namespace

// ---- the cache's decision -------------------------------------------------------------

void CWWWSession::CheckCache()
{
    CWWWCache* cache = GetWebCache();
    if (cache == nullptr)
        return;
    // The early returns here and below leave m_CacheState and m_Cacheable as they are, initially
    // Fetch and false: the request is forwarded and its answer is not stored.
    if (m_NonProxyRequest && m_Settings.cacheNonProxyRequests == 0)
        return;
    if (!m_Query.empty() || !cache->UsesCache() || !cache->MayCache(*this))
        return;
    // A response to a request with credentials is not for everybody.
    m_Cacheable = !m_RequestHeaders.Contains("Authorization");

    // The client insists on a new copy. Its condition is dropped so that the server sends the body
    // rather than a 304, and m_Cacheable stays as set, so that body can still be stored.
    if (EqualsNoCase(m_RequestHeaders.Find("Pragma"), "no-cache")) {
        m_CacheState = CacheState::Fetch;
        std::lock_guard<std::mutex> g(m_RequestLock);
        m_RequestHeaders.RemoveFirst("If-Modified-Since");
        return;
    }

    const std::string ims = m_RequestHeaders.Find("If-Modified-Since");
    std::optional<CCacheEntry> entry = cache->Lookup(m_CacheKey);
    // With no stored copy, a client date makes the request conditional on the client's behalf: a
    // 304 from the server is then an answer for the client, not for the cache.
    if (!entry) {
        m_CacheState = ims.empty() ? CacheState::Fetch : CacheState::PassConditional;
        return;
    }
    m_CachedEntry = std::move(entry);
    const CCacheEntry& cached = *m_CachedEntry;
    // HTML pages have their own number of days before a check. The parameters are cut off first,
    // so "text/html; charset=x" counts as HTML too.
    const bool isVolatile = EqualsNoCase(MediaType(cached.m_ContentType), "text/html");
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t days = cache->DaysBeforeCheck(isVolatile);
    // With 2 days and now at 1000000 the limit is 827200: a copy checked at 827201 is fresh, one
    // checked at 827200 is not. The sum is done in signed 64 bits, so many days give a negative
    // limit instead of wrapping round.
    const bool fresh = static_cast<std::int64_t>(cached.m_LastChecked.load()) > now - days * kSecondsPerDay;
    const std::string storedDate = FormatHTTPDate(cached.m_LastModified);

    if (ims.empty()) {
        if (fresh) {
            m_CacheState = CacheState::ServeCached;
        } else {
            // The condition added here belongs to the cache. ProcessResponse therefore reads a 304
            // in the Revalidate state as leave to serve the stored copy. The lock is needed
            // because other threads read the headers.
            std::lock_guard<std::mutex> g(m_RequestLock);
            m_RequestHeaders.Put("If-Modified-Since", storedDate);
            m_CacheState = CacheState::Revalidate;
        }
    } else {
        std::int64_t clientDate = 0;
        // A date that cannot be parsed counts as different from the stored one, so the client gets
        // a full copy, from the cache or after a revalidation.
        const bool parsed = ParseHTTPDate(ims, clientDate);
        if (parsed && static_cast<std::int64_t>(cached.m_LastModified) < clientDate) {
            // The client's copy is newer than the cache's.
            m_CacheState = CacheState::PassConditional;
            // The copy's check time is left alone, because the server is now asked about the
            // client's date and not about the copy's.
            return;
        }
        const bool same = parsed && clientDate == static_cast<std::int64_t>(cached.m_LastModified);
        // For a copy modified at 5000: a client date of 5000 gives a 304 while the copy is fresh
        // and is passed on unchanged when it is stale. A client date of 4000 gets the fresh copy
        // in full, or is replaced by 5000 to revalidate a stale one.
        if (fresh && same) {
            m_CacheState = CacheState::AnswerNotModified;
        } else if (fresh) {
            m_CacheState = CacheState::ServeCached;
        } else if (same) {
            m_CacheState = CacheState::PassConditional;
        } else {
            std::lock_guard<std::mutex> g(m_RequestLock);
            // This overwrites the client's own date in the headers. ProcessResponse needs
            // m_ClientModifiedSince to put it back if the cache file turns out to be missing.
            m_RequestHeaders.SetAll("If-Modified-Since", storedDate);
            m_CacheState = CacheState::Revalidate;
        }
    }
    cache->MarkChecked(m_CacheKey, static_cast<std::uint32_t>(now));
}

// ---- the request to the server ----------------------------------------------------------

bool CWWWSession::RelaysClientBody() const
{
    // A tunnel carries client bytes whatever the other headers say.
    if (m_Kind == ProtocolKind::SSL)
        return true;
    if (EqualsNoCase(m_Method, "POST") || EqualsNoCase(m_Method, "PUT"))
        return true;
    // Any other method with a body announced.
    std::uint64_t length = 0;
    // A Content-Length of 0 or one that is no number announces no body. The order of the test
    // matters, as length is valid only once ParseLength has returned true.
    return m_RequestHeaders.Contains("Transfer-Encoding") ||
           (ParseLength(m_RequestHeaders.Find("Content-Length"), length) && length > 0);
}

std::string CWWWSession::BuildServerRequest()
{
    const bool upstream = GetConnectMethod() == kConnectUpstreamProxy;
    const std::string host = GetServerHost();
    const std::uint32_t port = GetServerPort();
    std::string line;
    bool connectLine = false;
    if (!upstream) {
        line = m_Method + " " + m_Path;
    } else if (m_Kind == ProtocolKind::SSL) {
        line = "CONNECT " + host + ":" + std::to_string(port);
        connectLine = true;
    } else {
        std::string scheme = Lower(ProtocolKindName(m_Kind));
        std::string hostPart;
        if (m_Kind == ProtocolKind::FTP) {
            // The upstream proxy answers in HTTP.
            {
                std::lock_guard<std::mutex> g(m_RequestLock);
                // OnServerData ignores sessions of kind FTP, so without this change the upstream
                // proxy's answer would never be relayed.
                m_Kind = ProtocolKind::HTTP;
            }
            std::string portPart = port == 21 ? std::string() : ":" + std::to_string(port);
            if (m_FTPUser == kDefaultFTPUser && m_FTPPassword == kDefaultFTPPassword)
                hostPart = host + portPart;
            else
                hostPart = m_FTPUser + ":" + m_FTPPassword + "@" + host + portPart;
        } else {
            hostPart = port == 80 ? host : host + ":" + std::to_string(port);
        }
        line = m_Method + " " + scheme + "://" + hostPart + m_Path;
    }
    if (!connectLine && !m_Query.empty())
        line += "?" + m_Query;
    // One request per connection, and no chunked answers to store: HTTP/1.0
    // with "Connection: close" (a tunnel keeps the client's version).
    line += " " + (connectLine && !m_Version.empty() ? m_Version : std::string("HTTP/1.0")) + "\r\n";

    std::string head = line;
    // Both connection headers concern the client's link to the engine and not the next one. Except
    // in a tunnel request, a single "Connection: close" replaces them after the loop.
    for (const CHTTPHeaderList::Header& h : m_RequestHeaders.Headers()) {
        if (EqualsNoCase(h.name, "Connection") || EqualsNoCase(h.name, "Proxy-Connection"))
            continue;
        // The client's proxy credentials are for a proxy only.
        if (!upstream && EqualsNoCase(h.name, "Proxy-Authorization"))
            continue;
        // The engine answers the expectation itself (see HTTPProcessRequest).
        if (!connectLine && EqualsNoCase(h.name, "Expect") && EqualsNoCase(h.value, "100-continue"))
            continue;
        head += h.name + ": " + h.value + "\r\n";
    }
    // The server's close is what ends a response here: OnServerClosed takes the last data,
    // completes the cache file and closes the client.
    if (!connectLine)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

void CWWWSession::HTTPProcessRequest()
{
    if (m_CacheState == CacheState::AnswerNotModified) {
        SendFinalAnswer(kNotModifiedAnswer);
        EndSession(kExitNormal);
        return;
    }
    if (m_CacheState == CacheState::ServeCached) {
        if (SendCachedResource()) {
            WriteSessionLog(ServiceLogKind::Debug, "Sent Cached Resource %s in thread %x\n", m_CacheKey.c_str(),
                            ThreadNumber());
            EndSession(kExitNormal);
            return;
        }
        WriteSessionLog(ServiceLogKind::Debug, "%s", "Cache file did not exist - downloading from server again");
        m_CacheState = CacheState::Fetch;
    }
    try {
        WriteSessionLog(ServiceLogKind::Debug, "WWW Session sending server request in thread %x\n", ThreadNumber());
        CheckDialFirst();
        CloseServerSocket();
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, GetServerHost(), GetServerPort());

        // The request goes out before the notifications are armed (a send
        // on an armed stream socket turns them off and on around it), and
        // they are armed once: setting the mask arms them while they are on.
        // Arming reports at once what the server may already have answered.
        const std::string head = BuildServerRequest();
        m_ServerSocket.Send(head.data(), static_cast<int>(head.size()));
        const bool body = RelaysClientBody();
        if (body && !m_ClientBody.empty())
            m_ServerSocket.Send(m_ClientBody.data(), static_cast<int>(m_ClientBody.size()));
        m_ServerSocket.SetEventMask(kServerEventMask);
        if (!m_ServerSocket.NotificationsOn())
            m_ServerSocket.EnableNotifications();

        if (body) {
            m_ClientBody.clear();
            // The server hears HTTP/1.0 and will not ask for the body itself.
            if (m_Kind != ProtocolKind::SSL && m_Version == "HTTP/1.1" &&
                EqualsNoCase(m_RequestHeaders.Find("Expect"), "100-continue")) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                m_ClientSocket.Send(kContinue, static_cast<int>(sizeof kContinue - 1));
            }
            m_RequestSent = true;
            if (m_ClientDataPending) {
                m_ClientDataPending = false;
                RelayClientData();
            }
        } else {
            m_ClientBody.clear();
        }
    } catch (const X1SocketException& e) {
        SendErrorPage(HTTPErrorPages::SocketError, e.GetText());
        EndAfterSocketException("CWWWSession::HTTPProcessRequest()", e.GetText());
    }
}

void CWWWSession::RelayClientData()
{
    X1Socket::NotificationPause pause(m_ClientSocket);
    X1Socket::NotificationPause serverPause(m_ServerSocket);
    // One call moves at most 32 blocks of 8096 bytes, 259072 in all, so a long upload cannot hold
    // the session thread; the rest is left for later notifications.
    for (int block = 0; block < kBlocksPerRead; ++block) {
        int n = m_ClientSocket.Receive(m_TransferBuffer, kTransferBufferSize);
        if (n <= 0)
            break;
        if (m_ServerSocket.IsConnected())
            m_ServerSocket.Send(m_TransferBuffer, n);
        // A block that is not full means that the socket had no more to give at that moment, which
        // saves a further receive.
        if (n < kTransferBufferSize)
            break;
    }
    if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
        serverPause.Resume();
    pause.Resume();
}

// ---- the response --------------------------------------------------------------------------

void CWWWSession::OnServerData()
{
    if (m_Kind != ProtocolKind::HTTP && m_Kind != ProtocolKind::HTTPS && m_Kind != ProtocolKind::SSL)
        return;
    // The pass takes what is waiting with receives that arm nothing (a
    // Receive would arm the notifications again each time, through the
    // socket table, and post a write notification besides) and arms the
    // read notification once at its end. A pass cut short by its block
    // limit is taken up again by a read message of its own: the data is
    // there, and the poller need not be asked.
    const px::SOCKET server = m_ServerSocket.GetHandle();
    if (!m_ResponseHeadComplete) {
        if (!ReceiveResponse()) {
            if (!Ended() && server == m_ServerSocket.GetHandle())
                m_ServerSocket.RearmRead();
            return;
        }
        ParseResponse();
        ProcessResponse();
        // Ended, or asked anew on a new socket whose answer is still to come.
        if (Ended() || !m_ResponseHeadComplete || server != m_ServerSocket.GetHandle())
            return;
        if (m_TransferLength > 0)
            RelayResponseData();
    }
    const RelayResult result = RelayServerBlocks();
    if (Ended())
        return;
    switch (result) {
    case RelayResult::Drained:
        m_ServerSocket.RearmRead();
        return;
    case RelayResult::More:
        px::PostThreadMessage(px::CurrentThreadId(), WM_X1SOCKET_READ, static_cast<px::WPARAM>(server), 0);
        return;
    case RelayResult::ServerEnded:
        // The server has closed and everything it sent has gone on: the
        // end, without waiting for the close notification to come round.
        FinishResponse();
        return;
    }
}

bool CWWWSession::ReceiveResponse()
{
    // What is waiting; the read notification stays disarmed: the caller
    // arms it again or closes the socket.
    int n = m_ServerSocket.ReceiveWaiting(m_TransferBuffer, kTransferBufferSize);
    if (n <= 0)
        return false;
    m_ResponseHead.append(m_TransferBuffer, static_cast<std::size_t>(n));
    std::size_t end = FindHeadEnd(m_ResponseHead);
    if (end == std::string::npos || end > kMaxHeadBytes) {
        if (m_ResponseHead.size() > kMaxHeadBytes) {
            SendErrorPage(HTTPErrorPages::ResponseTooLarge);
            WriteSessionLog(ServiceLogKind::Error, "%s", "Server response head too large - terminating");
            CloseServerSocket();
            EndSession(kExitRefused);
            return false;
        }
        WriteSessionLog(ServiceLogKind::Debug, "%s", "More to come in server response\n");
        return false;
    }
    m_TransferLength = static_cast<int>(m_ResponseHead.size() - end);
    if (m_TransferLength > 0) {
        std::memcpy(m_TransferBuffer, m_ResponseHead.data() + end, static_cast<std::size_t>(m_TransferLength));
        WriteSessionLog(ServiceLogKind::Debug, "Server response contains %u bytes of resource data\n",
                        static_cast<unsigned>(m_TransferLength));
    }
    m_ResponseHead.resize(end);
    m_ResponseHeadComplete = true;
    return true;
}

void CWWWSession::ParseResponse()
{
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session parsing HTTP response in thread %x\n", ThreadNumber());
    // The head is parsed into a local object and moved in under the lock, so readers on other
    // threads never meet a half-filled response.
    CHTTPResponseHead response;
    ParseResponseHead(m_ResponseHead, response);
    response.headers.RemoveFirst("connection");
    std::lock_guard<std::mutex> g(m_RequestLock);
    m_Response = std::move(response);
}

bool CWWWSession::ResponseStorable() const
{
    const CHTTPHeaderList& h = m_Response.headers;
    // A body in transfer coding is framing, not the object.
    if (h.Contains("Transfer-Encoding"))
        return false;
    std::uint64_t length = 0;
    // A length that cannot be read would leave no way to tell a whole body from a cut one. A
    // missing length is accepted here; the server's close then marks the end.
    if (h.Contains("Content-Length") && !ParseLength(h.Find("Content-Length"), length))
        return false;
    const std::string control = h.Find("Cache-Control");
    if (ContainsToken(control, "no-store") || ContainsToken(control, "private") || ContainsToken(control, "no-cache"))
        return false;
    if (EqualsNoCase(h.Find("Pragma"), "no-cache"))
        return false;
    return true;
}

void CWWWSession::ProcessResponse()
{
    const std::uint32_t status = m_Response.statusCode;
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session processing HTTP response in thread %x - response code %u \n",
                    ThreadNumber(), static_cast<unsigned>(status));
    if (status == 200) {
        m_CacheState = CacheState::Fetch;
    } else if (status == 304) {
        // The state tells whose condition the 304 answers: the cache's own leads to the stored
        // copy, the client's to a 304 for the client. In the Fetch state the 304 is relayed like
        // any other response.
        if (m_CacheState == CacheState::Revalidate)
            m_CacheState = CacheState::ServeCached;
        else if (m_CacheState == CacheState::PassConditional)
            m_CacheState = CacheState::AnswerNotModified;
        // A 304 brings no body, so there is nothing to store.
        m_Cacheable = false;
    } else {
        WriteSessionLog(ServiceLogKind::Debug, "Unhandled Server Response code %u \n", static_cast<unsigned>(status));
        m_CacheState = CacheState::Fetch;
        m_Cacheable = false;
    }

    if (m_CacheState == CacheState::AnswerNotModified) {
        CloseServerSocket();
        SendFinalAnswer(kNotModifiedAnswer);
        EndSession(kExitNormal);
        return;
    }
    if (m_CacheState == CacheState::ServeCached) {
        CloseServerSocket();
        if (SendCachedResource()) {
            EndSession(kExitNormal);
            return;
        }
        WriteSessionLog(ServiceLogKind::Debug, "%s", "Cache file does not exist - downloading server copy");
        // Asked anew, as the client asked: without the cache's condition.
        {
            // The inner block ends the lock before HTTPProcessRequest is called. That path can
            // take the same mutex, which is not recursive, and would otherwise hang.
            std::lock_guard<std::mutex> g(m_RequestLock);
            if (m_ClientModifiedSince.empty())
                m_RequestHeaders.RemoveAll("If-Modified-Since");
            else
                m_RequestHeaders.SetAll("If-Modified-Since", m_ClientModifiedSince);
        }
        // Without an entry SendCachedResource can only return false, so the missing file is not
        // tried again.
        m_CachedEntry.reset();
        m_Cacheable = true;
        m_CacheState = CacheState::Fetch;
        m_ResponseHead.clear();
        // Besides making room for a new head, this tells OnServerData and OnServerClosed to stop
        // after ProcessResponse: the answer will come on another socket.
        m_ResponseHeadComplete = false;
        m_TransferLength = 0;
        HTTPProcessRequest();
        return;
    }

    CWWWCache* cache = GetWebCache();
    // The file is opened before any body byte is relayed, because RelayResponseData writes a block
    // only while m_Storing is set.
    if (m_Cacheable && cache != nullptr && cache->StoresNew() && ResponseStorable())
        CreateCacheFile();
    const std::string head = FormatResponseHead(m_Response, m_Kind != ProtocolKind::SSL);
    m_ResponseStarted = true;
    m_ClientSocket.Send(head.data(), static_cast<int>(head.size()));
}

CWWWSession::RelayResult CWWWSession::RelayServerBlocks()
{
    for (int block = 0; block < kBlocksPerRead && !Ended(); ++block) {
        int n = m_ServerSocket.ReceiveWaiting(m_TransferBuffer, kTransferBufferSize);
        if (n <= 0)
            return m_ServerSocket.HasReachedEnd() ? RelayResult::ServerEnded : RelayResult::Drained;
        m_TransferLength = n;
        RelayResponseData();
    }
    return RelayResult::More;
}

void CWWWSession::RelayResponseData()
{
    if (m_TransferLength <= 0)
        return;
    if (m_Storing) {
        // The block goes to the file first, but a failure there costs only the cached copy: the
        // client gets the block either way, and later blocks skip the file.
        if (!m_CacheFile.Write(m_TransferBuffer, static_cast<std::size_t>(m_TransferLength))) {
            WriteSessionLog(ServiceLogKind::Error, "Error (%s) writing to cache file - deleting file, stopping caching",
                            std::strerror(errno));
            FinishCacheFile(false);
        } else if (CWWWCache* cache = GetWebCache(); cache != nullptr && cache->ExceedsLimit(m_CacheFile.Size())) {
            // Past the cache's limit: the file goes at once.
            m_Storing = false;
            m_CacheFile.Delete();
            if (m_NewEntry)
                cache->AbandonOverLimit(std::move(m_NewEntry));
        }
    }
    m_ResponseStarted = true;
    m_ClientSocket.Send(m_TransferBuffer, m_TransferLength);
    // Marks the buffer as used up, so the same bytes are not relayed again.
    m_TransferLength = 0;
}

void CWWWSession::OnServerClosed()
{
    if (!m_ResponseHeadComplete) {
        // The rest of the head, as long as any is left.
        while (!Ended() && !m_ResponseHeadComplete) {
            std::size_t before = m_ResponseHead.size();
            if (ReceiveResponse() || m_ResponseHead.size() == before)
                break;
        }
        if (Ended())
            return;
        if (!m_ResponseHeadComplete) {
            // A server that closes before its empty line: what it sent is the head.
            if (!m_ResponseHead.empty()) {
                m_ResponseHeadComplete = true;
                m_TransferLength = 0;
                ParseResponse();
                ProcessResponse();
                if (Ended() || !m_ResponseHeadComplete)
                    return;
            } else {
                CloseServerSocket();
                SendErrorPage(HTTPErrorPages::NoResponse);
                WriteSessionLog(ServiceLogKind::Debug, "Server closed connection in thread %x\n", ThreadNumber());
                EndSession(kExitRefused);
                return;
            }
        } else {
            ParseResponse();
            ProcessResponse();
            if (Ended() || !m_ResponseHeadComplete)
                return;
            RelayResponseData();
        }
    }
    // The rest goes on with the client's notifications off: the close
    // follows, and sends on an armed socket would arm them again each time.
    SilenceClient();
    for (;;) {
        int n = m_ServerSocket.ReceiveWaiting(m_TransferBuffer, kTransferBufferSize);
        if (n <= 0)
            break;
        m_TransferLength = n;
        RelayResponseData();
    }
    FinishResponse();
}

void CWWWSession::FinishResponse()
{
    if (m_Storing)
        FinishCacheFile(StoredBodyComplete(false));
    CloseServerSocket();
    CloseClientGracefully();
    WriteSessionLog(ServiceLogKind::Debug, "Server closed connection in thread %x\n", ThreadNumber());
    EndSession(kExitNormal);
}

// ---- the cache file --------------------------------------------------------------------------

bool CWWWSession::StoredBodyComplete(bool requireLength) const
{
    const std::string announced = m_Response.headers.Find("Content-Length");
    if (announced.empty())
        return !requireLength;
    std::uint64_t length = 0;
    return ParseLength(announced, length) && length == m_CacheFile.Size();
}

void CWWWSession::CreateCacheFile()
{
    CWWWCache* cache = GetWebCache();
    if (cache == nullptr)
        return;
    // The entry has one owner throughout: it either becomes m_NewEntry together with an open file
    // or is handed back to the cache.
    std::unique_ptr<CCacheEntry> entry = cache->AllocateEntry(m_CacheKey);
    // A body announced past the cache's limit would only be written to be
    // abandoned on the way: it is abandoned now, with the same consequences.
    std::uint64_t announced = 0;
    if (entry && ParseLength(m_Response.headers.Find("Content-Length"), announced) && cache->ExceedsLimit(announced)) {
        cache->AbandonOverLimit(std::move(entry));
        m_Storing = false;
        return;
    }
    if (entry && entry->m_FileName.size() == 8 && m_CacheFile.Create(cache->BodyPath(*entry))) {
        m_NewEntry = std::move(entry);
        m_Storing = true;
        return;
    }
    if (entry)
        cache->AbandonEntry(std::move(entry));
    m_Storing = false;
}

void CWWWSession::FinishCacheFile(bool complete)
{
    // Cleared on every path, so no later block is written to a file that has been closed or
    // deleted.
    m_Storing = false;
    CWWWCache* cache = GetWebCache();
    if (!m_NewEntry || cache == nullptr) {
        m_CacheFile.Delete();
        m_NewEntry.reset();
        return;
    }
    if (complete) {
        std::int64_t modified = 0;
        // A date that is missing, unreadable, before 1970 or above 4294967295 does not fit the
        // entry's 32-bit field, and the present time takes its place.
        if (!ParseHTTPDate(m_Response.headers.Find("Last-Modified"), modified) || modified < 0 ||
            modified > static_cast<std::int64_t>(UINT32_MAX))
            modified = Now();
        m_NewEntry->m_LastModified = static_cast<std::uint32_t>(modified);
        m_NewEntry->m_LastChecked.store(Now());
        m_NewEntry->m_Size = static_cast<std::uint32_t>(m_CacheFile.Size());
        std::string type = m_Response.headers.Find("Content-Type");
        // Without a Content-Type from the server the type is derived from the request path.
        m_NewEntry->m_ContentType = type.empty() ? GetMimeType(m_Path) : type;
        // The file is closed before the entry is added: from then on other sessions can find it,
        // and SendCachedResource compares the file's size with m_Size.
        m_CacheFile.Close();
        cache->AddEntry(std::move(m_NewEntry));
    } else {
        m_CacheFile.Delete();
        cache->AbandonEntry(std::move(m_NewEntry));
    }
    m_NewEntry.reset();
}

bool CWWWSession::SendCachedResource()
{
    CWWWCache* cache = GetWebCache();
    if (cache == nullptr || !m_CachedEntry)
        return false;
    const CCacheEntry& entry = *m_CachedEntry;
    int fd = ::open(cache->BodyPath(entry).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info {};
    // A body that is not the size the entry says is not served.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.m_Size) {
        ::close(fd);
        return false;
    }
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session sending cached resource to client in thread %x\n",
                    ThreadNumber());
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          "cached");
    cache->MarkServed(m_CacheKey, Now());
    SilenceClient();
    try {
        std::string head = "HTTP/1.0 200 Document Follows\r\nDate: " + FormatHTTPDate(std::time(nullptr)) +
                           "\r\nServer: " + kServerName + "\r\nContent-Type: " + entry.m_ContentType +
                           "\r\nLast-Modified: " + FormatHTTPDate(entry.m_LastModified) +
                           "\r\nContent-Length: " + std::to_string(entry.m_Size) + "\r\n\r\n";
        m_ClientSocket.Send(head.data(), static_cast<int>(head.size()));
        m_ClientSocket.SendFile(fd);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Debug, "%s", "Caught exception in SendCachedResource()\n");
    }
    ::close(fd);
    CloseClientGracefully();
    return true;
}
