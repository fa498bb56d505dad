#include "framework/UDPService.h"

#include "framework/UDPSession.h"
#include "log/LogLines.h"
#include "net/X1Socket.h"
#include "platform/Sync.h"

#include <algorithm>
#include <memory>

PX_IMPLEMENT_SERIAL(CUDPService, CService, 1)

struct CUDPService::Task {
    std::function<void()> fn;
    px::Event done{true, false};
};

CUDPService::CUDPService() = default;

CUDPService::CUDPService(std::uint32_t port, std::string name, std::string description)
    : CService(port, std::move(name), std::move(description), false)
{
}

CUDPService::~CUDPService()
{
    // The thread may delete the service the moment Retire has posted its
    // quit, while Retire still holds the thread lock: wait for it to let go.
    { std::lock_guard<std::recursive_mutex> g(m_ThreadLock); }
    EndThread();
    // Sessions left only when the thread never ran them out.
    std::lock_guard<std::recursive_mutex> g(m_SessionLock);
    for (CUDPSession* session : m_Owned)
        delete session;
    m_Owned.clear();
    m_Sessions.clear();
    m_Ended.clear();
}

void CUDPService::EndThread()
{
    if (OnServiceThread() || !IsRunning())
        return;
    px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0);
    Join();
}

bool CUDPService::OnServiceThread() const { return IsRunning() && px::CurrentThreadId() == Id(); }

bool CUDPService::ServiceSocketOpen() const
{
    return HasSocket() && const_cast<CUDPService*>(this)->Socket().GetHandle() != px::INVALID_SOCKET;
}

// ---- the thread -------------------------------------------------------------------------

bool CUDPService::EnsureThread()
{
    std::lock_guard<std::recursive_mutex> g(m_ThreadLock);
    if (IsRunning())
        return true;
    return CreateThread();
}

void CUDPService::Activate() { EnsureThread(); }

void CUDPService::Retire()
{
    // The thread stops the service on its way out and then deletes the
    // object; without a thread nothing of the service runs, and it goes now.
    {
        std::lock_guard<std::recursive_mutex> g(m_ThreadLock);
        if (IsRunning()) {
            SetAutoDelete(true);
            if (px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0))
                return;
            SetAutoDelete(false);
        }
    }
    // The thread may be just ending: wait for it before the object goes.
    if (!OnServiceThread())
        Join();
    delete this;
}

bool CUDPService::InitInstance()
{
    try {
        OnThreadStart();
        if (m_Enabled != 0)
            StartHere();
    } catch (...) {
        WriteServiceLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CUDPService::InitInstance() - ignoring");
    }
    return true;
}

int CUDPService::Run()
{
    px::Message msg;
    try {
        for (;;) {
            if (!px::GetMessage(msg))
                break;
            try {
                if (msg.window != 0)
                    px::DispatchMessage(msg);
                else
                    OnThreadMessage(msg);
            } catch (...) {
                WriteServiceLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CUDPService::Run() - ignoring");
            }
        }
    } catch (...) {
        WriteServiceLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CUDPService::Run() - terminating");
        ExitInstance();
        return -1;
    }
    return ExitInstance();
}

bool CUDPService::OnThreadMessage(const px::Message& msg)
{
    switch (msg.message) {
    case WM_X1SOCKET_READ:
        OnRead(static_cast<px::SOCKET>(msg.wParam), msg.lParam);
        return true;
    case WM_UDP_CALL: {
        std::unique_ptr<std::shared_ptr<Task>> task(reinterpret_cast<std::shared_ptr<Task>*>(msg.lParam));
        if (task != nullptr && *task != nullptr) {
            try {
                (*task)->fn();
            } catch (...) {
                (*task)->done.Set();
                throw;
            }
            (*task)->done.Set();
        }
        return true;
    }
    case WM_UDP_REAP:
        ReapEndedSessions();
        return true;
    default:
        return false; // write and close notifications: no UDP service wants them
    }
}

int CUDPService::ExitInstance()
{
    try {
        StopHere();
    } catch (...) {
    }
    try {
        OnThreadExit();
    } catch (...) {
    }
    // Nobody serves the sessions once the thread has gone.
    EndAllSessions();
    ReapEndedSessions();
    // Calls still queued find the thread gone: let their callers go.
    px::Message msg;
    while (px::PeekMessage(msg, true)) {
        if (msg.window == 0 && msg.message == WM_UDP_CALL) {
            std::unique_ptr<std::shared_ptr<Task>> task(reinterpret_cast<std::shared_ptr<Task>*>(msg.lParam));
            if (task != nullptr && *task != nullptr)
                (*task)->done.Set();
        }
    }
    return 0;
}

bool CUDPService::CallOnServiceThread(const std::function<void()>& fn)
{
    if (OnServiceThread()) {
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = fn;
    auto* message = new std::shared_ptr<Task>(task);
    if (!px::PostThreadMessage(Id(), WM_UDP_CALL, 0, reinterpret_cast<px::LPARAM>(message))) {
        delete message;
        return false;
    }
    return task->done.Wait(kCallWaitMs) == px::WAIT_OBJECT_0;
}

// ---- start and stop -----------------------------------------------------------------------

void CUDPService::Start()
{
    if (OnServiceThread()) {
        StartHere();
        return;
    }
    // A new thread starts an enabled service by itself; the call below then
    // finds it running.
    if (!EnsureThread())
        return;
    CallOnServiceThread([this] { StartHere(); });
}

void CUDPService::Stop()
{
    if (OnServiceThread() || !IsRunning()) {
        StopHere();
        return;
    }
    CallOnServiceThread([this] { StopHere(); });
}

void CUDPService::StartHere()
{
    if (m_Enabled == 0 || GetState() == kRunning)
        return;
    X1Socket& socket = Socket();
    try {
        // No callback: the notifications come to this thread as messages.
        socket.Create(X1Socket::kDatagram);
        socket.SetEventMask(px::FD_READ);
        socket.EnableNotifications();
        if (m_CriticalService == 1 && px::SetSocketOption(socket.GetHandle(), px::SocketOption::ReuseAddress, 1) != 0)
            WriteServiceLog(ServiceLogKind::Error, "Could not set re-use address on socket for service %s\n",
                            m_Description.c_str());
        if (m_Port > 0xFFFF)
            throw X1SocketException(px::WSAEINVAL);
        socket.Bind(static_cast<std::uint16_t>(m_Port),
                    m_SpecifiedInterfaceAddress == 1 ? m_InterfaceAddress.c_str() : nullptr);
        // The port really bound (the system's choice for port 0), before the
        // state says so: whoever sees the state running sees the port.
        m_BoundPort = socket.GetLocalPort();
        SetState(kRunning);
        WriteServiceLog(ServiceLogKind::ServiceMessage, "%s", "Service started");
    } catch (const X1SocketException& e) {
        // A socket that never served is not kept open.
        try {
            socket.Close();
        } catch (const X1SocketException&) {
        }
        SetState(kStartFailed);
        WriteServiceLog(ServiceLogKind::Error, "Service failed startup %s", e.GetText().c_str());
    }
}

void CUDPService::StopHere()
{
    if (HasSocket()) {
        try {
            Socket().Close();
        } catch (const X1SocketException&) {
        }
    }
    SetState(kStopped);
    WriteServiceLog(ServiceLogKind::ServiceMessage, "%s", "Service stopped");
}

// ---- sessions --------------------------------------------------------------------------------

void CUDPService::AddSession(CUDPSession* session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> g(m_SessionLock);
    m_Owned.insert(session);
    // A session ended while it was being set up (its machine went, say) is
    // not found any more: it only waits to be deleted.
    if (std::find(m_Ended.begin(), m_Ended.end(), session) == m_Ended.end())
        m_Sessions[session->GetKey()] = session;
}

void CUDPService::RemoveSession(CUDPSession* session)
{
    if (session == nullptr)
        return;
    OnSessionRemoved(session);
    {
        std::lock_guard<std::recursive_mutex> g(m_SessionLock);
        auto it = m_Sessions.find(session->GetKey());
        if (it != m_Sessions.end() && it->second == session)
            m_Sessions.erase(it);
        m_Owned.erase(session);
        std::erase(m_Ended, session);
    }
    session->WaitUntilUnused();
    delete session;
}

CUDPSession* CUDPService::FindSession(std::uint32_t key) const
{
    std::lock_guard<std::recursive_mutex> g(m_SessionLock);
    auto it = m_Sessions.find(key);
    return it == m_Sessions.end() ? nullptr : it->second;
}

std::size_t CUDPService::SessionCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_SessionLock);
    return m_Owned.size();
}

void CUDPService::SessionEnded(CUDPSession* session)
{
    bool post = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_SessionLock);
        if (m_Owned.count(session) == 0) {
            // Never added (ended while being set up): the service owns it now.
            m_Owned.insert(session);
        }
        auto it = m_Sessions.find(session->GetKey());
        if (it != m_Sessions.end() && it->second == session)
            m_Sessions.erase(it);
        if (std::find(m_Ended.begin(), m_Ended.end(), session) == m_Ended.end()) {
            m_Ended.push_back(session);
            post = true;
        }
    }
    // Deleted on the thread; a thread that has gone leaves it to the destructor.
    if (post && IsRunning())
        px::PostThreadMessage(Id(), WM_UDP_REAP, 0, 0);
}

void CUDPService::ReapEndedSessions()
{
    std::vector<CUDPSession*> ended;
    {
        std::lock_guard<std::recursive_mutex> g(m_SessionLock);
        ended.swap(m_Ended);
        for (CUDPSession* session : ended)
            m_Owned.erase(session);
    }
    for (CUDPSession* session : ended) {
        // The protocol's own keys go here, on the service's thread: the end
        // itself may run under the machine table's lock, which the protocol
        // takes while it holds its own.
        OnSessionRemoved(session);
        {
            std::lock_guard<std::recursive_mutex> g(m_SessionLock);
            auto it = m_Sessions.find(session->GetKey());
            if (it != m_Sessions.end() && it->second == session)
                m_Sessions.erase(it);
        }
        session->WaitUntilUnused();
        delete session;
    }
}

void CUDPService::EndAllSessions()
{
    std::vector<CUDPSession*> live;
    {
        std::lock_guard<std::recursive_mutex> g(m_SessionLock);
        for (CUDPSession* session : m_Owned)
            if (std::find(m_Ended.begin(), m_Ended.end(), session) == m_Ended.end())
                live.push_back(session);
    }
    for (CUDPSession* session : live)
        session->EndSession(CSession::kExitNormal);
}

void CUDPService::OnThreadStart() {}
void CUDPService::OnThreadExit() {}
void CUDPService::OnRead(px::SOCKET, px::LPARAM) {}
void CUDPService::OnSessionRemoved(CUDPSession*) {}
