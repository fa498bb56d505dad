#include "net/X1Socket.h"

#include "config/RegistryAccess.h"
#include "net/X1SocketThread.h"
#include "net/X1SocketWindow.h"
#include "platform/Exceptions.h"
#include "platform/HostLookup.h"
#include "platform/Sync.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

PX_IMPLEMENT_DYNCREATE(X1Socket, px::Object)

namespace {

// Process-wide settings, atomic because sockets on different threads read them while they may be
// changed. The two time-out values are read at each timed transfer.
std::atomic<X1Socket::IoMode> g_defaultIoMode{X1Socket::Stream};
std::atomic<std::uint32_t> g_overlappedBaseMs{10000};
std::atomic<std::uint32_t> g_overlappedPerByteMs{10};

// The first "%s" becomes value, "%%" a percent sign; anything else stays as
// written. Override texts come from the registry and are never used as a
// format of their own.
std::string InsertText(const std::string& pattern, const std::string& value)
{
    std::string out;
    bool inserted = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A doubled percent sign is consumed as a pair, so "%%s" gives the text "%s" and not the
        // value. A lone percent sign at the end is copied.
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's' && !inserted) {
                out += value;
                inserted = true;
                ++i;
                continue;
            }
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

} // namespace

// The default mode is copied once, so a later SetDefaultIoMode does not change sockets that
// already exist.
X1Socket::X1Socket() : m_ioMode(g_defaultIoMode.load())
{
    X1SocketWindow::Instance();
}

X1Socket::~X1Socket()
{
    // An exception leaving a destructor would end the program, so a failing close is dropped here.
    // Callers that need to know call Close themselves first.
    try {
        Close();
    } catch (const X1SocketException&) {
    }
}

void X1Socket::SetDefaultIoMode(IoMode mode) { g_defaultIoMode = mode; }
X1Socket::IoMode X1Socket::GetDefaultIoMode() { return g_defaultIoMode; }
void X1Socket::InitializeNotifications() { X1SocketWindow::Instance(); }

std::uint32_t X1Socket::OverlappedTimeout(std::size_t length)
{
    // Worked out in 64 bits, so a long transfer cannot wrap to a short limit. With the starting
    // values, 2048 bytes get 2048 * 10 + 10000 = 30480 ms.
    std::uint64_t t = static_cast<std::uint64_t>(length) * g_overlappedPerByteMs + g_overlappedBaseMs;
    // INFINITE would mean waiting without limit, so the largest result is one below it.
    return t >= px::INFINITE ? px::INFINITE - 1 : static_cast<std::uint32_t>(t);
}

void X1Socket::SetOverlappedTimeoutFormula(std::uint32_t baseMs, std::uint32_t perByteMs)
{
    g_overlappedBaseMs = baseMs;
    g_overlappedPerByteMs = perByteMs;
}

void X1Socket::Raise(int code) { throw X1SocketException(code); }

// ---- handles ---------------------------------------------------------------

void X1Socket::Register()
{
    X1SocketWindow& window = X1SocketWindow::Instance();
    // The callback decides the route, so SetCallback has to come before Create or Attach. Without
    // one, notifications go to the thread that makes this call, which should therefore be the
    // thread that handles them.
    if (m_callback)
        window.RouteToObject(m_handle, this);
    else
        window.RouteToThread(m_handle, px::CurrentThreadId());
}

void X1Socket::Unregister()
{
    // Needs the handle still in m_handle, so callers run this before they clear it.
    X1SocketWindow::Instance().RemoveRoute(m_handle);
    X1SocketThread::Instance().Forget(m_handle);
}

void X1Socket::Create(int type)
{
    // Checked before the old handle is touched: an unknown type raises and leaves an open socket
    // as it was.
    if (type != kStream && type != kDatagram) {
        px::WSASetLastError(px::WSAESOCKTNOSUPPORT);
        Raise(px::WSAESOCKTNOSUPPORT);
    }
    if (m_handle != px::INVALID_SOCKET)
        Close();
    px::SOCKET s = px::CreateSocket(type == kStream ? px::SocketType::Stream : px::SocketType::Datagram);
    if (s == px::INVALID_SOCKET)
        Raise(px::WSAGetLastError());
    m_handle = s;
    // Overrides the default mode, because receiving, splicing and the end-of-stream test choose
    // their path by m_ioMode.
    if (type == kDatagram)
        m_ioMode = Datagram;
    Register();
}

void X1Socket::Attach(px::SOCKET handle)
{
    if (handle == px::INVALID_SOCKET)
        return;
    // The object owns what it holds, so a different handle is closed first. Attaching the same
    // handle again just renews its route, and an invalid one changes nothing.
    if (m_handle != px::INVALID_SOCKET && m_handle != handle)
        Close();
    m_handle = handle;
    int type = 0;
    // The handle itself is asked for its type, as the caller passes none. If the query fails, the
    // mode stays as it is.
    if (px::GetSocketOption(handle, px::SocketOption::Type, type) == 0 && type == kDatagram)
        m_ioMode = Datagram;
    Register();
}

// Hands the open handle to the caller, who must close it from then on. Its route goes first, so
// this object gets no more of its notifications.
px::SOCKET X1Socket::Detach()
{
    px::SOCKET s = m_handle;
    if (s != px::INVALID_SOCKET) {
        Unregister();
        m_handle = px::INVALID_SOCKET;
        m_connected = false;
    }
    return s;
}

void X1Socket::Close()
{
    // Unsent bytes are discarded, not flushed; whoever needs them delivered flushes first. This
    // comes before the handle test so that an object without a socket is reset as well.
    m_backlog.clear();
    m_backlog.shrink_to_fit();
    m_pipe.reset();
    m_reachedEnd = false;
    if (m_handle == px::INVALID_SOCKET)
        return;
    px::SOCKET s = m_handle;
    // Must precede CloseSocket: once closed, the handle's number may be given to a new socket, and
    // that one's route would be removed instead.
    Unregister();
    // Cleared before closing, so a failure raises with the object already empty and a second Close
    // does not touch the handle again.
    m_handle = px::INVALID_SOCKET;
    m_connected = false;
    if (px::CloseSocket(s) != 0)
        Raise(px::WSAGetLastError());
}

void X1Socket::Bind(std::uint16_t port, const char* address)
{
    px::SocketAddress local;
    local.port = port;
    // Takes a dotted address and does no name lookup. A null address leaves the default of
    // SocketAddress in place.
    if (address && !px::ParseDottedAddress(address, local.address)) {
        px::WSASetLastError(px::WSAEINVAL);
        Raise(px::WSAEINVAL);
    }
    if (px::Bind(m_handle, local) != 0)
        Raise(px::WSAGetLastError());
}

void X1Socket::Listen(int backlog)
{
    if (px::Listen(m_handle, backlog) != 0)
        Raise(px::WSAGetLastError());
}

// Returns a bare handle with no route and no owner yet; the caller attaches it to an object or
// closes it.
px::SOCKET X1Socket::Accept()
{
    px::SOCKET s = px::Accept(m_handle, nullptr);
    if (s == px::INVALID_SOCKET)
        Raise(px::WSAGetLastError());
    return s;
}

void X1Socket::ApplyNameServerSetting() { px::SetNameServers(ReadText("Settings", "NameServers", "")); }

std::uint32_t X1Socket::ResolveHost(const std::string& host)
{
    std::uint32_t address = 0;
    // A dotted address is returned at once, without a registry read or a lookup.
    if (px::ParseDottedAddress(host, address))
        return address;
    // Applied before each lookup, so a changed name server setting takes effect without a restart.
    ApplyNameServerSetting();
    px::HostEntry entry;
    // A successful lookup without addresses counts as a failure, and of several addresses the
    // first is used.
    if (px::GetHostByName(host, entry) == 0 && !entry.addresses.empty())
        return entry.addresses.front();
    std::string text =
        InsertText(X1SocketException::LayerText("HostnameLookupFailed", "Host name lookup for '%s' failed"), host);
    // Set after the text has been built, so nothing done while building it can replace the code.
    px::WSASetLastError(px::WSAEINVAL);
    throw X1SocketException(px::WSAEINVAL, text);
}

void X1Socket::Connect(const std::string& host, std::uint16_t port)
{
    px::SocketAddress remote;
    // Resolved before notifications are touched, so a failed lookup leaves the socket's state
    // unchanged.
    remote.address = ResolveHost(host);
    remote.port = port;
    // Connecting waits; a socket with notifications armed is non-blocking.
    bool rearm = m_notificationsOn && m_eventMask != 0;
    if (rearm)
        DisableNotifications();
    // A limit of 0 selects the plain connect, and the watched handle then plays no part.
    int r = m_connectTimeoutMs != 0 ? px::TimedConnect(m_handle, remote, m_connectTimeoutMs, m_connectWatch)
                                    : px::Connect(m_handle, remote);
    // Saved at once, because arming the notifications again may overwrite the last error.
    int error = px::WSAGetLastError();
    if (rearm) {
        try {
            EnableNotifications();
        } catch (const X1SocketException&) {
            // The connect error takes precedence; a failure to re-arm is raised only when the
            // connect itself worked.
            if (r == 0)
                throw;
        }
    }
    if (r != 0)
        Raise(error);
    // Runs before m_connected is set, so a handshake that raises leaves the object not connected.
    if (m_handshakeOnConnect)
        ClientHandshake();
    m_connected = true;
}

// ---- notifications -----------------------------------------------------------

void X1Socket::SetCallback(Callback callback, void* userData)
{
    // Just stored: a handle that already has a route keeps it until Register runs again.
    m_callback = callback;
    m_callbackData = userData;
}

void X1Socket::SetEventMask(std::uint32_t mask)
{
    m_eventMask = mask;
    // With notifications off or no handle yet, the mask is just remembered and takes effect at
    // EnableNotifications.
    if (m_notificationsOn && m_handle != px::INVALID_SOCKET)
        EnableNotifications();
}

void X1Socket::EnableNotifications()
{
    // Follows the Winsock rule that selecting events makes the socket non-blocking, which is why
    // the waiting calls switch notifications off around their work.
    if (px::AsyncSelect(m_handle, X1SocketWindow::Instance().GetWindow(), WM_X1SOCKET_NOTIFY, m_eventMask) != 0)
        Raise(px::WSAGetLastError());
    m_notificationsOn = true;
}

void X1Socket::DisableNotifications()
{
    // The order matters: under Winsock rules a socket cannot return to blocking while an event
    // mask is set. m_eventMask is kept, so EnableNotifications restores the same events.
    if (px::AsyncSelect(m_handle, X1SocketWindow::Instance().GetWindow(), WM_X1SOCKET_NOTIFY, 0) != 0)
        Raise(px::WSAGetLastError());
    if (px::SetNonBlocking(m_handle, false) != 0)
        Raise(px::WSAGetLastError());
    m_notificationsOn = false;
}

void X1Socket::OnAccept() {}
void X1Socket::OnRead() {}
void X1Socket::OnWrite() {}
void X1Socket::OnClose() {}

// ---- data ----------------------------------------------------------------------

std::uint8_t* X1Socket::CipherBuffer()
{
    // Allocated on first use, so sockets without a cipher do without it. Sends and receives share
    // the buffer, so its contents last only until the next enciphered transfer.
    if (!m_cipherBuffer)
        m_cipherBuffer = std::make_unique<std::uint8_t[]>(kCipherBufferSize);
    return m_cipherBuffer.get();
}

void X1Socket::SendRaw(const void* data, std::size_t length, const px::SocketAddress* to)
{
    const char* p = static_cast<const char*>(data);
    // This path runs under a time limit and leaves notifications armed. What was sent is counted
    // before a failure is raised.
    if (m_ioMode == OverlappedHandle && !to) {
        m_ioTimeout = OverlappedTimeout(length);
        std::size_t sent = 0;
        int r = px::TimedSend(m_handle, p, length, m_ioTimeout, &sent);
        m_bytesSent += static_cast<std::uint32_t>(sent);
        if (r < 0)
            Raise(px::WSAGetLastError());
        return;
    }
    // Stream and Datagram: the send waits on a blocking socket.
    bool wasOn = m_notificationsOn && m_eventMask != 0;
    if (wasOn)
        DisableNotifications();
    int error = 0;
    std::size_t done = 0;
    // The first condition continues after a partial send. The second lets an empty datagram go out
    // exactly once, while an empty stream send does nothing.
    while (done < length || (length == 0 && to && done == 0)) {
        int n = to ? px::SendTo(m_handle, p + done, length - done, *to)
                   : px::Send(m_handle, p + done, length - done);
        if (n < 0) {
            error = px::WSAGetLastError();
            break;
        }
        done += static_cast<std::size_t>(n);
        m_bytesSent += static_cast<std::uint32_t>(n);
        if (to)
            break; // one datagram
    }
    if (wasOn) {
        try {
            EnableNotifications();
        } catch (const X1SocketException&) {
            // The send's own error takes precedence over a failure to re-arm.
            if (error == 0)
                throw;
        }
    }
    if (error != 0)
        Raise(error);
}

int X1Socket::Send(const void* data, int length)
{
    // Returns the full length or raises, with no partial count. The backlog is not looked at, so
    // this must not be mixed with SendWithoutWaiting while HasBacklog is true, or the bytes would
    // overtake older ones.
    if (length <= 0)
        return 0;
    if (!m_cipherOn) {
        SendRaw(data, static_cast<std::size_t>(length), nullptr);
        return length;
    }
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    std::uint8_t* buffer = CipherBuffer();
    // Enciphers into the separate buffer because the caller's data is const, one chunk at a time
    // and in sending order, as the keystream requires.
    for (int done = 0; done < length;) {
        int chunk = std::min(kCipherBufferSize, length - done);
        EncipherOutgoing(p + done, buffer, static_cast<std::size_t>(chunk));
        // The whole enciphered chunk goes out: the keystream has moved past it.
        SendRaw(buffer, static_cast<std::size_t>(chunk), nullptr);
        done += chunk;
    }
    return length;
}

int X1Socket::SendTo(const void* data, int length, std::uint16_t port, const char* host)
{
    // Zero is let through, since without the cipher an empty datagram is a valid message.
    if (length < 0)
        return 0;
    px::SocketAddress to;
    to.port = port;
    // No host means a broadcast. The socket option is then switched on, because sockets refuse the
    // broadcast address without it.
    to.address = host ? ResolveHost(host) : px::kBroadcastAddress;
    if (to.address == px::kBroadcastAddress)
        px::SetSocketOption(m_handle, px::SocketOption::Broadcast, 1);
    if (!m_cipherOn) {
        SendRaw(data, static_cast<std::size_t>(length), &to);
        return length;
    }
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    std::uint8_t* buffer = CipherBuffer();
    // With the cipher on, data longer than the buffer leaves as several datagrams.
    for (int done = 0; done < length;) {
        int chunk = std::min(kCipherBufferSize, length - done);
        EncipherOutgoing(p + done, buffer, static_cast<std::size_t>(chunk));
        SendRaw(buffer, static_cast<std::size_t>(chunk), &to);
        done += chunk;
    }
    return length;
}

int X1Socket::ReceiveRaw(void* buffer, std::size_t size, int flags, px::SocketAddress* from)
{
    bool peek = (flags & px::SocketPeek) != 0;
    int n = 0;
    int error = 0;
    // Stream mode reads on a blocking socket with notifications paused. Overlapped mode reads
    // under a time limit, and the remaining combinations make one attempt that does not wait.
    if (m_ioMode == Stream) {
        bool wasOn = m_notificationsOn && m_eventMask != 0;
        if (wasOn)
            DisableNotifications();
        n = from ? px::RecvFrom(m_handle, buffer, size, from, flags) : px::Recv(m_handle, buffer, size, flags);
        if (n < 0)
            error = px::WSAGetLastError();
        if (wasOn) {
            try {
                EnableNotifications();
            } catch (const X1SocketException&) {
                if (error == 0)
                    throw;
            }
        }
    } else if (m_ioMode == OverlappedHandle && !peek && !from) {
        m_ioTimeout = OverlappedTimeout(size);
        n = px::TimedRecv(m_handle, buffer, size, m_ioTimeout);
        if (n < 0)
            error = px::WSAGetLastError();
        // Reading the handle does not re-enable the read notification by itself.
        if (m_notificationsOn && m_eventMask != 0) {
            try {
                EnableNotifications();
            } catch (const X1SocketException&) {
                if (error == 0)
                    throw;
            }
        }
    } else {
        // Datagram receives and overlapped peeks run on the armed
        // (non-blocking) socket; they never wait.
        flags |= px::SocketDontWait;
        n = from ? px::RecvFrom(m_handle, buffer, size, from, flags) : px::Recv(m_handle, buffer, size, flags);
        if (n < 0) {
            error = px::WSAGetLastError();
            // Nothing waiting is reported as 0 rather than raised, so on this path a result of 0
            // is not a failure.
            if (error == px::WSAEWOULDBLOCK)
                return 0;
        }
    }
    if (error != 0)
        Raise(error);
    return n;
}

void X1Socket::DiscardEmptyDatagram()
{
    // A datagram of no bytes shows as nothing available; it would block the
    // queue behind it for good. Only such a datagram is taken: one that has
    // arrived since the count was asked is not (a receive of no bytes would
    // consume and lose it).
    char byte;
    // On a datagram socket a peek gives 0 for an empty datagram and a negative result when nothing
    // waits, so this tells the two apart before the datagram is removed.
    if (px::Recv(m_handle, &byte, 1, px::SocketPeek | px::SocketDontWait) == 0)
        px::Recv(m_handle, &byte, 0, px::SocketDontWait);
}

void X1Socket::NothingPending()
{
    if (m_ioMode == Datagram) {
        DiscardEmptyDatagram();
        return;
    }
    // A read notification is posted again only after a receive. One that
    // found nothing (the data went to an earlier call) must still count as
    // that receive, or the next data would never be reported.
    char byte;
    // Peeking leaves a byte that has just arrived in the queue, so nothing is lost. The result
    // does not matter.
    px::Recv(m_handle, &byte, 1, px::SocketPeek | px::SocketDontWait);
}

int X1Socket::BytesAvailable()
{
    int n = px::BytesAvailable(m_handle);
    if (n < 0)
        Raise(px::WSAGetLastError());
    return n;
}

int X1Socket::Receive(void* buffer, int size)
{
    if (size <= 0)
        return 0;
    int available = BytesAvailable();
    // A stream whose peer has finished also shows 0 here, so a result of 0 does not tell "nothing
    // yet" from "ended". StreamHasEnded makes that distinction.
    if (available == 0) {
        NothingPending();
        return 0;
    }
    // Asking for no more than is already there keeps the blocking read from waiting: a request for
    // 4096 bytes with 100 waiting reads 100.
    std::size_t n = static_cast<std::size_t>(std::min(size, available));
    int got;
    if (m_cipherOn) {
        // The bytes pass through the cipher buffer, so one call may return less than was asked for
        // and was waiting; callers that need more call again.
        n = std::min<std::size_t>(n, kCipherBufferSize);
        std::uint8_t* staging = CipherBuffer();
        got = ReceiveRaw(staging, n, 0, nullptr);
        if (got > 0)
            DecipherIncoming(staging, buffer, static_cast<std::size_t>(got));
    } else {
        got = ReceiveRaw(buffer, n, 0, nullptr);
    }
    if (got > 0)
        m_bytesReceived += static_cast<std::uint32_t>(got);
    return got;
}

int X1Socket::ReceiveFrom(void* buffer, int size, std::string& fromAddress, std::uint16_t& fromPort)
{
    if (size <= 0)
        return 0;
    int available = BytesAvailable();
    if (available == 0) {
        NothingPending();
        return 0;
    }
    std::size_t n = static_cast<std::size_t>(std::min(size, available));
    px::SocketAddress from;
    int got;
    if (m_cipherOn) {
        n = std::min<std::size_t>(n, kCipherBufferSize);
        std::uint8_t* staging = CipherBuffer();
        got = ReceiveRaw(staging, n, 0, &from);
        if (got > 0)
            DecipherIncoming(staging, buffer, static_cast<std::size_t>(got));
    } else {
        got = ReceiveRaw(buffer, n, 0, &from);
    }
    // The sender's address and port are filled in only with data; otherwise the caller's variables
    // keep their old values.
    if (got > 0) {
        m_bytesReceived += static_cast<std::uint32_t>(got);
        fromAddress = px::FormatDottedAddress(from.address);
        fromPort = from.port;
    }
    return got;
}

int X1Socket::Peek(void* buffer, int size)
{
    if (size <= 0)
        return 0;
    int available = BytesAvailable();
    if (available == 0) {
        NothingPending();
        return 0;
    }
    // The bytes come as they arrived, even with the cipher on: they will be read again, and
    // deciphering here would move the keystream early.
    return ReceiveRaw(buffer, static_cast<std::size_t>(std::min(size, available)), px::SocketPeek, nullptr);
}

int X1Socket::SendFormatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r;
    try {
        // Send may raise, and va_end has to run before the function is left on either path.
        r = SendFormattedV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return r;
}

int X1Socket::SendFormattedV(const char* format, va_list args)
{
    char text[kFormatBufferSize];
    int n = std::vsnprintf(text, sizeof text, format, args);
    // Covers an empty text and a formatting error, for which vsnprintf returns a negative value.
    if (n <= 0)
        return 0;
    // A longer text is cut to what the buffer holds before its terminator.
    int length = std::min(n, kFormatBufferSize - 1);
    return Send(text, length);
}

void X1Socket::SendFile(int fileDescriptor)
{
    // The file is sent from its start wherever the descriptor stood, so it must be seekable. The
    // descriptor is left open for the caller.
    if (::lseek(fileDescriptor, 0, SEEK_SET) < 0)
        throw px::FileException::FromErrno(errno, "");
    std::vector<char> chunk(kFileChunkSize);
    for (;;) {
        ssize_t n = ::read(fileDescriptor, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw px::FileException::FromErrno(errno, "");
        if (n == 0)
            return;
        // Sent as it is read, so a later read failure comes after part of the file has already
        // gone out.
        Send(chunk.data(), static_cast<int>(n));
    }
}

// ---- the relay's transfers -------------------------------------------------------

void X1Socket::SetConnectLimits(std::uint32_t timeoutMs, px::SOCKET abandonWhenClosed)
{
    // Just stored for later calls of Connect, and both values stay in force until they are set
    // again.
    m_connectTimeoutMs = timeoutMs;
    m_connectWatch = abandonWhenClosed;
}

int X1Socket::ReceiveWaiting(void* buffer, int size)
{
    if (size <= 0 || m_handle == px::INVALID_SOCKET)
        return 0;
    std::uint8_t* target = static_cast<std::uint8_t*>(buffer);
    std::size_t n = static_cast<std::size_t>(size);
    if (m_cipherOn) {
        n = std::min<std::size_t>(n, kCipherBufferSize);
        target = CipherBuffer();
    }
    // The flag keeps the read notification off after this receive, so a loop of receives causes no
    // extra messages. The caller must call RearmRead when it is done.
    int got = px::Recv(m_handle, target, n, px::SocketDontWait | px::SocketKeepReadDisarmed);
    if (got < 0) {
        int error = px::WSAGetLastError();
        if (error == px::WSAEWOULDBLOCK)
            return 0;
        Raise(error);
    }
    // The peer has finished. The caller gets the same 0 as for nothing waiting, and m_reachedEnd
    // keeps the difference.
    if (got == 0) {
        m_reachedEnd = true;
        return 0;
    }
    if (m_cipherOn)
        DecipherIncoming(target, buffer, static_cast<std::size_t>(got));
    m_bytesReceived += static_cast<std::uint32_t>(got);
    return got;
}

int X1Socket::PeekWaiting(void* buffer, int size)
{
    if (size <= 0 || m_handle == px::INVALID_SOCKET || m_cipherOn)
        return -1;
    int got = px::Recv(m_handle, buffer, static_cast<std::size_t>(size),
                       px::SocketDontWait | px::SocketPeek | px::SocketKeepReadDisarmed);
    if (got < 0) {
        int error = px::WSAGetLastError();
        if (error == px::WSAEWOULDBLOCK)
            return -1;
        Raise(error);
    }
    return got;
}

void X1Socket::RearmRead()
{
    // Ends a run of ReceiveWaiting or SpliceFrom calls. A relay that is held back by a backlog
    // leaves this out on purpose.
    if (m_handle != px::INVALID_SOCKET)
        px::ReenableRead(m_handle);
}

// Sends bytes exactly as given, so they must already be enciphered where a cipher is on. Returns
// how many went out; the caller keeps the rest.
std::size_t X1Socket::SendNow(const std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        int n = px::Send(m_handle, data + done, length - done, px::SocketDontWait);
        if (n < 0) {
            int error = px::WSAGetLastError();
            if (error == px::WSAEWOULDBLOCK)
                break; // the write notification is armed again by this failure
            Raise(error);
        }
        done += static_cast<std::size_t>(n);
        m_bytesSent += static_cast<std::uint32_t>(n);
    }
    return done;
}

void X1Socket::ArmWriteNotification()
{
    // The failed send has re-enabled FD_WRITE, but only a mask that has it
    // and armed notifications deliver it.
    std::uint32_t mask = m_eventMask;
    // SetEventMask arms again by itself when notifications are on. When they are off it just
    // stores the mask, and the test below switches them on.
    if (!(mask & px::FD_WRITE))
        SetEventMask(mask | px::FD_WRITE);
    if (!m_notificationsOn)
        EnableNotifications();
}

// Held-back bytes can sit in two places: copied ones in m_backlog, spliced ones in m_pipe.
bool X1Socket::HasBacklog() const { return !m_backlog.empty() || (m_pipe && m_pipe->Pending() > 0); }

std::size_t X1Socket::BacklogSize() const { return m_backlog.size() + (m_pipe ? m_pipe->Pending() : 0); }

bool X1Socket::CanSpliceFrom(const X1Socket& from)
{
    // A cipher needs the bytes in memory, and a pipe does not keep the borders between datagrams.
    // A pipe that once failed to open is not tried again.
    if (m_cipherOn || from.m_cipherOn || m_ioMode == Datagram || from.m_ioMode == Datagram || m_pipeFailed)
        return false;
    if (m_handle == px::INVALID_SOCKET || from.m_handle == px::INVALID_SOCKET)
        return false;
    // Opened on the first splice and then reused; Close releases it.
    if (!m_pipe) {
        auto pipe = std::make_unique<px::SocketPipe>();
        if (!pipe->Open()) {
            m_pipeFailed = true; // out of descriptors: this socket copies instead
            return false;
        }
        m_pipe = std::move(pipe);
    }
    return true;
}

// Needs a CanSpliceFrom that returned true, since that opens m_pipe. Returns the bytes taken from
// the source, including those still in the pipe.
std::size_t X1Socket::SpliceFrom(X1Socket& from, std::size_t max, bool& backlogged)
{
    backlogged = false;
    // Older bytes go first; until they are out, nothing is read from the source.
    if (HasBacklog() && !FlushBacklog()) {
        backlogged = true;
        return 0;
    }
    std::size_t moved = 0;
    while (moved < max) {
        int n = m_pipe->Fill(from.m_handle, max - moved);
        if (n == 0) {
            from.m_reachedEnd = true;
            break;
        }
        if (n < 0) {
            int error = px::WSAGetLastError();
            if (error == px::WSAEWOULDBLOCK)
                break;
            Raise(error);
        }
        from.m_bytesReceived += static_cast<std::uint32_t>(n);
        moved += static_cast<std::size_t>(n);
        int d = m_pipe->Drain(m_handle);
        // A full receiver is no error here: the bytes stay in the pipe and the Pending test below
        // deals with them.
        if (d < 0 && px::WSAGetLastError() != px::WSAEWOULDBLOCK)
            Raise(px::WSAGetLastError());
        if (d > 0)
            m_bytesSent += static_cast<std::uint32_t>(d);
        // If 65,536 bytes were filled and 40,000 drained, 25,536 remain: moved grows by 65,536,
        // m_bytesSent by 40,000, and the loop stops so that the pipe is emptied before more is
        // read.
        if (m_pipe->Pending() > 0) {
            ArmWriteNotification();
            backlogged = true;
            break;
        }
    }
    return moved;
}

// True means everything has gone out; false means the rest is stored here and will follow. In
// neither case may the caller send the same bytes again.
bool X1Socket::SendWithoutWaiting(const void* data, int length)
{
    if (length <= 0)
        return FlushBacklog();
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    if (HasBacklog() && !FlushBacklog()) {
        // Behind a backlog the bytes join it.
        if (m_cipherOn) {
            // Enciphered when they join, not when they leave, so the keystream follows the order
            // of sending and the backlog is ready for the wire.
            std::size_t at = m_backlog.size();
            m_backlog.resize(at + static_cast<std::size_t>(length));
            EncipherOutgoing(p, m_backlog.data() + at, static_cast<std::size_t>(length));
        } else {
            m_backlog.insert(m_backlog.end(), p, p + length);
        }
        // No arming is needed here, because the FlushBacklog that failed has done it.
        return false;
    }
    std::size_t total = static_cast<std::size_t>(length);
    if (!m_cipherOn) {
        std::size_t sent = SendNow(p, total);
        // If 600 of 1000 bytes are accepted, the last 400 become the backlog. It was empty up to
        // here, so assign loses nothing.
        if (sent < total)
            m_backlog.assign(p + sent, p + total);
    } else {
        std::uint8_t* buffer = CipherBuffer();
        for (std::size_t done = 0; done < total;) {
            std::size_t chunk = std::min<std::size_t>(kCipherBufferSize, total - done);
            EncipherOutgoing(p + done, buffer, chunk);
            // Once part of a chunk is held back, later chunks must queue behind it even if the
            // socket has room again; otherwise they would arrive out of order.
            std::size_t sent = m_backlog.empty() ? SendNow(buffer, chunk) : 0;
            m_backlog.insert(m_backlog.end(), buffer + sent, buffer + chunk);
            done += chunk;
        }
    }
    if (m_backlog.empty())
        return true;
    ArmWriteNotification();
    return false;
}

bool X1Socket::FlushBacklog()
{
    // The pipe goes first because its bytes are older: SpliceFrom fills it only after m_backlog is
    // empty, and later sends queue behind it.
    if (m_pipe && m_pipe->Pending() > 0) {
        int d = m_pipe->Drain(m_handle);
        if (d < 0 && px::WSAGetLastError() != px::WSAEWOULDBLOCK)
            Raise(px::WSAGetLastError());
        if (d > 0)
            m_bytesSent += static_cast<std::uint32_t>(d);
        if (m_pipe->Pending() > 0) {
            ArmWriteNotification();
            return false;
        }
    }
    if (m_backlog.empty())
        return true;
    std::size_t sent = SendNow(m_backlog.data(), m_backlog.size());
    if (sent < m_backlog.size()) {
        // Drops just what was sent and keeps the rest in order for the next write notification.
        m_backlog.erase(m_backlog.begin(), m_backlog.begin() + static_cast<std::ptrdiff_t>(sent));
        ArmWriteNotification();
        return false;
    }
    // A backlog is rare; its memory goes back with it.
    std::vector<std::uint8_t>().swap(m_backlog);
    return true;
}

void X1Socket::ShutdownSending()
{
    // Direction 1 ends sending and leaves receiving open, so the peer sees the end but can still
    // answer. A backlog has to be flushed before this.
    if (px::Shutdown(m_handle, 1) != 0)
        Raise(px::WSAGetLastError());
}

// ---- timed receives --------------------------------------------------------------

bool X1Socket::StreamHasEnded()
{
    // A datagram socket has no end of stream, and a peek of 0 there is just an empty datagram.
    if (m_ioMode == Datagram)
        return false;
    // Whatever is still unread is gathered by the worker first.
    if (px::BytesAvailable(m_handle) > 0)
        return false;
    char byte;
    int n = px::Recv(m_handle, &byte, 1, px::SocketPeek | px::SocketDontWait);
    // A peek of 0 is the peer's orderly end. An error other than "would block" counts as the end
    // too, since waiting would bring no more data.
    return n == 0 || (n < 0 && px::WSAGetLastError() != px::WSAEWOULDBLOCK);
}

void X1Socket::RestoreAfterTimedReceive(bool wasOn, px::ThreadId caller)
{
    // The route comes back first; otherwise arming could still send a notification to the worker.
    X1SocketWindow::Instance().RouteToThread(m_handle, caller);
    // Arming again (after the route is back) reports data that came after
    // the request was complete to the caller.
    if (wasOn) {
        // This is not the mask the caller had before the timed receive, so a session that needs
        // other events sets its mask again afterwards.
        m_eventMask = kMaskTimedReceive;
        EnableNotifications();
    } else {
        DisableNotifications();
    }
}

int X1Socket::RecvLine(std::string& line, std::uint32_t timeoutMs)
{
    line.clear();
    char buffer[kLinePeekSize + 1];
    // Peeking finds the line end before anything is removed. With "ab", CR, LF, "cd" waiting, 4
    // bytes are taken and "cd" stays for the next reader.
    int n = Peek(buffer, kLinePeekSize);
    if (n > 0) {
        const char* feed = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        int take = feed ? static_cast<int>(feed - buffer) + 1 : n;
        line.append(buffer, static_cast<std::size_t>(take));
        Receive(buffer, take);
        // Without a line end, what was waiting is already in line, and the worker appends the rest
        // to the same string.
        if (feed)
            return take;
    }

    X1SocketThread& worker = X1SocketThread::Instance();
    px::ThreadId caller = px::CurrentThreadId();
    px::Event done(false, false);
    // Lives on this stack while the worker holds its address, so it is removed from the worker on
    // the normal and the failing path before this function is left.
    LineRequest request;
    request.line = &line;
    request.socket = this;
    request.event = &done;
    request.requester = caller;
    // Added before the route changes, so the worker's first notification for this handle finds a
    // request.
    worker.AddLineRequest(m_handle, &request);
    X1SocketWindow::Instance().RouteToThread(m_handle, worker.Id());
    bool wasOn = m_notificationsOn;
    m_eventMask = kMaskTimedReceive;
    bool pending;
    bool ended = false;
    try {
        // Arming reports data already waiting as a fresh read notification.
        EnableNotifications();
        // A close reported before the request began is not reported again.
        ended = StreamHasEnded();
        if (!ended)
            done.Wait(timeoutMs);
    } catch (...) {
        worker.RemoveLineRequest(m_handle, &request);
        RestoreAfterTimedReceive(wasOn, caller);
        throw;
    }
    // A request still listed was not completed. If the stream has not ended either, the wait ran
    // out of time.
    pending = worker.RemoveLineRequest(m_handle, &request) && !ended;
    // Comes before the throws below, so the caller has its notifications back even when the
    // receive failed.
    RestoreAfterTimedReceive(wasOn, caller);
    if (pending)
        throw X1SocketException(0, X1SocketException::LayerText("RecvLineTimeout", "Timeout in recvline function"));
    // An error met on the worker's thread is raised here, on the thread that asked.
    if (request.error)
        throw *request.error;
    // After an early end the line holds what had arrived, perhaps nothing and without its line
    // end; callers check the last character.
    return static_cast<int>(line.size());
}

int X1Socket::RecvFixedAmount(void* buffer, int count, std::uint32_t timeoutMs)
{
    if (count <= 0)
        return 0;
    std::uint8_t* p = static_cast<std::uint8_t*>(buffer);
    // What is already waiting is taken first, so a complete amount needs no worker.
    int got = Receive(p, count);
    if (got >= count)
        return count;

    X1SocketThread& worker = X1SocketThread::Instance();
    px::ThreadId caller = px::CurrentThreadId();
    px::Event done(false, false);
    FixedRequest request;
    // The worker continues after the bytes already stored: with 8 wanted and 3 received, it writes
    // from offset 3 and has 5 remaining.
    request.position = p + got;
    request.count = count;
    request.socket = this;
    request.event = &done;
    request.requester = caller;
    request.remaining = count - got;
    worker.AddFixedRequest(m_handle, &request);
    // The same order as in RecvLine: request first, then the route, then arming, so no
    // notification finds the worker without a request.
    X1SocketWindow::Instance().RouteToThread(m_handle, worker.Id());
    bool wasOn = m_notificationsOn;
    m_eventMask = kMaskTimedReceive;
    bool ended = false;
    try {
        EnableNotifications();
        ended = StreamHasEnded();
        if (!ended)
            done.Wait(timeoutMs);
    } catch (...) {
        worker.RemoveFixedRequest(m_handle, &request);
        RestoreAfterTimedReceive(wasOn, caller);
        throw;
    }
    bool pending = worker.RemoveFixedRequest(m_handle, &request) && !ended;
    RestoreAfterTimedReceive(wasOn, caller);
    if (pending)
        throw X1SocketException(0, X1SocketException::LayerText("RecvFixedTimeout",
                                                                 "Timeout in RecvFixedAmount function"));
    if (request.error)
        throw *request.error;
    // Less than count means the stream ended early; running out of time has raised above.
    return count - request.remaining;
}

// ---- addresses -------------------------------------------------------------------

px::SocketAddress X1Socket::LocalName()
{
    px::SocketAddress a;
    // Asked from the socket on each call and not cached, so the answer follows a new Bind, Connect
    // or Attach; a failed query raises.
    if (px::GetSockName(m_handle, a) != 0)
        Raise(px::WSAGetLastError());
    return a;
}

px::SocketAddress X1Socket::PeerName()
{
    px::SocketAddress a;
    if (px::GetPeerName(m_handle, a) != 0)
        Raise(px::WSAGetLastError());
    return a;
}

std::string X1Socket::GetLocalAddress() { return px::FormatDottedAddress(LocalName().address); }
std::uint16_t X1Socket::GetLocalPort() { return LocalName().port; }
std::string X1Socket::GetPeerAddress() { return px::FormatDottedAddress(PeerName().address); }
std::uint16_t X1Socket::GetPeerPort() { return PeerName().port; }

// ---- notification pause ------------------------------------------------------------

X1Socket::NotificationPause::NotificationPause(X1Socket& socket)
    : m_socket(socket.NotificationsOn() && socket.GetEventMask() != 0 ? &socket : nullptr)
{
    // A null m_socket marks that there was nothing to pause, and then neither the destructor nor
    // Resume arms anything.
    if (m_socket != nullptr)
        m_socket->DisableNotifications();
}

X1Socket::NotificationPause::~NotificationPause()
{
    if (m_socket == nullptr)
        return;
    try {
        m_socket->EnableNotifications();
    } catch (const X1SocketException&) {
        // the failure that ended the scope is the one to report
    }
}

void X1Socket::NotificationPause::Resume()
{
    X1Socket* socket = m_socket;
    // Cleared before arming, so if EnableNotifications raises, the destructor does not try a
    // second time. Use Resume where that failure must reach the caller, since the destructor drops
    // it.
    m_socket = nullptr;
    if (socket != nullptr)
        socket->EnableNotifications();
}
