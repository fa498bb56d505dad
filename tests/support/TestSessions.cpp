#include "TestSessions.h"

#include "log/LogLines.h"

#include <stdexcept>

void CEchoTestSession::SendAccessDenied() { SendRefusal("Access Denied\r\n"); }

void CEchoTestSession::Initialize() { SetDescription("Echo:"); }

void CEchoTestSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    if (socket != m_ClientSocket.GetHandle())
        return;
    try {
        char buffer[2048];
        int n = m_ClientSocket.Receive(buffer, sizeof buffer);
        if (n <= 0)
            return;
        // Built with the length because the received bytes have no terminating zero. The words are
        // looked for in this one read, so a word split over two reads is echoed as plain text.
        // With several words present, THROW wins over END2, and END2 over IDLE.
        std::string text(buffer, static_cast<std::size_t>(n));
        if (text.find("THROW") != std::string::npos)
            throw std::runtime_error("test protocol fault");
        if (text.find("END2") != std::string::npos) {
            EndSession(kExitNormal);
            EndSession(kExitNormal);
            return;
        }
        if (text.find("IDLE") != std::string::npos) {
            m_ClientSocket.Send("ok\n", 3);
            return;
        }
        ResetIdleTimer();
        m_ClientSocket.Send(buffer, n);
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CEchoTestSession::OnRead() %s",
                        e.GetText().c_str());
        EndSession(kExitRefused);
    }
}

void CEchoTestSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    if (socket != m_ClientSocket.GetHandle())
        return;
    try {
        m_ClientSocket.Close();
    } catch (const X1SocketException&) {
    }
    // Reached even if Close threw, so the session still ends.
    EndSession(kExitNormal);
}

void CRelayTestSession::Initialize()
{
    SetDescription("Relay:");
    // Comes first because the connect below reads host and port back through the getters. Socket
    // exceptions are not caught here and go to the caller.
    SetServer(m_NonProxyRequestHost, m_NonProxyRequestPort);
    m_ServerSocket.Create(X1Socket::kStream);
    CheckDialFirst();
    ConnectToServer(m_ServerSocket, GetServerHost(), GetServerPort());
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");
    m_ServerSocket.SetEventMask(kClientEventMask);
}

void CRelayTestSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    try {
        RelayData(socket);
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CRelayTestSession::OnRead() %s",
                        e.GetText().c_str());
        EndSession(kExitRefused);
    }
}

void CRelayTestSession::OnClose(px::SOCKET socket, px::LPARAM)
{
    try {
        RelayClose(socket);
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CRelayTestSession::OnClose() %s",
                        e.GetText().c_str());
        EndSession(kExitRefused);
    }
}

CTestService::CTestService(const std::string& name, Factory factory)
    : CTCPService(0, name, "test service"), factory_(std::move(factory))
{
    // Calling an empty std::function throws std::bad_function_call, so CreateSession relies on
    // this default.
    if (!factory_)
        factory_ = MakeEchoSession;
}

CTCPSession* CTestService::CreateSession(px::SOCKET handle) { return factory_(handle); }

CTCPSession* MakeEchoSession(px::SOCKET handle) { return new CEchoTestSession(handle); }
CTCPSession* MakeRelaySession(px::SOCKET handle) { return new CRelayTestSession(handle); }
