#include "proxies/mapping/UDPMappingService.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/ConnectOutRules.h"
#include "net/X1Socket.h"
#include "proxies/mapping/TCPMappingSession.h"
#include "proxies/mapping/UDPMappingSession.h"

#include <cstdio>

PX_IMPLEMENT_SERIAL(CUDPMappingService, CUDPService, 1)

const char* const CUDPMappingService::kDefaultName = "UDP Mapping service";

// The buffer is allocated once and reused. Its 65536 bytes are more than the 65507 a UDP datagram
// can carry over IPv4, so none is cut.
CUDPMappingService::CUDPMappingService()
    : CUDPService(0, kDefaultName, kDefaultName), m_Datagram(kDatagramBufferSize)
{
    m_Kind = kKindMapping;
}

CUDPMappingService::~CUDPMappingService()
{
    // The thread ends (and its sessions with it) before the maps go.
    EndThread();
}

// Counts the entries of m_Clients, so an ended session is included until its entry is taken out.
std::size_t CUDPMappingService::ClientCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_ClientLock);
    return m_Clients.size();
}

void CUDPMappingService::OnRead(px::SOCKET socket, px::LPARAM)
{
    try {
        // With the service socket closed, notifications can still come for the sessions' outside
        // sockets and take the second path.
        if (ServiceSocketOpen() && socket == ServiceSocket().GetHandle())
            OnClientDatagrams();
        else
            OnOutsideDatagrams(socket);
    } catch (const X1SocketException& e) {
        WriteServiceLog(ServiceLogKind::Error, "Caught socket exception in CUDPMappingService::OnRead() %s - ignoring",
                        e.GetText().c_str());
    } catch (...) {
        WriteServiceLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CUDPMappingService::OnRead() - ignoring");
    }
}

void CUDPMappingService::OnClientDatagrams()
{
    X1Socket& socket = ServiceSocket();
    // What is waiting goes on in this step; the socket's notifications stay
    // off meanwhile (each receive would queue another one).
    X1Socket::NotificationPause pause(socket);
    // One notification takes at most 32 datagrams, so a busy client cannot hold the thread for
    // good.
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        std::string address;
        std::uint16_t port = 0;
        int n = socket.ReceiveFrom(m_Datagram.data(), kDatagramBufferSize, address, port);
        if (n <= 0)
            break;
        m_DatagramLength = n;
        try {
            OnClientDatagram(n, address, port);
        } catch (const X1SocketException& e) {
            // That datagram is lost; the others waiting are not.
            WriteServiceLog(ServiceLogKind::Error,
                            "Caught socket exception in CUDPMappingService::OnRead() %s - ignoring",
                            e.GetText().c_str());
        }
    }
    pause.Resume();
}

void CUDPMappingService::OnClientDatagram(int length, const std::string& address, std::uint16_t port)
{
    char key[64];
    // Two ports on one host give two keys and so two sessions. OnSessionRemoved builds the same
    // string and has to stay in step with this format.
    std::snprintf(key, sizeof key, "%s:%u", address.c_str(), static_cast<unsigned>(port));

    // The lock is recursive, so OnSessionRemoved can take it again on this thread if a call below
    // leads there.
    std::lock_guard<std::recursive_mutex> g(m_ClientLock);
    CUDPMappingSession* session = nullptr;
    auto it = m_Clients.find(key);
    if (it != m_Clients.end() && it->second->GetEndCount() == 0) {
        session = it->second;
    } else {
        // An ended session waits only to be deleted: the client starts anew.
        if (it != m_Clients.end())
            m_Clients.erase(it);
        session = NewSession(key, address, port);
    }
    if (session == nullptr)
        return;
    session->ResetIdleTimer();
    // Received bytes are counted before Send and sent bytes after it, so a datagram whose Send
    // throws counts as received only.
    session->AddClientBytesReceived(static_cast<std::uint32_t>(length));
    session->Send(m_Datagram.data(), length);
    session->AddServerBytesSent(static_cast<std::uint32_t>(length));
}

CUDPMappingSession* CUDPMappingService::NewSession(const std::string& key, const std::string& address,
                                                   std::uint16_t port)
{
    if (m_LimitSessions != 0 && m_Clients.size() >= m_SessionLimit) {
        if (!m_LimitReported)
            WriteServiceLog(ServiceLogKind::Error, "Session limit of %u reached - datagrams from new clients dropped",
                            m_SessionLimit);
        m_LimitReported = true;
        return nullptr;
    }
    m_LimitReported = false;

    auto* session = new CUDPMappingSession(this);
    session->TakeNonProxySettings(*this);
    session->TakeAccessRights(*this);
    session->TakeLogTarget(*this);
    session->SetIdleTimeout(m_TimeOutSessions != 0, m_SessionTimeout);
    session->SetClient(address, port);
    try {
        session->CreateOutsideSocket();
    } catch (...) {
        delete session;
        throw;
    }

    IEngineServices* engine = GetEngineServices();
    if (engine != nullptr)
        engine->RegisterSession(*session);
    AddSession(session);
    m_Clients[key] = session;

    session->WriteUserLog(AuditLogKind::Created, "%s", "");
    session->WriteSessionLog(ServiceLogKind::Created, "%s", "");
    // Refused: ended, and the datagram is dropped.
    if (!session->CheckAccess(true))
        return nullptr;

    CHostPort destination;
    if (!m_Mappings.Find(*session, destination)) {
        session->WriteSessionLog(ServiceLogKind::FailedAuthorisation, "%s", CTCPMappingSession::kNoMappingText);
        session->EndSession(CSession::kExitRefused);
        return nullptr;
    }
    try {
        // The rules of every connection out: no client of the network into
        // the gateway's own loopback. Checked once the line is up (a name
        // may need it to resolve), and the address checked is the one used.
        session->CheckDialFirst();
        const std::uint32_t address = ConnectOutRules::CheckedAddress(session->GetClientAddress(), destination.GetHost());
        session->ConnectOutside(destination.GetHost(), address, destination.GetPort());
    } catch (...) {
        // A session without its destination would only swallow datagrams.
        session->EndSession(CSession::kExitRefused);
        throw;
    }

    char description[400];
    std::snprintf(description, sizeof description, "UDPMapping: %s -> %s:%u", key.c_str(),
                  destination.GetHost().c_str(), static_cast<unsigned>(destination.GetPort()));
    session->SetDescription(description);
    if (engine != nullptr)
        engine->Broadcast(EngineEvent::SessionCreated, address, std::to_string(session->GetSessionNumber()),
                          description);
    session->WriteUserLog(AuditLogKind::Requested, "%s", "");
    session->WriteSessionLog(ServiceLogKind::Requested, "%s", "");
    return session;
}

void CUDPMappingService::OnOutsideDatagrams(px::SOCKET socket)
{
    std::lock_guard<std::recursive_mutex> g(m_ClientLock);
    auto* session = static_cast<CUDPMappingSession*>(FindSession(static_cast<std::uint32_t>(socket)));
    // A notification can arrive for a session that is gone, or whose outside socket no longer has
    // this handle; it is dropped.
    if (session == nullptr || session->OutsideSocket().GetHandle() != socket)
        return;
    X1Socket::NotificationPause pause(session->OutsideSocket());
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        int n = session->Receive(m_Datagram.data(), kDatagramBufferSize);
        if (n <= 0)
            break;
        m_DatagramLength = n;
        // Answers are read and counted even when the service socket is closed, which empties the
        // outside socket. Only an answer passed on to the client resets the idle timer.
        session->AddServerBytesReceived(static_cast<std::uint32_t>(n));
        // A stopped service has no socket to answer from.
        if (!ServiceSocketOpen())
            continue;
        ServiceSocket().SendTo(m_Datagram.data(), n, static_cast<std::uint16_t>(session->GetClientPort()),
                               session->GetClientAddress().c_str());
        session->AddClientBytesSent(static_cast<std::uint32_t>(n));
        session->ResetIdleTimer();
    }
    pause.Resume();
}

void CUDPMappingService::OnSessionRemoved(CUDPSession* session)
{
    char key[64];
    std::snprintf(key, sizeof key, "%s:%u", session->GetClientAddress().c_str(),
                  static_cast<unsigned>(session->GetClientPort()));
    std::lock_guard<std::recursive_mutex> g(m_ClientLock);
    auto it = m_Clients.find(key);
    // The key may already belong to a newer session, since OnClientDatagram replaces an ended one
    // before it is deleted. Comparing the pointers keeps the newer entry.
    if (it != m_Clients.end() && it->second == session)
        m_Clients.erase(it);
}

void CUDPMappingService::SaveToRegistry(const std::string& keyPath)
{
    CUDPService::SaveToRegistry(keyPath);
    m_Mappings.SaveToRegistry(keyPath);
}

void CUDPMappingService::LoadFromRegistry(const std::string& keyPath)
{
    CUDPService::LoadFromRegistry(keyPath);
    m_Mappings.LoadFromRegistry(keyPath);
}

void CUDPMappingService::Serialize(px::Archive& ar)
{
    // The mappings follow the base fields in both storing and loading; changing the order would
    // make existing archives unreadable.
    CUDPService::Serialize(ar);
    m_Mappings.Serialize(ar);
}
