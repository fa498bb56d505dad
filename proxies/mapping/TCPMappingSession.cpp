/*
 * Carries one accepted TCP client to the destination its mapping list gives, then copies bytes
 * between the two sockets. Initialize does the setup in a fixed order: destination, inbound login,
 * access check, outside connect, outbound login, and only then notifications on the server socket.
 * After that OnRead and OnClose, called with the socket concerned, leave the work to the relay of
 * the base class. Exceptions in these three are caught and logged, and the session then ends
 * through Finish.
 */
#include "proxies/mapping/TCPMappingSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/LinkHandshake.h"
#include "net/X1SocketException.h"
#include "proxies/mapping/Mapping.h"

#include <cstdio>

PX_IMPLEMENT_SERIAL(CTCPMappingSession, CTwoEndTCPSession, 1)

const char* const CTCPMappingSession::kNoMappingText = "No mapping or default not allowed - terminating";

namespace {

// The server socket reports arriving data and the server's close, which OnRead and OnClose handle.
constexpr std::uint32_t kServerEventMask = px::FD_READ | px::FD_CLOSE;

// An invalid handle is skipped, so a session that failed before its server socket was created can
// be closed the same way.
void CloseQuietly(X1Socket& socket)
{
    try {
        if (socket.GetHandle() != px::INVALID_SOCKET)
            socket.Close();
    } catch (const X1SocketException&) {
    }
}

} // namespace

CTCPMappingSession::CTCPMappingSession() { SetDescription("TCPMapping:"); }

CTCPMappingSession::CTCPMappingSession(px::SOCKET acceptedHandle, std::shared_ptr<CMappings> mappings,
                                       LinkSettings link)
    : CTwoEndTCPSession(acceptedHandle), m_Mappings(std::move(mappings)), m_Link(std::move(link))
{
    SetDescription("TCPMapping:");
}

CTCPMappingSession::~CTCPMappingSession() = default;

void CTCPMappingSession::Initialize()
{
    try {
        CHostPort destination;
        // A session made by the default constructor has no mapping list and is refused here, like
        // a client for whom Find has no destination.
        if (m_Mappings == nullptr || !m_Mappings->Find(*this, destination)) {
            WriteSessionLog(ServiceLogKind::FailedAuthorisation, "%s", kNoMappingText);
            EndSession(kExitRefused);
            return;
        }

        // The inbound login comes before any outside socket exists, so a login that throws ends
        // the session without a connection out.
        if (m_Link.encryptIn != 0) {
            m_ClientSocket.SetLinkParameters(CLinkHandshake::kClientTcpMapping, false, m_Link.specifyUserIn,
                                             m_Link.userNameIn, m_Link.passwordIn);
            m_ClientSocket.ServerHandshake();
            // The login ran on a blocking socket without notifications.
            m_ClientSocket.EnableNotifications();
        }

        SetServer(destination.GetHost(), destination.GetPort());
        // A long host name is cut, not overrun: snprintf writes at most 399 characters and the
        // terminating zero.
        char description[400];
        std::snprintf(description, sizeof description, "TCPMapping: Connected to %s:%u",
                      destination.GetHost().c_str(), static_cast<unsigned>(destination.GetPort()));
        SetDescription(description);

        // Asked after SetServer, so the destination is already recorded when the right is checked.
        // A refusal returns before dialling and before the outside socket is created.
        if (!CheckAccess(false))
            return;

        CheckDialFirst();
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, destination.GetHost(), destination.GetPort());
        if (m_Link.encryptOut != 0) {
            // After the connect method has done its part, so that a SOCKS or
            // CONNECT tunnel carries the login rather than sees it.
            m_ServerSocket.SetLinkParameters(CLinkHandshake::kClientTcpMapping, false, 0, m_Link.userNameOut,
                                             m_Link.passwordOut);
            m_ServerSocket.ClientHandshake();
        }
        // Notifications start only after the outbound login, so that the login's replies are read
        // by ClientHandshake and not taken by OnRead as data to relay.
        m_ServerSocket.SetEventMask(kServerEventMask);
        m_ServerSocket.EnableNotifications();

        // The engine can be absent; the session then runs without announcing its new description.
        if (IEngineServices* engine = GetEngineServices())
            engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                              GetDescription());
        WriteUserLog(AuditLogKind::Requested, "%s", "");
        WriteSessionLog(ServiceLogKind::Requested, "%s", "");
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error,
                        "Caught socket exception in CTCPMappingSession::Initialize() %s - terminating",
                        e.GetText().c_str());
        Finish(kExitRefused);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CTCPMappingSession::Initialize() - terminating");
        Finish(kExitRefused);
    }
}

void CTCPMappingSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    // Data from either end counts as activity, so a long transfer in one direction keeps the
    // session from timing out.
    ResetIdleTimer();
    try {
        RelayData(socket);
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CTCPMappingSession::OnRead() %s - terminating",
                        e.GetText().c_str());
        Finish(kExitRefused);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CTCPMappingSession::OnRead() - terminating");
        Finish(kExitRefused);
    }
}

void CTCPMappingSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    try {
        // A client that has said all it will has its end passed on, and
        // the server's answer still comes back until the server closes.
        RelayClose(socket);
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error,
                        "Caught socket exception in CTCPMappingSession::OnClose() %s - terminating",
                        e.GetText().c_str());
        Finish(kExitRefused);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CTCPMappingSession::OnClose() - terminating");
        Finish(kExitRefused);
    }
}

// A socket that fails to close stops neither the closing of the other nor EndSession, since
// CloseQuietly swallows the socket exception.
void CTCPMappingSession::Finish(int exitCode)
{
    CloseQuietly(m_ClientSocket);
    CloseQuietly(m_ServerSocket);
    EndSession(exitCode);
}
