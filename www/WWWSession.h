// CWWWSession: one client connection of the web proxy, and exactly one
// request on it.
//
// Intake (WWWSession.cpp). The request head is gathered up to its empty line
// (at most 64 KiB), parsed (www/HTTPRequestHead.h) and then either answered
// here - internal resources below "http://pontrix/Resources/", the redirect
// and the local web server of origin requests, error pages - or logged as
// requested, checked again with the request filters and handed to the
// protocol: HTTP and HTTPS to the cache check and forwarding, FTP and SSL
// (CONNECT) to their handlers.
//
// Forwarding (WWWSessionForwarding.cpp). The cache decides between its copy,
// a revalidation with If-Modified-Since and a new fetch; the server is
// reached by the service's connect method; the request goes out as HTTP/1.0
// with "Connection: close" (and Proxy-Authorization only towards an upstream
// proxy); the response head is parsed and re-emitted with "Connection:
// close"; the body is relayed as it arrives and, for a cacheable 200, stored
// in a cache file that becomes a cache entry only when it is complete.
//
// Ends. The engine's own answers (error pages, 304, cached copies, local
// files, the redirect) shut the sending side down and drain the client
// briefly before closing, so that unread client bytes never turn the close
// into a reset that loses the answer.
//
// Handover. A session that has read the start of a plain HTTP request on a
// connection of its own (the SOCKS proxy) makes a CWWWSession on that
// connection's handle, sets its number, non-proxy settings and connect
// method, gives it the bytes read so far with HandOverRequestBytes and starts
// it; those bytes are taken before anything else the socket holds.
#pragma once

#include "net/TwoEndTCPSession.h"
#include "www/CacheEntry.h"
#include "www/CacheFileWriter.h"
#include "www/HTTPErrorPages.h"
#include "www/HTTPHeaderList.h"
#include "www/HTTPResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class CWWWCache;
class CWWWService;

// The protocol of a request, by its scheme (ignoring case).
enum class ProtocolKind : std::uint32_t {
    None = 0,    // empty scheme
    Unknown = 1, // any other
    HTTP = 2,
    HTTPS = 3,
    FTP = 4,
    Gopher = 5,
    WAIS = 6,
    SSL = 7, // CONNECT requests
};
// "NONE", "UNKNOWN", "HTTP", "HTTPS", "FTP", "GOPHER", "WAIS", "SSL".
const char* ProtocolKindName(ProtocolKind kind);
ProtocolKind ProtocolKindFromScheme(const std::string& scheme);

// What the cache decided for a request.
enum class CacheState : std::uint32_t {
    Fetch = 0,            // fetch normally
    ServeCached = 2,      // serve the cached copy
    AnswerNotModified = 3, // answer the client with 304
    Revalidate = 4,       // ask the server with the copy's Last-Modified
    PassConditional = 5,  // pass the client's own conditional request through
};

// The WWW service's own settings as each session holds them.
struct WWWSessionSettings {
    std::uint32_t cacheNonProxyRequests = 0;
    std::uint32_t prependResource = 0;
    std::string prependInfo;
    std::string redirectURL;
    std::string serverRoot;
};

class CWWWSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CWWWSession)
public:
    // One transfer buffer serves client reads, server reads and FTP data.
    static constexpr int kTransferBufferSize = 8096;
    // A request head and a response head are each at most this long.
    static constexpr std::size_t kMaxHeadBytes = 65536;
    // Blocks relayed per read notification at most.
    static constexpr int kBlocksPerRead = 32;
    // How long a client may take to close after the engine's own answer, and
    // how much of what it still sends is read meanwhile.
    static constexpr std::uint32_t kDrainMs = 1000;
    static constexpr std::size_t kMaxDrainBytes = 1 << 20;

    static const char* const kInternalHost;     // "pontrix"
    static const char* const kResourcePrefix;   // "/Resources/"
    static const char* const kServerName;       // "Pontrix Engine"
    static const char* const kDefaultFTPUser;   // "anonymous"
    static const char* const kDefaultFTPPassword;

    CWWWSession();
    explicit CWWWSession(px::SOCKET acceptedHandle);
    ~CWWWSession() override;

    // The service's five settings (before the thread starts).
    void TakeWWWSettings(const CWWWService& service);
    void SetWWWSettings(const WWWSessionSettings& settings) { m_Settings = settings; }
    const WWWSessionSettings& GetWWWSettings() const { return m_Settings; }

    // Bytes of the request already read from the connection by the session
    // that handed it over (before the thread starts).
    void HandOverRequestBytes(std::string bytes) { m_HandedOver = std::move(bytes); }

    // Takes handed-over bytes once the thread runs.
    void Initialize() override;
    // The 403 page with the access-denied texts.
    void SendAccessDenied() override;
    // 12 protocol kind name, 13 method, 14 path, 15 cache key, 16 POST text,
    // 17 query string, 18 nothing; the others as every two-end session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;
    // The named request header ("" when absent).
    void GetHeaderValue(const std::string& headerName, CPXDataObject& value) const override;
    // Discards an unfinished cache file.
    void OnExit() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    // The parsed request (session thread, or under the request lock).
    ProtocolKind GetProtocolKind() const;
    std::string GetMethod() const;
    std::string GetPath() const;
    std::string GetQuery() const;
    std::string GetCacheKey() const;
    CacheState GetCacheState() const { return m_CacheState; }

protected:
    // ---- intake (WWWSession.cpp) ---------------------------------------------
    enum class HeadResult { Incomplete, Complete, TooLarge };
    // One read of the client into the request head; Complete once its empty
    // line (or the line end of a one-line request) is there.
    HeadResult ReceiveRequest();
    // 1 to go on, 0 for a malformed request, -1 when already answered.
    int ParseRequest(bool headTooLarge);
    // The request is complete: parse and act on it.
    void OnRequestHead(HeadResult result);
    // Logs, asks the rights again and hands the request to its protocol.
    void DispatchRequest();
    void SendErrorPage(const HTTPErrorPage& page, const std::string& detail = {});
    void SendErrorPage(const std::string& status, const std::string& title, const std::string& description);
    // Regular files only; anything else gets the 403 page.
    void ServeLocalFile(const std::string& path);
    // Sends an answer of the engine's own and closes the client gracefully.
    void SendFinalAnswer(const std::string& bytes);
    // Shuts the sending side down, drains the client briefly, closes it.
    void CloseClientGracefully();
    // Turns the client's notifications off for good: its answer follows,
    // then the close, and sends on a silent socket arm nothing.
    void SilenceClient();
    void CloseServerSocket();
    // Handlers of the other protocols (FTPOverHTTP.cpp, SSLTunnel.cpp).
    void FTPProcessRequest();
    void SSLPreProcessRequest();
    // FTP over HTTP: the control connection's replies, the data connection,
    // the client's upload bytes and the closes (FTPOverHTTP.cpp).
    void OnFTPControlData();
    void OnFTPData();
    void OnFTPUploadData();
    void OnFTPControlClosed();
    void OnFTPDataClosed();
    void OnFTPClientClosed();
    bool FTPReceiveResponse();
    void FTPProcessResponse();
    void SendFTPCommand(int number, const std::string& argument = {});
    void SendFTPHead(const std::string& contentType);
    void RelayFTPDownload(bool all);
    void ReadListing();
    void ListingBytes(const char* data, int length);
    void ListingLine(const std::string& name, const std::string& details, bool directory);
    void ListingHeader();
    void ListingFooter();
    void FinishFTPTransfer();
    void CheckUploadComplete();
    // Sends bytes of the uploaded file on the data connection.
    void SendUploadBytes(const char* data, std::size_t length);
    void CloseDataSocket();
    void FTPFailurePage(const HTTPErrorPage& page);
    std::string ListingPath() const;
    static std::string GetIconURL(const std::string& name, bool directory);

    // ---- forwarding (WWWSessionForwarding.cpp) ----------------------------------
    void CheckCache();
    void HTTPProcessRequest();
    // The request line and headers as they go to the server.
    std::string BuildServerRequest();
    // Client bytes after the head go on to the server (a request body).
    bool RelaysClientBody() const;
    void RelayClientData();
    // A read notification of the server socket.
    void OnServerData();
    bool ReceiveResponse();
    void ParseResponse();
    void ProcessResponse();
    // What is waiting on the server socket, block by block, leaving its read
    // notification disarmed: all of it, kBlocksPerRead blocks with more to
    // come, or everything up to the server's end of stream.
    enum class RelayResult { Drained, More, ServerEnded };
    RelayResult RelayServerBlocks();
    // One block in the transfer buffer to the cache file and the client.
    void RelayResponseData();
    void CreateCacheFile();
    void FinishCacheFile(bool complete);
    // Is the stored body all the server announced?
    bool StoredBodyComplete(bool requireLength) const;
    // May this response be kept (status, framing, the server's directives)?
    bool ResponseStorable() const;
    bool SendCachedResource();
    // The server closed: the rest of its data, then the end.
    void OnServerClosed();
    // After the server's last byte: the cache file, both closes, the end.
    void FinishResponse();
    void OnClientClosed();
    // Is this close notification of the server socket one for an earlier
    // socket of the same number? Relays what the socket holds meanwhile.
    bool ServerCloseIsStale();

    // Runs only while the session has not been ended.
    bool Ended() const { return GetEndCount() != 0; }
    unsigned ThreadNumber() const { return m_ThreadNumber != 0 ? m_ThreadNumber : static_cast<unsigned>(Id()); }

    // ---- data ---------------------------------------------------------------------
    char m_TransferBuffer[kTransferBufferSize + 1];
    int m_TransferLength = 0;

    bool m_RequestReceived = false;
    bool m_ResponseHeadComplete = false;
    std::string m_RequestHead;
    std::string m_ResponseHead;
    std::string m_HandedOver;
    std::string m_ClientBody; // client bytes that came with the head

    // Parsed request; written on the session thread under m_RequestLock,
    // which readers on other threads (rights, filters, the session list) take.
    mutable std::mutex m_RequestLock;
    std::string m_Method;
    std::string m_Scheme;
    ProtocolKind m_Kind = ProtocolKind::None;
    std::string m_Path;
    std::string m_Version;
    CHTTPHeaderList m_RequestHeaders;
    std::string m_CacheKey;
    std::string m_PostText;
    std::string m_Query;
    std::string m_PortText;
    bool m_NonProxyRequest = false;
    // The client's own If-Modified-Since ("" without one).
    std::string m_ClientModifiedSince;

    CHTTPResponseHead m_Response;
    bool m_ResponseStarted = false; // bytes of a server response went to the client

    // Cache work.
    std::optional<CCacheEntry> m_CachedEntry;
    std::unique_ptr<CCacheEntry> m_NewEntry;
    CCacheFileWriter m_CacheFile;
    CacheState m_CacheState = CacheState::Fetch;
    bool m_Cacheable = false;
    bool m_Storing = false;

    // FTP.
    std::string m_FTPUser;
    std::string m_FTPPassword;
    X1Socket m_DataSocket;
    std::string m_FTPReplyLine;
    std::uint32_t m_FTPReplyCode = 0;
    std::uint32_t m_FTPMultiLineCode = 0;
    std::string m_FTPMultiLineText;
    int m_FTPLastCommand = 0;
    int m_FTPTransferMode = 0; // 0 listing, 1 download, 2 upload
    std::string m_ListingLine;
    std::uint64_t m_UploadLength = 0;
    // Bytes of the uploaded file sent on the data connection: counted here,
    // not by the socket, whose count also holds the SOCKS4 or CONNECT
    // request of connect methods 2 and 4 and ends at 4 GiB.
    std::uint64_t m_FTPUploaded = 0;
    bool m_FTPHeadSent = false;     // the answer's head went to the client
    bool m_FTPDataClosed = false;   // the server closed the data connection
    bool m_FTPUploadDone = false;   // all the body went; the final reply decides

    // Flow.
    bool m_ClientDataPending = false;
    bool m_RequestSent = false;

    WWWSessionSettings m_Settings;
    unsigned m_ThreadNumber = 0; // the session thread's number, once it runs

private:
    void Construct();
};
