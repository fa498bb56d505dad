// CWWWSession: CONNECT requests, tunnelled to the server untouched.
//
// Directly (and through a SOCKS4 server or an HTTP proxy's tunnel) the
// engine connects and answers "HTTP/1.0 200 Connected OK" itself; through an
// upstream proxy the CONNECT goes on to that proxy and its answer reaches the
// client as it came. Client bytes that came with the CONNECT head (a TLS
// client hello sent at once) follow the answer to the server.
#include "www/WWWSession.h"

#include "log/LogLines.h"
#include "net/X1SocketException.h"

namespace {

constexpr std::uint32_t kTunnelEventMask = px::FD_READ | px::FD_WRITE | px::FD_CLOSE; // 35
const char kConnectedOK[] = "HTTP/1.0 200 Connected OK\r\n\r\n";

} // namespace

void CWWWSession::SSLPreProcessRequest()
{
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session processing SSL TUNNELING request in thread %x\n",
                    ThreadNumber());
    if (GetConnectMethod() == kConnectUpstreamProxy) {
        // The CONNECT and what came with it go to the upstream proxy; its
        // answer head is passed on as it is.
        HTTPProcessRequest();
        return;
    }
    try {
        CheckDialFirst();
        CloseServerSocket();
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, GetServerHost(), GetServerPort());
        m_ServerSocket.SetEventMask(kTunnelEventMask);
        m_ServerSocket.EnableNotifications();
        m_ResponseStarted = true;
        m_ClientSocket.Send(kConnectedOK, static_cast<int>(sizeof kConnectedOK - 1));
        // From here server bytes are relayed as they come.
        m_ResponseHeadComplete = true;
        m_RequestSent = true;
        if (!m_ClientBody.empty()) {
            m_ServerSocket.Send(m_ClientBody.data(), static_cast<int>(m_ClientBody.size()));
            m_ClientBody.clear();
        }
        if (m_ClientDataPending) {
            m_ClientDataPending = false;
            RelayClientData();
        }
    } catch (const X1SocketException& e) {
        if (!m_ResponseStarted)
            SendErrorPage(HTTPErrorPages::SocketError, e.GetText());
        WriteSessionLog(ServiceLogKind::Error, "Socket error in SSLPreProcessRequest %s - terminating",
                        e.GetText().c_str());
        CloseServerSocket();
        EndSession(kExitRefused);
    }
}
