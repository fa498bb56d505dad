// CTwoEndTCPSession: the base of every session that joins a client to a
// server. On top of the client side of CTCPSession it owns the server
// socket, remembers which server it talks to (session properties 2 and 3),
// keeps the server-side byte counts, and reaches the server the way its
// service says:
//
//   0  directly
//   1  through an upstream proxy (proxy server and port; the session then
//      speaks its own protocol to that proxy)
//   2  through a SOCKS4 server (a CONNECT request, an 8-byte reply)
//   4  through an HTTP proxy's CONNECT tunnel
//
// A protocol is written as a subclass that finds its destination, connects
// and relays:
//
//     class CMappingSession : public CTwoEndTCPSession {
//         void Initialize() override
//         {
//             SetServer("192.0.2.7", 25);
//             ServerSocket().Create(X1Socket::kStream);
//             CheckDialFirst();
//             ConnectToServer(ServerSocket(), GetServerHost(), GetServerPort());
//             ServerSocket().SetEventMask(kClientEventMask);
//         }
//         void OnRead(px::SOCKET s, px::LPARAM) override
//         {
//             try { RelayData(s); }
//             catch (const X1SocketException& e) { ...its error line...; EndSession(kExitRefused); }
//         }
//         void OnClose(px::SOCKET s, px::LPARAM) override { ... RelayClose(s) likewise ... }
//     };
//
// The framework does the rest: thread, registration, rights, logs,
// accounting, idle time-out and the way out.
#pragma once

#include "framework/TCPSession.h"
#include "net/X1Socket.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CTwoEndTCPSession : public CTCPSession {
    PX_DECLARE_SERIAL(CTwoEndTCPSession)
public:
    // Connect methods.
    static constexpr std::uint32_t kConnectDirect = 0;
    static constexpr std::uint32_t kConnectUpstreamProxy = 1;
    static constexpr std::uint32_t kConnectSOCKS4 = 2;
    static constexpr std::uint32_t kConnectHTTPTunnel = 4;

    static constexpr int kRelayBufferSize = 2048;
    // Relay blocks moved per read notification at most (of the original
    // 2048-byte blocks; kept for source compatibility).
    static constexpr int kRelayBlocksPerRead = 32;
    // The relay moves what is waiting in receives of up to this many bytes
    // (a buffer on the session thread's stack, touched only by sessions
    // that relay), and at most kRelayBytesPerPass per notification so that
    // one busy side does not starve the other or the message loop.
    static constexpr int kRelayPassBufferSize = 65536;
    static constexpr std::size_t kRelayBytesPerPass = std::size_t{1} << 20;
    // A pass that passes bytes through unchanged copies its first receive of
    // up to this many bytes; what follows a full one is spliced.
    static constexpr int kRelayCopiedBeforeSplice = 16384;
    // "ConnectTimeout" (seconds, under "Settings"): how long a connect out
    // may take before it fails with 10060.
    static constexpr std::uint32_t kDefaultConnectTimeoutSeconds = 30;
    // How long the SOCKS4 server or the HTTP proxy may take to answer.
    static constexpr std::uint32_t kReplyTimeoutMs = 30000;
    static constexpr std::size_t kMaxSOCKSUserId = 80;
    // A CONNECT reply's header lines are read up to this many bytes.
    static constexpr std::size_t kMaxTunnelReplyBytes = 16384;

    CTwoEndTCPSession();
    explicit CTwoEndTCPSession(px::SOCKET acceptedHandle);
    // Closes the server socket if still open.
    ~CTwoEndTCPSession() override;

    // The service's connect-out settings (copied before the thread starts).
    void TakeConnectSettings(std::uint32_t connectMethod, const std::string& proxyServer, std::uint32_t proxyPort,
                             const std::string& socksUserId);
    std::uint32_t GetConnectMethod() const { return m_ConnectMethod; }
    const std::string& GetProxyServer() const { return m_ProxyServer; }
    std::uint32_t GetProxyPort() const { return m_ProxyPort; }

    // The destination as the session names it.
    void SetServer(const std::string& host, std::uint32_t port);
    std::string GetServerHost() const;
    std::uint32_t GetServerPort() const;

    X1Socket& ServerSocket() { return m_ServerSocket; }

    bool UsesLocalAddress(const std::string& address) override;
    std::uint32_t ServerBytesSent() const override;
    std::uint32_t ServerBytesReceived() const override;
    std::uint32_t ServerBytesTotal() const override;
    std::uint32_t AllBytesTotal() const override;
    // 2 the destination host, 3 its port; the rest as every session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;

    // Nothing here; every protocol overrides read and close.
    void OnAccept(px::SOCKET socket, px::LPARAM lParam) override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnWrite(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    // Connects the server socket (already created by the caller) to host:port
    // by the connect method; for methods 2 and 4 the proxy's reply has been
    // consumed when it returns. Raises X1SocketException on failure, also for
    // a connect method this session does not know, and before connecting
    // for a destination the rules of net/ConnectOutRules.h refuse. A host
    // name is looked up once: methods 0 and 2 connect to (or ask for) the
    // address that was checked, and method 4 asks the HTTP proxy for it
    // (for the name itself only when this gateway cannot look it up). Before
    // connecting, the server socket is limited to "ConnectTimeout" and
    // gives up at once when the client closes (SetConnectLimits).
    virtual void ConnectToServer(X1Socket& server, const std::string& host, std::uint32_t port);

    // Write notifications drive the back-pressure below; then OnWrite.
    bool OnThreadMessage(const px::Message& msg) override;

    // The connect time-out in milliseconds ("ConnectTimeout" under
    // "Settings", seconds; missing or 0 gives 30 s).
    static std::uint32_t ConnectTimeoutMs();

protected:
    // The relay of a session that passes bytes through unchanged. Both raise
    // X1SocketException; the protocol logs it with its own line and ends.
    // A read notification: what is waiting on that side goes to the other in
    // blocks of up to 2048 bytes, at most kRelayBlocksPerRead of them
    // (notifications of other sockets are ignored).
    void RelayData(px::SOCKET socket);
    // A close notification: drains that side into the other. When the
    // server has closed (or both sides have), both sockets are closed once
    // the client has been sent everything and the session ends (code 0).
    // When the client has finished sending, its end is passed on (the
    // server's sending direction is shut down) and the server's reply is
    // still relayed until the server closes too.
    void RelayClose(px::SOCKET socket);

    // Back-pressure. Nothing in the relay waits for a peer: bytes a side
    // cannot take now wait in its socket's backlog (X1Socket::
    // SendWithoutWaiting), and the side feeding it is not read (its read
    // notification stays disarmed) until the backlog has gone out. The
    // idle time-out therefore still ends a session whose peer does not
    // read. Sessions with relay rules of their own use these building
    // blocks in their OnRead / OnClose:
    //
    //   if (WaitForBacklog(socket, false, lParam)) return; // held back
    //   ... RelayPass(from, to, edit, context) ...
    //
    // WaitForBacklog: true when the side that socket's bytes go to still
    // holds a backlog it cannot send now; the notification is remembered
    // and delivered again (OnRead, or OnClose when isClose) once the
    // backlog has gone out. A close remembered wins over a read.
    bool WaitForBacklog(px::SOCKET socket, bool isClose, px::LPARAM lParam);
    // Remembers a notification of socket to deliver again on the other
    // side's next write notification (what WaitForBacklog does).
    void ResumeWhenWritable(px::SOCKET socket, bool isClose, px::LPARAM lParam);
    enum class PassResult {
        Drained,    // everything waiting has gone on (or the pass bound was reached)
        Backlogged, // the receiving side is full; reading resumes when it has taken it
        Finished,   // the receiving side had gone; the session has ended normally
    };
    // Moves what is waiting on from to to; edit (may be null) may change the
    // bytes in place before they go (context is handed to it). Re-arms from's
    // read notification unless Backlogged. Raises X1SocketException.
    using RelayEdit = void (*)(void* context, char* data, int length);
    // True when edit would leave these bytes as they are: they may then go
    // on without entering the process.
    using RelayUnchanged = bool (*)(void* context, const char* data, int length);
    PassResult RelayPass(X1Socket& from, X1Socket& to, RelayEdit edit = nullptr, void* context = nullptr,
                         RelayUnchanged unchanged = nullptr);
    // The rest of a pass (up to max bytes) through to's kernel pipe.
    PassResult SplicePass(X1Socket& from, X1Socket& to, std::size_t max);
    // Up to max bytes through to's kernel pipe, added to moved; false when
    // that ends the pass (ended says how: Backlogged or Finished).
    bool SpliceSome(X1Socket& from, X1Socket& to, std::size_t max, std::size_t& moved, PassResult& ended);
    // Closes the server socket now and the client socket once its backlog
    // has gone out, then ends the session (code 0).
    void CloseWhenFlushed();

    // Closes the client and the server socket where open; a failing close
    // is dropped (closing is all that is left to do then).
    void CloseSockets();

    X1Socket m_ServerSocket;

private:
    // The sockets a notification for socket reads from and writes to; false
    // for a socket that is neither side.
    bool RelayEnds(px::SOCKET socket, X1Socket*& from, X1Socket*& to);
    // The end for a relay whose receiving side has gone after it finished.
    void FinishRelay();
    // Sends the client's backlog on a write notification while closing.
    void FlushBeforeClose();

    enum class Waiting : std::uint8_t { Nothing, Read, Close };
    // Notifications held back by a backlog, per source side (0 client, 1 server).
    Waiting m_Waiting[2] = {Waiting::Nothing, Waiting::Nothing};
    px::LPARAM m_WaitingLParam[2] = {0, 0};
    bool m_ClientFinished = false; // the client's end has been passed on
    bool m_Closing = false;        // CloseWhenFlushed is waiting for the client's backlog
    // host names the destination in failure texts; address and target are
    // what the SOCKS4 server and the HTTP proxy are asked for.
    void ConnectSOCKS4(X1Socket& server, const std::string& host, std::uint32_t address, std::uint16_t port);
    void ConnectHTTPTunnel(X1Socket& server, const std::string& host, const std::string& target, std::uint16_t port);

    mutable std::mutex m_ServerLock; // server host, port and local address
    std::string m_ServerLocalAddress;
    std::string m_ServerHost;
    std::uint32_t m_ServerPort = 0;
    std::uint32_t m_ConnectMethod = kConnectDirect;
    std::string m_ProxyServer;
    std::uint32_t m_ProxyPort = 0;
    std::string m_SOCKSUserId;
    char m_RelayBuffer[kRelayBufferSize];
};
