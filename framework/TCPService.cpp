/*
 * Turns accept notifications of a listening socket into sessions that run on their own threads.
 * Start opens the socket and registers the free callback, which leads to OnAcceptNotification;
 * that accepts, applies the session limit, has the derived class make the session, gives it the
 * settings and starts it. m_ListenLock covers starting, stopping, accepting and pausing, and where
 * the settings lock is needed too it is taken second. An accept refused for want of descriptors
 * goes to PauseAccepting, whose timer leads back through g_Paused to ResumeAccepting. Stop and the
 * destructor cut that route before they close the socket.
 */
#include "framework/TCPService.h"

#include "config/RegistryAccess.h"
#include "framework/TCPSession.h"
#include "log/LogLines.h"
#include "net/TwoEndTCPSession.h"
#include "net/X1Socket.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "platform/Messages.h"

#include <algorithm>
#include <map>

PX_IMPLEMENT_SERIAL(CTCPService, CService, 1)

namespace {

// Services whose accepting is paused, by the id of the timer that ends the
// pause. The timers belong to a hidden window of the notification window's
// thread, so each pause ends on the thread where accepts run.
std::mutex g_PausedLock;
// Holds raw pointers, so an entry has to be gone before its service is: CancelBackoff, called by
// Stop and the destructor, sees to that.
std::map<std::uint32_t, CTCPService*> g_Paused;

px::LRESULT BackoffWindowProc(px::WindowHandle window, std::uint32_t message, px::WPARAM wParam, px::LPARAM)
{
    if (message != px::WM_TIMER)
        return 0;
    const auto id = static_cast<std::uint32_t>(wParam);
    // Killed before the lookup, so the timer of a cancelled pause ends here too: CancelBackoff
    // removes the map entry but leaves the timer to fire once more.
    px::KillTimer(window, id);
    CTCPService* service = nullptr;
    {
        std::lock_guard<std::mutex> g(g_PausedLock);
        auto it = g_Paused.find(id);
        if (it == g_Paused.end())
            return 0; // stopped meanwhile
        service = it->second;
        g_Paused.erase(it);
    }
    // Called after g_PausedLock is released. ResumeAccepting takes m_ListenLock, and CancelBackoff
    // takes the two locks in the opposite order, so holding both here could deadlock.
    service->ResumeAccepting();
    return 0;
}

// The calling thread's back-off window (made on first use).
px::WindowHandle BackoffWindow()
{
    thread_local px::WindowHandle window = 0;
    // The cached handle is used only while its window belongs to the calling thread; otherwise a
    // new window is made. A result of 0 is left for PauseAccepting to handle.
    if (window == 0 || px::WindowThread(window) != px::CurrentThreadId())
        window = px::CreateWindow("PontrixAcceptBackoffWindow", &BackoffWindowProc);
    return window;
}

} // namespace

CTCPService::CTCPService() = default;

CTCPService::CTCPService(std::uint32_t port, std::string name, std::string description)
    : CService(port, std::move(name), std::move(description), false)
{
}

CTCPService::~CTCPService()
{
    std::lock_guard<std::recursive_mutex> g(m_ListenLock);
    // Without this a timer still pending would find a pointer to the destroyed service in
    // g_Paused.
    CancelBackoff();
    if (HasSocket()) {
        try {
            Socket().Close();
        } catch (...) {
        }
    }
}

void CTCPService::Activate()
{
    if (m_Enabled != 0)
        Start();
}

void CTCPService::Retire()
{
    // Nothing of a TCP service runs once its socket is closed (on the
    // notification window's thread no accept can be under way): it goes now.
    Stop();
    // Stop has released m_ListenLock by now, which matters because the mutex is a member of the
    // object being deleted. The service must have been made with new.
    delete this;
}

void CTCPService::Start()
{
    std::lock_guard<std::recursive_mutex> g(m_ListenLock);
    SettingsGuard settings(SettingsMutex());
    // A service whose last start failed is not in the running state, so it may be started again.
    if (m_Enabled == 0 || GetState() == kRunning)
        return;
    try {
        X1Socket& socket = Socket();
        socket.SetCallback(&CTCPServiceSocketCallback, this);
        socket.Create(X1Socket::kStream);
        socket.SetEventMask(px::FD_ACCEPT);
        socket.EnableNotifications();
        // The option has to be set before Bind to have any effect on it. A failure here fails the
        // whole start.
        if (m_CriticalService == 1 && px::SetSocketOption(socket.GetHandle(), px::SocketOption::ReuseAddress, 1) != 0)
            throw X1SocketException(px::WSAGetLastError());
        // Checked before the cast below, which would otherwise cut the number down silently: 65616
        // would become port 80.
        if (m_Port > 0xFFFF)
            throw X1SocketException(px::WSAEINVAL);
        socket.Bind(static_cast<std::uint16_t>(m_Port),
                    m_SpecifiedInterfaceAddress == 1 ? m_InterfaceAddress.c_str() : nullptr);
        socket.Listen(kBacklog);
        SetState(kRunning);
        // The port really listened on (the system's choice for port 0).
        m_BoundPort = socket.GetLocalPort();
        WriteServiceLog(ServiceLogKind::ServiceMessage, "%s", "Service started");
    } catch (const X1SocketException& e) {
        WriteServiceLog(ServiceLogKind::Error, "Service failed startup %s", e.GetText().c_str());
        // Stop takes m_ListenLock again, which the recursive mutex allows. It also sets kStopped,
        // so the failure state has to be set after it, and a failed start logs both the error and
        // "Service stopped".
        Stop();
        SetState(kStartFailed);
    }
}

void CTCPService::Stop()
{
    std::lock_guard<std::recursive_mutex> g(m_ListenLock);
    CancelBackoff();
    // The next shortage after a restart begins again with the shortest pause.
    m_BackoffMs = 0;
    m_RefusedAccepts = 0;
    if (HasSocket()) {
        try {
            Socket().Close();
        } catch (const X1SocketException&) {
        }
    }
    SetState(kStopped);
    WriteServiceLog(ServiceLogKind::ServiceMessage, "%s", "Service stopped");
}

// With this default each accepted connection is closed, so a protocol has to override it to serve
// anyone.
CTCPSession* CTCPService::CreateSession(px::SOCKET) { return nullptr; }

void CTCPService::SocketCallback(void* service, X1Socket* socket, std::uint32_t event)
{
    CTCPServiceSocketCallback(service, socket, event);
}

void CTCPServiceSocketCallback(void* service, X1Socket*, std::uint32_t event)
{
    if (event != px::FD_ACCEPT || service == nullptr)
        return;
    static_cast<CTCPService*>(service)->OnAcceptNotification();
}

void CTCPService::OnAcceptNotification()
{
    std::lock_guard<std::recursive_mutex> g(m_ListenLock);
    // Both are declared outside the try so that the handlers can release whatever is still owned
    // here. At each step the connection belongs to the handle or to the session, not to both.
    px::SOCKET handle = px::INVALID_SOCKET;
    CTCPSession* session = nullptr;
    try {
        // A notification queued before a pause began waits for its end.
        if (!HasSocket() || Socket().GetHandle() == px::INVALID_SOCKET || m_BackoffTimer != 0)
            return;
        handle = Socket().Accept();
        if (m_RefusedAccepts != 0) {
            WriteServiceLog(ServiceLogKind::Error, "Accepting again after %u attempts refused for want of descriptors",
                            m_RefusedAccepts);
            m_RefusedAccepts = 0;
            m_BackoffMs = 0;
        }

        // The settings are copied under the settings lock: a change in place
        // by the remote administration waits, and is seen whole or not at all.
        SettingsGuard settings(SettingsMutex());
        // The count is taken before the new session is made: with a limit of 10 and 10 sessions
        // alive, the eleventh connection is closed. A limit of 0 with limiting on refuses every
        // connection.
        if (m_LimitSessions != 0 && m_LiveSessions->load() >= m_SessionLimit) {
            px::SocketAddress peer;
            // The peer is asked for before the handle is closed, since a closed socket can no
            // longer name it.
            std::string client = px::GetPeerName(handle, peer) == 0 ? px::FormatDottedAddress(peer.address) : "?";
            px::CloseSocket(handle);
            handle = px::INVALID_SOCKET;
            WriteServiceLog(ServiceLogKind::Error, "Session limit of %u reached - connection from %s closed",
                            m_SessionLimit, client.c_str());
            return;
        }

        session = CreateSession(handle);
        if (session == nullptr) {
            // Nobody serves it: close it rather than leave it open for good.
            px::CloseSocket(handle);
            return;
        }
        // The session holds the handle from here (and closes it if it never runs).
        if (session->GetAcceptedHandle() == px::INVALID_SOCKET)
            session->SetAcceptedHandle(handle);
        // From here deleting the session closes the connection; keeping the handle as well would
        // make the handlers close it twice.
        handle = px::INVALID_SOCKET;

        session->TakeNonProxySettings(*this);
        session->TakeAccessRights(*this);
        session->TakeLogTarget(*this);
        // Set before StartThread, which resets the idle timer as its first step.
        session->SetIdleTimeout(m_TimeOutSessions != 0, m_SessionTimeout);
        if (CTwoEndTCPSession* twoEnd = px::DynamicCast<CTwoEndTCPSession>(session))
            twoEnd->TakeConnectSettings(m_ConnectMethod, m_ProxyServer, m_ProxyPort, m_SOCKS4Password);
        // The counter is shared rather than a plain member because sessions run on after the
        // service stops and may outlast it.
        session->SetLiveCounter(m_LiveSessions);

        CTCPSession* starting = session;
        session = nullptr; // its thread owns it once started
        if (!starting->StartThread()) {
            // A false return means auto-delete was switched off again and no thread owns the
            // session. Its destructor closes the accepted handle.
            delete starting;
            WriteServiceLog(ServiceLogKind::Error, "%s", "Session thread could not be started - connection closed");
        }
    } catch (const px::Exception& e) {
        // No descriptor free: the same waiting connection would be reported
        // again at once; wait a while instead.
        const auto* socketError = dynamic_cast<const X1SocketException*>(&e);
        // With neither handle nor session in hand, the shortage is taken to come from the accept
        // itself. The same error while a session is being set up drops that one connection and
        // does not pause the service.
        if (socketError != nullptr && socketError->GetCode() == px::WSAEMFILE && handle == px::INVALID_SOCKET &&
            session == nullptr) {
            PauseAccepting();
            return;
        }
        delete session;
        if (handle != px::INVALID_SOCKET)
            px::CloseSocket(handle);
        WriteServiceLog(ServiceLogKind::Error, "%s", "Caught CException in CTCPServiceSocketCallback()");
    } catch (...) {
        delete session;
        if (handle != px::INVALID_SOCKET)
            px::CloseSocket(handle);
        WriteServiceLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CTCPServiceSocketCallback()");
    }
}

void CTCPService::PauseAccepting()
{
    ++m_RefusedAccepts;
    // Successive refusals give 100, 200, 400, 800, 1600 and then 2000 ms, as 3200 is cut to the
    // limit. The value survives the end of a pause and is cleared by a successful accept or by
    // Stop.
    m_BackoffMs = m_BackoffMs == 0 ? kFirstBackoffMs : std::min(m_BackoffMs * 2, kLongestBackoffMs);
    const px::WindowHandle window = BackoffWindow();
    // The timer is made before notifications go off; the other order could leave the service deaf
    // with nothing to wake it.
    const std::uint32_t timer = window != 0 ? px::SetTimer(window, 0, m_BackoffMs) : 0;
    if (timer == 0)
        return; // no timer: notifications stay on, as without a back-off
    try {
        Socket().DisableNotifications();
    } catch (const X1SocketException&) {
        px::KillTimer(window, timer);
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_PausedLock);
        g_Paused[timer] = this;
    }
    // Set only once the pause is really in force, because a value other than 0 makes
    // OnAcceptNotification ignore notifications.
    m_BackoffTimer = timer;
    WriteServiceLog(ServiceLogKind::Error,
                    "No descriptor free to accept a connection: accepting paused for %u ms (%u attempts refused)",
                    m_BackoffMs, m_RefusedAccepts);
}

void CTCPService::ResumeAccepting()
{
    std::lock_guard<std::recursive_mutex> g(m_ListenLock);
    // Cleared before notifications come back, or the next accept would be taken for one queued
    // before the pause and dropped.
    m_BackoffTimer = 0;
    if (GetState() != kRunning || !HasSocket() || Socket().GetHandle() == px::INVALID_SOCKET)
        return;
    try {
        Socket().EnableNotifications();
    } catch (const X1SocketException&) {
    }
}

void CTCPService::CancelBackoff()
{
    // Callers hold m_ListenLock, which guards m_BackoffTimer; g_PausedLock covers just the map.
    if (m_BackoffTimer == 0)
        return;
    std::lock_guard<std::mutex> g(g_PausedLock);
    g_Paused.erase(m_BackoffTimer);
    m_BackoffTimer = 0;
}

// ---- registry and archive --------------------------------------------------------------

void CTCPService::SaveToRegistry(const std::string& keyPath)
{
    // Held over the base fields and the ones below, so that what is saved is one consistent set.
    SettingsGuard settings(SettingsMutex());
    CService::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "ConnectMethod", m_ConnectMethod);
    WriteText(keyPath, std::string("ProxyServer"), m_ProxyServer);
    WriteDWORD(keyPath, "ProxyPort", m_ProxyPort);
    WriteText(keyPath, std::string("SOCKS4Password"), m_SOCKS4Password);
}

void CTCPService::LoadFromRegistry(const std::string& keyPath)
{
    SettingsGuard settings(SettingsMutex());
    CService::LoadFromRegistry(keyPath);
    m_ConnectMethod = ReadDWORD(keyPath, "ConnectMethod", 0);
    m_ProxyServer = ReadText(keyPath, "ProxyServer", "");
    m_ProxyPort = ReadDWORD(keyPath, "ProxyPort", 0);
    m_SOCKS4Password = ReadText(keyPath, "SOCKS4Password", "");
}

void CTCPService::Serialize(px::Archive& ar)
{
    SettingsGuard settings(SettingsMutex());
    CService::Serialize(ar);
    // Values carry no names in the archive, so both branches must keep the same fields in the same
    // order, after those of the base.
    if (ar.IsStoring())
        ar << m_ConnectMethod << m_ProxyServer << m_ProxyPort << m_SOCKS4Password;
    else
        ar >> m_ConnectMethod >> m_ProxyServer >> m_ProxyPort >> m_SOCKS4Password;
}
