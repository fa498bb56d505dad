#include "proxies/pop3/POP3Session.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "proxies/ProxyUserLine.h"
#include "remote/PXDataObject.h"

#include <cctype>

PX_IMPLEMENT_SERIAL(CPOP3Session, CTwoEndTCPSession, 1)

namespace {

const char kGreeting[] = "+OK Pontrix Engine POP3 Gateway ready\r\n";
const char kAccessDenied[] = "-ERR Access Denied\r\n";
const char kBadUser[] = "-ERR bad username\r\n";
const char kTooSlow[] = "-ERR Server response was too slow\r\n";
const char kLoginFirst[] = "-ERR Please login with USER first\r\n";
const char kGoodbye[] = "+OK Pontrix Engine POP3 Gateway signing off\r\n";

// The command word of a line (up to the first blank or line end), upper-cased.
std::string CommandWord(const std::string& line)
{
    // "user joe#host\r\n" gives "USER". A line that starts with a blank gives an empty word, which
    // ReadClientLines answers like an unknown command.
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            break;
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF, and a plain char can be negative.
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return word;
}

// The port shows only when it differs from kPOP3Port: user joe on host with port 8110 gives "POP3:
// joe at host:8110". The names come from the client, so the text goes through ClientTextForLog.
std::string Description(const std::string& user, const std::string& host, std::uint32_t port)
{
    std::string text = "POP3: " + user + " at " + host;
    if (port != CPOP3Session::kPOP3Port)
        text += ":" + std::to_string(port);
    return ClientTextForLog(text);
}

} // namespace

CPOP3Session::CPOP3Session() { Construct(); }

CPOP3Session::CPOP3Session(px::SOCKET acceptedHandle) : CTwoEndTCPSession(acceptedHandle) { Construct(); }

CPOP3Session::~CPOP3Session() = default;

void CPOP3Session::Construct()
{
    SetDescription("POP3:");
    SetServer("", 0);
}

// Returns a copy made under the lock, since ProcessUser may set the name while another thread asks
// for session values.
std::string CPOP3Session::GetUser() const
{
    std::lock_guard<std::mutex> g(m_UserLock);
    return m_User;
}

void CPOP3Session::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    if (property == kUserDetail) {
        value.SetText(GetUser());
        return;
    }
    CTwoEndTCPSession::GetSessionValue(property, value);
}

void CPOP3Session::Initialize()
{
    try {
        // Commands and replies are small and each waits for the other side.
        px::SetSocketOption(m_ClientSocket.GetHandle(), px::SocketOption::NoDelay, 1);
        m_ClientSocket.SendFormatted("%s", kGreeting);
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CPOP3Session::Initialize()", e.GetText());
    }
}

void CPOP3Session::SendAccessDenied()
{
    SendRefusal(kAccessDenied);
}

// ---- notifications -------------------------------------------------------------------

void CPOP3Session::OnRead(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    try {
        if (socket == px::INVALID_SOCKET)
            return;
        if (socket == m_ClientSocket.GetHandle()) {
            if (m_UserSent == 0)
                ReadClientLines();
            else if (m_GreetingHandled != 0)
                RelayData(socket);
            // Otherwise the client's data waits until the login line has gone.
        } else if (socket == m_ServerSocket.GetHandle()) {
            if (m_GreetingHandled != 0)
                RelayData(socket);
            else
                ReadServerGreeting();
        }
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CPOP3Session::OnRead()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CPOP3Session::OnRead()");
    }
}

void CPOP3Session::OnClose(px::SOCKET socket, px::LPARAM lParam)
{
    try {
        if (socket == px::INVALID_SOCKET)
            return;
        const bool relaying = m_UserSent != 0 && m_GreetingHandled != 0;
        // A client's close ends the session at once, without waiting for further replies. Its last
        // bytes get a single pass to the server, and none if earlier ones still wait in the
        // server's backlog.
        if (socket == m_ClientSocket.GetHandle()) {
            // The client's last command, as far as the server takes it now.
            if (relaying && m_ServerSocket.GetHandle() != px::INVALID_SOCKET && !m_ServerSocket.HasBacklog())
                RelayPass(m_ClientSocket, m_ServerSocket);
            CloseQuietly(m_ClientSocket);
            CloseQuietly(m_ServerSocket);
            EndSession(kExitRefused);
        } else if (socket == m_ServerSocket.GetHandle()) {
            if (relaying) {
                // The server's last reply reaches the client first, without
                // waiting for it: what it cannot take yet waits in the
                // backlog, and the end with it.
                if (WaitForBacklog(socket, true, lParam))
                    return;
                // Repeats until the server socket is at its end or has no bytes left. If the
                // client cannot take more, ResumeWhenWritable arranges for this close to be taken
                // up again later, so the sockets must stay open on that return.
                for (;;) {
                    PassResult result = RelayPass(m_ServerSocket, m_ClientSocket);
                    if (result == PassResult::Finished)
                        return;
                    if (result == PassResult::Backlogged) {
                        ResumeWhenWritable(socket, true, lParam);
                        return;
                    }
                    if (m_ServerSocket.HasReachedEnd() || m_ServerSocket.BytesAvailable() == 0)
                        break;
                }
                CloseWhenFlushed(); // code 0 once the client has it all
                return;
            } else if (m_ServerSocket.BytesAvailable() > 0)
                ReadServerGreeting(); // a greeting that came with the close
            // ReadServerGreeting may already have closed the sockets and ended the session through
            // TooSlow.
            if (Ended())
                return;
            CloseQuietly(m_ClientSocket);
            CloseQuietly(m_ServerSocket);
            EndSession(kExitNormal);
        }
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CPOP3Session::OnClose() %s - terminating",
                        e.GetText().c_str());
        CloseQuietly(m_ClientSocket);
        CloseQuietly(m_ServerSocket);
        EndSession(kExitRefused);
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CPOP3Session::OnClose() - terminating");
        CloseQuietly(m_ClientSocket);
        CloseQuietly(m_ServerSocket);
        EndSession(kExitRefused);
    }
}

// ---- the client's login ----------------------------------------------------------------

void CPOP3Session::ReadClientLines()
{
    // Several commands can arrive together under one notification, so the loop goes on while bytes
    // are waiting. It stops once m_UserSent is set: a PASS sent along with USER stays in the
    // socket and is relayed to the server later.
    while (!Ended() && m_UserSent == 0 && m_ClientSocket.GetHandle() != px::INVALID_SOCKET &&
           m_ClientSocket.BytesAvailable() > 0) {
        std::string line;
        // A line that is begun but not finished in time throws, and OnRead then ends the session.
        m_ClientSocket.RecvLine(line, kLineTimeoutMs);
        if (line.size() > kMaxUserLine) {
            // Longer than any user name: no server is named here.
            m_ClientSocket.SendFormatted("%s", kBadUser);
            CloseQuietly(m_ClientSocket);
            EndSession(kExitRefused);
            return;
        }
        if (line.empty() || line.back() != '\n')
            return; // the client closed inside the line; its close ends the session
        const std::string word = CommandWord(line);
        if (word == "USER") {
            // False means the session is over. After true, m_UserSent is set and the loop
            // condition ends the reading.
            if (!ProcessUser(line))
                return;
            continue;
        }
        if (word == "QUIT") {
            m_ClientSocket.SendFormatted("%s", kGoodbye);
            CloseQuietly(m_ClientSocket);
            EndSession(kExitNormal);
            return;
        }
        // CAPA and the rest have no server to go to yet.
        m_ClientSocket.SendFormatted("%s", kLoginFirst);
    }
}

// Settles the target, records and logs it, asks the access right and connects. It returns true
// only with the server connected and m_UserSent set. A refusal returns false with the session
// ended, while a failed connect leaves as an exception for OnRead.
bool CPOP3Session::ProcessUser(const std::string& line)
{
    const char delimiter = static_cast<char>(m_Delimiter & 0xFF);
    // With '#' as delimiter, "USER joe#host:8110" names user joe on host at port 8110.
    ProxyUserTarget target = ParseProxyUserLine(line, delimiter, kPOP3Port);

    std::string description;
    if (target.form == ProxyUserTarget::NoServer) {
        m_ProtocolFlag = 1; // a non-proxy request
        // A name without a server has three outcomes: an upstream proxy is left to find the
        // server, action 1 uses the configured host and port, and anything else is refused as a
        // bad user name.
        if (GetConnectMethod() != kConnectDirect) {
            // The upstream proxy gets the name as the client wrote it.
            target.host.clear();
            // Port 0 tells SendLoginLine to send the user name without a server.
            target.port = 0;
            target.form = ProxyUserTarget::Server;
            description = ClientTextForLog("POP3: user " + target.argument + " piped through proxy");
        } else if (m_NonProxyRequestAction == 1) {
            target.host = m_NonProxyRequestHost;
            target.port = m_NonProxyRequestPort;
            target.form = ProxyUserTarget::Server;
        } else {
            // Action 0, or one this proxy does not know.
            WriteSessionLog(ServiceLogKind::Error, "Non proxy request rejected - client sent %s",
                            ClientTextForLog(target.argument).c_str());
            target.form = ProxyUserTarget::Unusable;
        }
    }
    if (target.form != ProxyUserTarget::Server) {
        m_ClientSocket.SendFormatted("%s", kBadUser);
        CloseQuietly(m_ClientSocket);
        EndSession(kExitRefused);
        return false;
    }
    if (description.empty())
        description = Description(target.user, target.host, target.port);

    {
        std::lock_guard<std::mutex> g(m_UserLock);
        m_User = target.user;
    }
    // Server, description and Requested lines come before the access check, so a refused request
    // is still logged with its target.
    SetServer(target.host, target.port);
    SetDescription(description);
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          description);
    WriteUserLog(AuditLogKind::Requested, "%s", "");
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");

    // Refused: the check has answered, logged and ended the session.
    if (!CheckAccess(false))
        return false;

    // A failure is told to the client and then thrown on, so that OnRead logs it and ends the
    // session.
    try {
        CheckDialFirst();
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, target.host, target.port);
        px::SetSocketOption(m_ServerSocket.GetHandle(), px::SocketOption::NoDelay, 1);
    } catch (const X1SocketException& e) {
        // The client learns why before the session ends.
        try {
            m_ClientSocket.SendFormatted("-ERR %s\r\n", e.GetText().c_str());
        } catch (const X1SocketException&) {
        }
        // Throws the connect error on, even if the reply to the client failed too: that second
        // exception is finished with by now.
        throw;
    }
    m_ServerSocket.SetEventMask(px::FD_READ | px::FD_CLOSE);
    m_ServerSocket.EnableNotifications();
    // Set last, so that an exception on the way here leaves it 0. From now on client data waits
    // until the greeting is handled.
    m_UserSent = 1;
    return true;
}

// ---- the server's greeting -----------------------------------------------------------------

void CPOP3Session::ReadServerGreeting()
{
    // Without this check a notification that finds nothing to read would wait in RecvLine for the
    // whole time-out.
    if (m_ServerSocket.BytesAvailable() == 0)
        return;
    std::string line;
    try {
        m_ServerSocket.RecvLine(line, kLineTimeoutMs);
    } catch (const X1SocketException& e) {
        // Code 0 stands for the time-out; other codes are socket errors and go to the handlers of
        // OnRead or OnClose.
        if (e.GetCode() != 0)
            throw;
        TooSlow(line); // the time-out
        return;
    }
    if (line.empty() || line.back() != '\n') {
        TooSlow(line); // the server closed inside the line
        return;
    }
    // A +OK is not passed on but answered with the login line, so the server's reply to that line
    // becomes the answer to the client's USER. Any other greeting, such as -ERR, is itself sent to
    // the client as that answer.
    if (line.compare(0, 3, "+OK") == 0)
        SendLoginLine();
    else
        m_ClientSocket.Send(line.data(), static_cast<int>(line.size()));
    // Set after the login line has gone, so that a PASS already waiting from the client cannot
    // reach the server ahead of USER.
    m_GreetingHandled = 1;
    // What the client sent meanwhile, and whatever the server sent next.
    RelayData(m_ClientSocket.GetHandle());
    RelayData(m_ServerSocket.GetHandle());
}

// Only an upstream proxy is told the server, as it has to make that connection itself. User joe on
// host at port 8110 gives "USER joe#host:8110"; at kPOP3Port the port is left out, and with port 0
// the name goes alone. The '#' is written here whatever delimiter the client used.
void CPOP3Session::SendLoginLine()
{
    const std::string user = GetUser();
    if (GetConnectMethod() == kConnectUpstreamProxy) {
        const std::string host = GetServerHost();
        const std::uint32_t port = GetServerPort();
        if (port == 0)
            m_ServerSocket.SendFormatted("USER %s\r\n", user.c_str());
        else if (port == kPOP3Port)
            m_ServerSocket.SendFormatted("USER %s#%s\r\n", user.c_str(), host.c_str());
        else
            m_ServerSocket.SendFormatted("USER %s#%s:%u\r\n", user.c_str(), host.c_str(), port);
    } else {
        m_ServerSocket.SendFormatted("USER %s\r\n", user.c_str());
    }
}

// Handles both a greeting that timed out and a server that closed inside the line; the part
// received is logged. The reply has to go before the sockets close, and if it fails the log line
// and the end of the session still follow.
void CPOP3Session::TooSlow(const std::string& line)
{
    try {
        m_ClientSocket.SendFormatted("%s", kTooSlow);
    } catch (const X1SocketException&) {
    }
    WriteSessionLog(ServiceLogKind::Error, "Server response was too slow - sent %s",
                    ClientTextForLog(TrimLineEnd(line)).c_str());
    CloseQuietly(m_ClientSocket);
    CloseQuietly(m_ServerSocket);
    EndSession(kExitRefused);
}

// ---- helpers ------------------------------------------------------------------------------

void CPOP3Session::CloseQuietly(X1Socket& socket)
{
    // A failing close is ignored, so that callers still reach the other socket and EndSession.
    try {
        if (socket.GetHandle() != px::INVALID_SOCKET)
            socket.Close();
    } catch (const X1SocketException&) {
    }
}
