// IPv4 stream and datagram sockets with Windows Sockets error numbers and
// window-message notification.
//
// Every failing call returns SOCKET_ERROR (or INVALID_SOCKET) and leaves a
// Windows Sockets error number (10000 and up) in the calling thread's socket
// error (WSAGetLastError). Addresses and ports are in host byte order.
//
// Notification (AsyncSelect): one poller thread watches every socket that has
// a non-zero mask and posts the window's message with wParam = the socket
// (use NotificationSocket) and lParam = MakeSelectLParam(event, error). Each
// event is posted once and again only after its re-enabling call:
//   FD_READ    after the next Recv/RecvFrom (peeks included);
//   FD_ACCEPT  after the next Accept;
//   FD_WRITE   once the socket is connected (connect, accept) and again after
//              a Send/SendTo failed with WSAEWOULDBLOCK;
//   FD_CONNECT once when a non-blocking connect completes (lParam has the error);
//   FD_CLOSE   once when the peer has closed, after all its data has been
//              read; at once (with error 10054) when the connection is reset.
// Every AsyncSelect call re-enables all events of its mask, so conditions
// already true are posted again. A socket with a non-zero mask is
// non-blocking; a mask of 0 stops its notifications and makes it blocking.
// An accepted socket inherits the listening socket's window, message and mask.
#pragma once

#include "platform/Messages.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace px {

using SOCKET = std::int32_t;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

enum class SocketType { Stream = 1, Datagram = 2 };

// Notification events (low word of the notification's lParam).
constexpr std::uint32_t FD_READ = 0x01;
constexpr std::uint32_t FD_WRITE = 0x02;
constexpr std::uint32_t FD_OOB = 0x04;
constexpr std::uint32_t FD_ACCEPT = 0x08;
constexpr std::uint32_t FD_CONNECT = 0x10;
constexpr std::uint32_t FD_CLOSE = 0x20;

// Windows Sockets error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The calling thread's socket error.
int WSAGetLastError();
void WSASetLastError(int error);

// Windows Sockets number for a system error number.
int SocketErrorFromErrno(int systemError);

// Nothing to start on this platform; kept so that program entry reads as it
// does elsewhere. Returns 0; version is the requested version (1.1 = 0x0101).
int StartupSockets(std::uint16_t version);
void CleanupSockets();

struct SocketAddress {
    std::uint32_t address = 0; // host order; 0 = any
    std::uint16_t port = 0;
};

constexpr std::uint32_t kAnyAddress = 0;
constexpr std::uint32_t kLoopbackAddress = 0x7F000001u;
constexpr std::uint32_t kBroadcastAddress = 0xFFFFFFFFu;

// Four decimal parts 0-255 separated by dots ("10.0.0.1"); nothing else is a
// dotted address. False leaves address unchanged.
bool ParseDottedAddress(const std::string& text, std::uint32_t& address);
std::string FormatDottedAddress(std::uint32_t address);

// Send/receive flags.
constexpr int SocketPeek = 0x1;     // receive without consuming
constexpr int SocketDontWait = 0x2; // this call does not wait, even on a blocking socket
// Receive without re-enabling FD_READ: a loop that drains a socket re-enables
// it once at the end (ReenableRead) instead of on every pass.
constexpr int SocketKeepReadDisarmed = 0x4;

SOCKET CreateSocket(SocketType type);
// Closes the socket and ends its notifications; a notification already
// queued for it is recognised as stale (NotificationIsCurrent).
int CloseSocket(SOCKET s);
int Bind(SOCKET s, const SocketAddress& local);
int Listen(SOCKET s, int backlog);
// peer may be null. Re-enables FD_ACCEPT on s.
SOCKET Accept(SOCKET s, SocketAddress* peer);
// Blocking socket: waits until connected. Non-blocking socket: fails with
// WSAEWOULDBLOCK and reports FD_CONNECT / FD_WRITE when done.
int Connect(SOCKET s, const SocketAddress& remote);
// Connects and waits at most timeoutMs, whatever the socket's blocking mode.
// Gives up with WSAETIMEDOUT when the time is up, and at once with
// WSAECONNABORTED when the connection watch (a connected stream socket, or
// INVALID_SOCKET) is closed or reset by its peer meanwhile. An attempt given
// up is dissolved, so the system stops trying too.
int TimedConnect(SOCKET s, const SocketAddress& remote, std::uint32_t timeoutMs, SOCKET watch);
// how: 0 receive, 1 send, 2 both.
int Shutdown(SOCKET s, int how);

// Returns the bytes sent or received, SOCKET_ERROR on failure; a Recv of 0 on
// a stream socket is the peer's close. A blocking Send sends everything.
// Never raises SIGPIPE.
int Send(SOCKET s, const void* data, std::size_t length, int flags = 0);
int Recv(SOCKET s, void* buffer, std::size_t size, int flags = 0);
int SendTo(SOCKET s, const void* data, std::size_t length, const SocketAddress& to, int flags = 0);
// from may be null.
int RecvFrom(SOCKET s, void* buffer, std::size_t size, SocketAddress* from, int flags = 0);

// Bytes that a receive gets without waiting (FIONREAD); for a datagram socket
// the size of the next datagram. SOCKET_ERROR on failure.
int BytesAvailable(SOCKET s);
// FIONBIO. Turning a socket with a notification mask blocking fails (WSAEINVAL).
int SetNonBlocking(SOCKET s, bool nonBlocking);

enum class SocketOption {
    ReuseAddress,
    Broadcast,
    KeepAlive,
    NoDelay,       // TCP_NODELAY
    SendBuffer,    // bytes
    ReceiveBuffer, // bytes
    Linger,        // seconds; a negative value turns lingering off
    Error,         // get only: the pending error (as a Windows Sockets number), cleared
    Type,          // get only: 1 stream, 2 datagram
    AcceptConn,    // get only: 1 for a listening socket
};
int SetSocketOption(SOCKET s, SocketOption option, int value);
int GetSocketOption(SOCKET s, SocketOption option, int& value);

int GetSockName(SOCKET s, SocketAddress& local);
int GetPeerName(SOCKET s, SocketAddress& peer);

// Waits up to timeoutMs for the socket to have bytes to read (or to be
// closed by its peer): 1 when it has, 0 on time-out, SOCKET_ERROR on failure.
int WaitReadable(SOCKET s, std::uint32_t timeoutMs);

// Window-message notification (see the top of this file).
int AsyncSelect(SOCKET s, WindowHandle window, std::uint32_t message, std::uint32_t mask);
// The re-enabling step of a receive, on its own (after receives made with
// SocketKeepReadDisarmed).
void ReenableRead(SOCKET s);

// The thread whose message wait watches s for its notifications (0: the
// poller thread, the default). Where they are posted does not change (the
// window, or the router's choice); a thread that receives them itself and
// waits for its messages notices them without a hop through the poller.
// When that thread ends, the poller watches s again. SOCKET_ERROR when s is
// not a socket.
int SetSocketWatcher(SOCKET s, ThreadId thread);

// The poller offers every notification to the router first (on the poller
// thread, no lock held). True: the router has delivered it (for example
// straight to the thread that owns the socket, saving a hop through the
// window's thread); false: it is posted to the window as usual. One router
// per process; null removes it.
using NotificationRouter = bool (*)(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);
void SetNotificationRouter(NotificationRouter router);

// For tests that must set up an exact interleaving with the poller: called on
// the poller thread for each socket a wait has reported, before the poller
// takes its lock to act on the report. Null (the default) removes it.
using PollerReportHook = void (*)(SOCKET reported);
void SetPollerReportHook(PollerReportHook hook);

inline LPARAM MakeSelectLParam(std::uint32_t event, std::uint32_t error)
{
    return static_cast<LPARAM>((error & 0xFFFFu) << 16 | (event & 0xFFFFu));
}
inline std::uint32_t SelectEvent(LPARAM lParam) { return static_cast<std::uint32_t>(lParam) & 0xFFFFu; }
inline std::uint32_t SelectError(LPARAM lParam) { return (static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFFu; }

// The socket of a notification's wParam. The poller keeps a per-socket serial
// number above the low 32 bits, so that a notification that was queued before
// its socket was closed is not taken for a new socket that got the same number.
inline SOCKET NotificationSocket(WPARAM wParam) { return static_cast<SOCKET>(wParam & 0xFFFFFFFFu); }
// False when the socket of this notification has been closed since it was posted.
bool NotificationIsCurrent(WPARAM wParam);

// A kernel pipe that moves stream bytes from one socket to another without
// copying them through the process (splice(2)), for relays that pass bytes
// through unchanged. Nothing waits. The pipe is made on Open and closed
// with the object.
class SocketPipe {
public:
    SocketPipe() = default;
    ~SocketPipe();
    SocketPipe(const SocketPipe&) = delete;
    SocketPipe& operator=(const SocketPipe&) = delete;
    // False (socket error set) when no pipe can be made now.
    bool Open();
    bool IsOpen() const { return read_ >= 0; }
    // Moves up to max bytes waiting on s into the pipe. The bytes moved; 0 at
    // the end of the stream; SOCKET_ERROR with WSAEWOULDBLOCK when nothing
    // waits or the pipe is full. Like a receive with SocketKeepReadDisarmed
    // it does not re-enable FD_READ.
    int Fill(SOCKET s, std::size_t max);
    // Moves what the pipe holds to s. The bytes moved; SOCKET_ERROR with
    // WSAEWOULDBLOCK when s takes nothing now (FD_WRITE is re-enabled, as
    // after a send that had to wait).
    int Drain(SOCKET s);
    std::size_t Pending() const { return pending_; }

private:
    int read_ = -1;
    int write_ = -1;
    std::size_t pending_ = 0;
};

// Blocking transfer with a time-out, whatever the socket's blocking mode
// (the socket-handle file I/O of the original platform).
// TimedSend sends all of data; on time-out it fails with WSAETIMEDOUT. Either
// way *transferred (may be null) gets the bytes that went out.
int TimedSend(SOCKET s, const void* data, std::size_t length, std::uint32_t timeoutMs,
              std::size_t* transferred);
// TimedRecv waits up to timeoutMs for data, then receives what is there (up to
// size). 0 at the end of the stream; WSAETIMEDOUT when nothing came.
int TimedRecv(SOCKET s, void* buffer, std::size_t size, std::uint32_t timeoutMs);

} // namespace px
