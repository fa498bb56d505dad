#include "framework/TCPSession.h"

#include "framework/EngineServices.h"
#include "framework/Service.h"
#include "log/LogLines.h"

PX_IMPLEMENT_SERIAL(CTCPSession, CSession, 1)

CTCPSession::CTCPSession() = default;

CTCPSession::CTCPSession(px::SOCKET acceptedHandle) : m_AcceptedHandle(acceptedHandle) {}

CTCPSession::~CTCPSession()
{
    if (m_AcceptedHandle != px::INVALID_SOCKET)
        px::CloseSocket(m_AcceptedHandle);
}

bool CTCPSession::StartThread()
{
    ResetIdleTimer();
    try {
        SetAutoDelete(true);
        if (CreateThread(kThreadStackBytes))
            return true; // the thread owns the object from here on
    } catch (...) {
    }
    SetAutoDelete(false);
    return false;
}

bool CTCPSession::UsesLocalAddress(const std::string& address)
{
    try {
        // An adopted connection counts as connected for as long as it is open.
        if (m_ClientSocket.GetHandle() == px::INVALID_SOCKET)
            return false;
        return GetLocalAddress() == address;
    } catch (...) {
        return false;
    }
}

std::uint32_t CTCPSession::ClientBytesSent() const { return m_ClientSocket.GetBytesSent(); }
std::uint32_t CTCPSession::ClientBytesReceived() const { return m_ClientSocket.GetBytesReceived(); }
std::uint32_t CTCPSession::ClientBytesTotal() const { return ClientBytesSent() + ClientBytesReceived(); }
std::uint32_t CTCPSession::ServerBytesSent() const { return 0; }
std::uint32_t CTCPSession::ServerBytesReceived() const { return 0; }
std::uint32_t CTCPSession::ServerBytesTotal() const { return 0; }
std::uint32_t CTCPSession::AllBytesTotal() const { return ClientBytesTotal(); }

void CTCPSession::OnAccept(px::SOCKET, px::LPARAM) {}
void CTCPSession::OnRead(px::SOCKET, px::LPARAM) {}
void CTCPSession::OnWrite(px::SOCKET, px::LPARAM) {}
void CTCPSession::OnClose(px::SOCKET, px::LPARAM) {}

void CTCPSession::CheckIdle(px::WPARAM, px::LPARAM) { CheckIdleTimeout(); }

void CTCPSession::SendRefusal(const char* text)
{
    try {
        m_ClientSocket.SendFormatted("%s", text);
    } catch (const X1SocketException&) {
    }
}

std::string CTCPSession::GetLocalAddress() const
{
    std::lock_guard<std::mutex> g(m_LocalAddressLock);
    return m_LocalAddress;
}

bool CTCPSession::InitInstance()
{
    try {
        px::SOCKET handle = m_AcceptedHandle;
        m_AcceptedHandle = px::INVALID_SOCKET;
        m_ClientSocket.Attach(handle);
        // The accepted handle carries the listening socket's notification
        // mask; nothing is wanted from it before access is granted, and
        // until then it works as a blocking socket.
        m_ClientSocket.SetEventMask(0);

        SetClient(m_ClientSocket.GetPeerAddress(), m_ClientSocket.GetPeerPort());
        {
            std::string local = m_ClientSocket.GetLocalAddress();
            std::lock_guard<std::mutex> g(m_LocalAddressLock);
            m_LocalAddress = local;
        }

        bool hadNumber = GetSessionNumber() != 0;
        IEngineServices* engine = GetEngineServices();
        if (engine != nullptr)
            engine->RegisterSession(*this);
        if (!hadNumber && engine != nullptr)
            engine->Broadcast(EngineEvent::SessionCreated, GetClientAddress(), std::to_string(GetSessionNumber()),
                              GetDescription());

        WriteUserLog(AuditLogKind::Created, "%s", "");
        WriteSessionLog(ServiceLogKind::Created, "%s", "");

        if (CheckAccess(true)) {
            Initialize();
            // Arms the notifications at once (they are on since the mask of 0).
            m_ClientSocket.SetEventMask(kClientEventMask);
        }
        return true;
    } catch (const X1SocketException& e) {
        try {
            m_ClientSocket.Close();
        } catch (...) {
        }
        EndAfterSocketException("CTCPSession::InitInstance()", e.GetText());
        return false;
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CTCPSession::InitInstance() - terminating");
        return false;
    }
}

int CTCPSession::Run()
{
    try {
        px::Message msg;
        for (;;) {
            if (!px::GetMessage(msg))
                return ExitInstance(); // WM_QUIT
            if (msg.window != 0)
                px::DispatchMessage(msg);
            else
                OnThreadMessage(msg);
        }
    } catch (...) {
        try {
            WriteSessionLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CTCPSession::Run() - terminating");
        } catch (...) {
        }
        return ExitInstance();
    }
}

bool CTCPSession::OnThreadMessage(const px::Message& msg)
{
    px::SOCKET socket = static_cast<px::SOCKET>(msg.wParam);
    switch (msg.message) {
    case WM_X1SOCKET_ACCEPT:
        OnAccept(socket, msg.lParam);
        return true;
    case WM_X1SOCKET_READ:
        OnRead(socket, msg.lParam);
        return true;
    case WM_X1SOCKET_CLOSE:
        OnClose(socket, msg.lParam);
        return true;
    case WM_SESSION_CHECK_IDLE:
        CheckIdle(msg.wParam, msg.lParam);
        return true;
    case WM_X1SOCKET_WRITE:
        return true; // no session wants it
    default:
        return false;
    }
}

int CTCPSession::ExitInstance()
{
    try {
        OnExit();
    } catch (...) {
    }
    try {
        // A thread that ends without its session having been ended (a failed
        // start, an exception out of a handler) still leaves its client
        // machine: nobody may find the session there after the object goes.
        EndSession(kExitRefused);
    } catch (...) {
    }
    WaitForEndCalls();
    return 0;
}
