// The engine's one socket type: a TCP or UDP socket whose failures surface as
// X1SocketException, with notifications routed to the owning thread (as
// thread messages) or to a callback on the notification window's thread, and
// receives that wait for a line or a fixed amount with a time-out.
//
// Routing: a socket created or attached without a callback belongs to the
// calling thread, which gets WM_X1SOCKET_ACCEPT/READ/WRITE/CLOSE (wParam =
// the socket, lParam 0) in its queue for the events of its mask. With a
// callback (SetCallback before Create/Attach) the callback, or else the
// virtual On... handler, runs on the window's thread.
//
// The notification window is created by the first X1Socket (or by
// InitializeNotifications) on the constructing thread, which must dispatch
// window messages for the life of the process.
#pragma once

#include "net/LinkCipher.h"
#include "net/X1SocketException.h"
#include "platform/Messages.h"
#include "platform/Object.h"
#include "platform/Sockets.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Socket notification to the X1SocketWindow (wParam socket, lParam event and error).
constexpr std::uint32_t WM_X1SOCKET_NOTIFY = px::WM_USER + 1;
// Thread messages to the socket's owner thread; wParam is the socket.
constexpr std::uint32_t WM_X1SOCKET_ACCEPT = px::WM_USER + 2;
constexpr std::uint32_t WM_X1SOCKET_READ = px::WM_USER + 3;
constexpr std::uint32_t WM_X1SOCKET_WRITE = px::WM_USER + 4;
constexpr std::uint32_t WM_X1SOCKET_CLOSE = px::WM_USER + 5;

class X1Socket : public px::Object {
    PX_DECLARE_DYNCREATE(X1Socket)

public:
    enum IoMode : std::uint32_t { Stream = 0, Datagram = 1, OverlappedHandle = 2 };
    // Create's type argument.
    static constexpr int kStream = 1;
    static constexpr int kDatagram = 2;

    // Event masks of the engine (FD_ bits of platform/Sockets.h).
    static constexpr std::uint32_t kMaskTimedReceive = px::FD_READ | px::FD_CLOSE; // 33

    using Callback = void (*)(void* userData, X1Socket* socket, std::uint32_t event);

    static constexpr int kCipherBufferSize = 8192;
    static constexpr int kFormatBufferSize = 8096;
    static constexpr int kLinePeekSize = 255;
    // A line without a line feed is not gathered beyond this many bytes.
    static constexpr std::size_t kMaxLineLength = 65536;
    static constexpr std::size_t kFileChunkSize = 65536;

    X1Socket();
    ~X1Socket() override;
    X1Socket(const X1Socket&) = delete;
    X1Socket& operator=(const X1Socket&) = delete;

    // The process-wide I/O mode new sockets start with (Stream at first).
    static void SetDefaultIoMode(IoMode mode);
    static IoMode GetDefaultIoMode();
    // Creates the notification window (and the worker thread) on the calling
    // thread now, unless it exists. Raises X1SocketException(0, ...) on failure.
    static void InitializeNotifications();

    // Handles. type kStream (TCP) or kDatagram (UDP, and the mode becomes Datagram).
    void Create(int type);
    virtual void Attach(px::SOCKET handle);
    // Gives the handle up without closing it (routing removed); -1 if none.
    px::SOCKET Detach();
    void Close();
    px::SOCKET GetHandle() const { return m_handle; }
    bool IsConnected() const { return m_connected; }
    IoMode GetIoMode() const { return m_ioMode; }
    void SetIoMode(IoMode mode) { m_ioMode = mode; }

    // address: dotted text, or null for any address. No name lookup here:
    // any other text fails with 10022.
    void Bind(std::uint16_t port, const char* address = nullptr);
    void Listen(int backlog);
    // The accepted handle; attach it to a fresh X1Socket.
    px::SOCKET Accept();
    // Resolves host (dotted text, else a lookup), connects (waits), then runs
    // ClientHandshake when SetLinkParameters asked for it.
    virtual void Connect(const std::string& host, std::uint16_t port);

    // Notifications.
    void SetCallback(Callback callback, void* userData);
    void SetEventMask(std::uint32_t mask);
    std::uint32_t GetEventMask() const { return m_eventMask; }
    void EnableNotifications();
    void DisableNotifications();
    bool NotificationsOn() const { return m_notificationsOn; }

    // Keeps a socket's notifications off while a loop drains it: every
    // Receive with notifications on re-arms them, so a loop of receives would
    // queue one notification per pass ahead of every other socket's. Resume()
    // arms them again and raises what that raises; if the scope is left by an
    // exception instead, they are armed again and a second failure is dropped
    // so that the first one is reported.
    class NotificationPause {
    public:
        explicit NotificationPause(X1Socket& socket);
        ~NotificationPause();
        NotificationPause(const NotificationPause&) = delete;
        NotificationPause& operator=(const NotificationPause&) = delete;
        void Resume();
    private:
        X1Socket* m_socket; // null when nothing was paused or it has resumed
    };

    // Data. Receive, ReceiveFrom and Peek never wait: with nothing pending
    // they return 0. Send, SendTo, Receive, ReceiveFrom and the fixed-amount
    // receive go through the link cipher when it is on; Peek never does.
    virtual int Send(const void* data, int length);
    // host null: the broadcast address 255.255.255.255.
    virtual int SendTo(const void* data, int length, std::uint16_t port, const char* host);
    virtual int Receive(void* buffer, int size);
    virtual int ReceiveFrom(void* buffer, int size, std::string& fromAddress, std::uint16_t& fromPort);
    virtual int Peek(void* buffer, int size);
    int BytesAvailable();
    // Formats into an 8096-byte buffer and sends the text without its
    // terminator; a longer text is cut to what fits.
    int SendFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int SendFormattedV(const char* format, va_list args);
    // Sends the whole of an open file from its start (POSIX descriptor).
    void SendFile(int fileDescriptor);

    // ---- the relay's non-waiting transfers ----
    // One receive of what is waiting, up to size bytes (deciphered when the
    // cipher is on). Never waits and asks no count first; 0 when nothing is
    // waiting or the peer's end of stream has been reached (HasReachedEnd;
    // its close notification follows). It leaves the read notification
    // disarmed: a loop of these ends with RearmRead, or the next data is
    // never reported. A relay that stops reading because the other side is
    // full does not re-arm, so the sender is held back by TCP itself.
    int ReceiveWaiting(void* buffer, int size);
    // Copies up to size waiting bytes without taking them (a plain socket
    // only: no cipher). The bytes; 0 at the end of the stream; -1 when
    // nothing waits. Does not re-arm the read notification.
    int PeekWaiting(void* buffer, int size);
    void RearmRead();
    // True once a receive has met the peer's end of stream.
    bool HasReachedEnd() const { return m_reachedEnd; }
    // Sends what the connection takes now and keeps the rest in this
    // socket's backlog (enciphered already when the cipher is on), arming
    // the write notification (1028) for when the peer has read. True when
    // everything went out; false while a backlog remains: feed no more
    // until FlushBacklog returns true. Errors raise as Send does. While a
    // backlog exists, write to the socket only through these calls (a plain
    // Send would go out ahead of the backlog).
    bool SendWithoutWaiting(const void* data, int length);
    // Sends what it can of the backlog; true when it is empty.
    bool FlushBacklog();
    bool HasBacklog() const;
    std::size_t BacklogSize() const;
    // The same pass-through without copying the bytes through the process:
    // what is waiting on from (up to max bytes) moves to this socket through
    // a kernel pipe of this socket's (made on first use). Returns the bytes
    // taken from from (0 when nothing waits or from has reached its end);
    // backlogged is set when this socket could not take them all: the rest
    // is its backlog, as with SendWithoutWaiting. Only when
    // CanSpliceFrom(from): no cipher on either side, and a pipe to be had.
    bool CanSpliceFrom(const X1Socket& from);
    std::size_t SpliceFrom(X1Socket& from, std::size_t max, bool& backlogged);
    // Shuts down the sending direction (the peer reads the end of stream).
    void ShutdownSending();

    // Limits Connect from now on: it gives up after timeoutMs with 10060
    // ("Connection to Remote Host timed out"), and at once with 10053 when
    // the watched socket (normally the client connection the attempt is
    // made for; -1 for none) is closed by its peer. 0 waits as long as the
    // system does.
    void SetConnectLimits(std::uint32_t timeoutMs, px::SOCKET abandonWhenClosed);

    // Waits up to timeoutMs for a line; returns its length, line feed
    // included. A short line without a line feed means the peer closed.
    int RecvLine(std::string& line, std::uint32_t timeoutMs);
    // Waits up to timeoutMs for count bytes; a result below count means the
    // peer closed.
    int RecvFixedAmount(void* buffer, int count, std::uint32_t timeoutMs);

    std::uint32_t GetBytesSent() const { return m_bytesSent; }
    std::uint32_t GetBytesReceived() const { return m_bytesReceived; }
    void ResetByteCounters() { m_bytesSent = 0; m_bytesReceived = 0; }

    std::string GetLocalAddress();
    std::uint16_t GetLocalPort();
    std::string GetPeerAddress();
    std::uint16_t GetPeerPort();

    // Notification handlers for sockets routed to this object without a
    // callback; they run on the window's thread. Nothing here.
    virtual void OnAccept();
    virtual void OnRead();
    virtual void OnWrite();
    virtual void OnClose();

    // The authenticated link (net/X1SocketLink.cpp).
    void SetLinkParameters(std::uint8_t clientType, bool requireDirect, std::uint32_t serverUserMode,
                           const std::string& userName, const std::string& password);
    void ClientHandshake();
    void ServerHandshake();
    bool IsCipherOn() const { return m_cipherOn; }
    // After a successful handshake: the user the link is logged in as (on
    // the server the name received, unless the user is fixed) and the client
    // type it runs as (a type-2 server takes a client announcing 3 as 3).
    const std::string& GetLinkUserName() const { return m_userName; }
    std::uint8_t GetLinkClientType() const { return m_clientType; }

    // The address of host (dotted text or a name). A failed lookup raises
    // 10022 with the "HostnameLookupFailed" text.
    static std::uint32_t ResolveHost(const std::string& host);
    // Hands the "NameServers" value of the "Settings" key (comma-separated
    // ip[:port], empty for the system's) to the resolver. ResolveHost calls it.
    static void ApplyNameServerSetting();

    // Time-out of a send or receive in mode OverlappedHandle:
    // length x perByteMs + baseMs (10 and 10000 unless changed).
    static std::uint32_t OverlappedTimeout(std::size_t length);
    // For tests that cannot wait for the real formula.
    static void SetOverlappedTimeoutFormula(std::uint32_t baseMs, std::uint32_t perByteMs);

protected:
    // Where the cipher hooks into the data path. in and out may be the same.
    void EncipherOutgoing(const void* in, void* out, std::size_t length);
    void DecipherIncoming(const void* in, void* out, std::size_t length);
    std::uint8_t* CipherBuffer();

    // Atomic: other threads ask whether a session's sockets are open (the
    // dialer's idle check walks every session) while the owner closes them.
    std::atomic<px::SOCKET> m_handle{px::INVALID_SOCKET};
    Callback m_callback = nullptr;
    void* m_callbackData = nullptr;
    std::atomic<std::uint32_t> m_eventMask{0};
    std::atomic<bool> m_notificationsOn{true};
    IoMode m_ioMode;
    std::atomic<bool> m_connected{false};
    std::uint32_t m_ioTimeout = 0; // of the last overlapped transfer
    std::atomic<std::uint32_t> m_bytesSent{0};
    std::atomic<std::uint32_t> m_bytesReceived{0};

    // Link state (see X1SocketLink.cpp).
    bool m_handshakeOnConnect = false;
    bool m_cipherOn = false;
    std::uint32_t m_serverUserMode = 0;
    bool m_requireDirect = false;
    std::unique_ptr<std::uint8_t[]> m_cipherBuffer; // kCipherBufferSize bytes
    std::string m_userName;
    std::string m_password;
    std::string m_challenge;
    std::uint8_t m_clientType = 0;
    CLinkCipher m_cipher;

    // Relay state: raw bytes accepted by SendWithoutWaiting and not sent yet.
    std::vector<std::uint8_t> m_backlog;
    std::unique_ptr<px::SocketPipe> m_pipe; // older than m_backlog's bytes
    bool m_pipeFailed = false;
    bool m_reachedEnd = false;
    std::uint32_t m_connectTimeoutMs = 0;
    px::SOCKET m_connectWatch = px::INVALID_SOCKET;

private:
    friend class X1SocketWindow;

    void Register();
    void Unregister();
    void Raise(int code);
    px::SocketAddress LocalName();
    px::SocketAddress PeerName();
    // One send of exactly length raw bytes in the current mode.
    void SendRaw(const void* data, std::size_t length, const px::SocketAddress* to);
    // One receive of at most size bytes (already known to be pending).
    int ReceiveRaw(void* buffer, std::size_t size, int flags, px::SocketAddress* from);
    void DiscardEmptyDatagram();
    // A receive or peek found nothing: re-enable the read notification.
    void NothingPending();
    void RestoreAfterTimedReceive(bool wasOn, px::ThreadId caller);
    // True when the peer has closed and nothing is left to read.
    bool StreamHasEnded();
    // Sends raw bytes without waiting; the count the connection took.
    std::size_t SendNow(const std::uint8_t* data, std::size_t length);
    void ArmWriteNotification();
};
