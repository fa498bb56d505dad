#include "proxies/telnet/TelnetSession.h"

#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1SocketException.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <string>

PX_IMPLEMENT_SERIAL(CTelnetSession, CTwoEndTCPSession, 1)

const char* const CTelnetSession::kPrompt = "Pontrix>";

namespace {

constexpr std::uint32_t kTelnetPort = 23;

bool EqualsIgnoringCase(const std::string& text, const char* word)
{
    // The index outlives the loop because both strings must end together: "quit" matches "QUIT",
    // while "QUI" and "QUITS" stop with one side unfinished. The casts keep bytes above 127 from
    // reaching toupper as negative values, which is undefined.
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(word[i])))
            return false;
    return i == text.size() && word[i] == '\0';
}

} // namespace

CTelnetSession::CTelnetSession()
{
    Construct();
}

CTelnetSession::CTelnetSession(px::SOCKET acceptedHandle) : CTwoEndTCPSession(acceptedHandle)
{
    Construct();
}

CTelnetSession::~CTelnetSession() = default;

void CTelnetSession::Construct()
{
    m_Prompt = kPrompt;
    SetDescription("Telnet:");
    SetServer("", kTelnetPort);
}

// ---- client side -----------------------------------------------------------------

void CTelnetSession::Initialize()
{
    // Offering to echo asks the client to stop its local echo, since typed characters are sent
    // back from here during line entry. Suppressing go-ahead in both directions gives
    // character-at-a-time working.
    static const std::uint8_t kGreeting[9] = {IAC, WILL, OPTION_ECHO, IAC, WILL, OPTION_SUPPRESS_GO_AHEAD,
                                              IAC, DO,   OPTION_SUPPRESS_GO_AHEAD};
    // Echoes and typed characters go out one byte at a time; held back for
    // the peer's acknowledgement they would wait for its delayed ACK.
    px::SetSocketOption(m_ClientSocket.GetHandle(), px::SocketOption::NoDelay, 1);
    m_ClientSocket.Send(kGreeting, sizeof kGreeting);
    // The first prompt goes out whatever the echo flag says.
    m_ClientSocket.Send(m_Prompt.data(), static_cast<int>(m_Prompt.size()));
}

void CTelnetSession::SendAccessDenied()
{
    SendRefusal("Access Denied\r\n");
}

void CTelnetSession::SendEcho(const std::uint8_t* bytes, int length)
{
    // Negotiation replies also pass through this test, so the moment at which Negotiate changes
    // m_Echo decides whether its own reply goes out.
    if (m_Echo == 1)
        m_ClientSocket.Send(bytes, length);
}

void CTelnetSession::SendPrompt()
{
    if (m_Echo == 1)
        m_ClientSocket.Send(m_Prompt.data(), static_cast<int>(m_Prompt.size()));
}

void CTelnetSession::OnRead(px::SOCKET socket, px::LPARAM)
{
    ResetIdleTimer();
    try {
        const px::SOCKET client = m_ClientSocket.GetHandle();
        const px::SOCKET server = m_ServerSocket.GetHandle();
        if (socket == px::INVALID_SOCKET)
            return;
        if (socket == client) {
            if (m_Connected != 0) {
                if (!WaitForBacklog(client, false, 0))
                    RelayPass(m_ClientSocket, m_ServerSocket, ClientEdit(), this, &ClientBytesUnchanged);
                return;
            }
            LineEntry();
        } else if (socket == server && m_Connected != 0) {
            if (!WaitForBacklog(server, false, 0))
                RelayPass(m_ServerSocket, m_ClientSocket);
        }
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CTelnetSession::OnRead()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CTelnetSession::OnRead()");
    }
}

CTwoEndTCPSession::RelayEdit CTelnetSession::ClientEdit() const
{
    // Towards port 23 the bytes pass unchanged (and need not be copied).
    return GetServerPort() == kTelnetPort ? nullptr : &CTelnetSession::EditClientBytes;
}

bool CTelnetSession::ClientBytesUnchanged(void*, const char* data, int length)
{
    return std::memchr(data, 0, static_cast<std::size_t>(length)) == nullptr;
}

void CTelnetSession::EditClientBytes(void* context, char* data, int length)
{
    // Towards a port other than 23 a NUL becomes LF.
    auto* session = static_cast<CTelnetSession*>(context);
    if (session->GetServerPort() == kTelnetPort)
        return;
    // memchr finds them many bytes at a time; most blocks have none.
    char* end = data + length;
    for (char* p = data; p < end;) {
        p = static_cast<char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            break;
        *p++ = 10;
    }
}

void CTelnetSession::LineEntry()
{
    // Every byte waiting is taken in this notification, each by the rules
    // of the state the session is in when its turn comes: typed ahead of a
    // connection, bytes go to the server once it is made.
    std::uint8_t input[kRelayBufferSize];
    for (;;) {
        int n = m_ClientSocket.ReceiveWaiting(input, kRelayBufferSize);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            // Tested for each byte because handling the previous one may have ended the session:
            // in "QUIT", LF, "abc" the last three bytes must not start a new line.
            if (GetEndCount() != 0)
                return; // QUIT, a refusal or the idle time-out ended it
            // Bytes that follow the connecting line in the same buffer belong to the server. They
            // go out as one block from position i, unparsed, so an IAC among them is no longer
            // answered here. ReplayNegotiations has already run by then, which keeps the recorded
            // options ahead of the typed data.
            if (m_Connected != 0) {
                EditClientBytes(this, reinterpret_cast<char*>(input + i), n - i);
                // On false the function returns without reaching RearmRead, so no further client
                // data is asked for here while the server side cannot take it.
                if (!m_ServerSocket.SendWithoutWaiting(input + i, n - i)) {
                    ResumeWhenWritable(m_ClientSocket.GetHandle(), false, 0);
                    return;
                }
                break;
            }
            if (input[i] == IAC) {
                // Command and option: from what has arrived, the rest may
                // still be on its way.
                std::uint8_t negotiation[2] = {};
                // With IAC as the last byte of the buffer, have is 0 and both bytes are read from
                // the socket. With one byte after it, have is 1 and only the option is still to be
                // read.
                int have = std::min(2, n - i - 1);
                for (int k = 0; k < have; ++k)
                    negotiation[k] = input[i + 1 + k];
                // Skips only the bytes taken from the buffer, as those read from the socket were
                // never in it. If the wait yields too few, the incomplete negotiation is dropped
                // and line entry goes on.
                i += have;
                if (have == 2 ||
                    m_ClientSocket.RecvFixedAmount(negotiation + have, 2 - have, kNegotiationTimeoutMs) == 2 - have)
                    Negotiate(negotiation[0], negotiation[1]);
                continue;
            }
            OnLineEntryByte(input[i]);
        }
        // A partly filled buffer means that nothing more was waiting. A full one may have left
        // bytes behind, so the socket is read again.
        if (n < kRelayBufferSize)
            break;
    }
    if (GetEndCount() == 0)
        m_ClientSocket.RearmRead();
}

void CTelnetSession::OnLineEntryByte(std::uint8_t byte)
{
    // LF or NUL ends a line and CR is ignored, so CR LF and CR NUL both count as one Enter instead
    // of two.
    switch (byte) {
    case 0:
    case 10: {
        static const std::uint8_t kNewLine[2] = {13, 10};
        SendEcho(kNewLine, 2);
        if (!m_Line.empty())
            ProcessConnectRequest();
        else
            SendPrompt();
        // Cleared only after the request has been processed, because ProcessConnectRequest parses
        // m_Line. After a failed attempt the next host name therefore starts from an empty line.
        m_Line.clear();
        return;
    }
    case 8:
        if (!m_Line.empty()) {
            // Backspace, space, backspace: the cursor steps back, overwrites the character and
            // steps back again. On an empty line nothing is echoed, which protects the prompt from
            // being erased.
            static const std::uint8_t kRubOut[3] = {8, 32, 8};
            SendEcho(kRubOut, 3);
            m_Line.pop_back();
        }
        return;
    case 13:
        return;
    default:
        // A line longer than any host name takes no more characters.
        if (m_Line.size() >= kMaxLineLength)
            return;
        SendEcho(&byte, 1);
        m_Line.push_back(static_cast<char>(byte));
        return;
    }
}

// Answers one client negotiation and records it for the server. Zero in reply means no answer, as
// for WILL and WONT from the client. Options other than echo and go-ahead are declined: DO 24 is
// answered WONT 24, yet recorded as DO 24 so that a port 23 server can still take it up.
void CTelnetSession::Negotiate(std::uint8_t command, std::uint8_t option)
{
    std::uint8_t reply = 0;
    if (option == OPTION_ECHO) {
        if (command == DO) {
            // Set before the reply is sent, since SendEcho would swallow the WILL while echo is
            // off.
            m_Echo = 1;
            reply = WILL;
        } else if (command == DONT) {
            reply = WONT;
        }
    } else if (option == OPTION_SUPPRESS_GO_AHEAD) {
        if (command == DO) {
            reply = WILL;
        } else if (command == DONT) {
            // Go-ahead stays suppressed; it is replayed to the server as DO.
            reply = WILL;
            command = DO;
        }
    } else if (command == DO || command == DONT) {
        reply = WONT;
    }
    if (reply != 0) {
        const std::uint8_t bytes[3] = {IAC, reply, option};
        SendEcho(bytes, 3);
    }
    // Echo is switched off only after the WONT has gone out through SendEcho; clearing the flag
    // earlier would suppress that answer.
    if (option == OPTION_ECHO && command == DONT)
        m_Echo = 0;

    // The tables are full after 256: later negotiations are answered only.
    if (m_NegotiationCount >= 0 && static_cast<std::size_t>(m_NegotiationCount) < kMaxNegotiations) {
        // The two tables are parallel: option and command of one negotiation share an index, and
        // the count moves on once both are stored. ReplayNegotiations depends on this order.
        m_NegotiatedOptions[m_NegotiationCount] = option;
        m_NegotiatedCommands[m_NegotiationCount] = command;
        ++m_NegotiationCount;
    }
}

// The last colon separates host and port, and a space counts only when there is no colon.
// "host:8080" and "host 8080" both give port 8080, "host" gives 23, and "host:" gives 0. Digits
// are read up to the first other character, so "host:80x" gives 80.
void CTelnetSession::ParseHostLine(const std::string& line, std::string& host, std::uint32_t& port)
{
    std::size_t separator = line.rfind(':');
    if (separator == std::string::npos)
        separator = line.rfind(' ');
    if (separator == std::string::npos) {
        host = line;
        port = kTelnetPort;
        return;
    }
    host = line.substr(0, separator);
    std::uint64_t value = 0;
    for (std::size_t i = separator + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
        // Capping at every step keeps the next multiplication by ten within 64 bits, however many
        // digits were typed.
        if (value > 0xFFFFFFFFu)
            value = 0xFFFFFFFFu;
    }
    port = static_cast<std::uint32_t>(value);
}

void CTelnetSession::ProcessConnectRequest()
{
    std::string host;
    std::uint32_t port = 0;
    ParseHostLine(m_Line, host, port);

    // Stored before connecting because ClientEdit and EditClientBytes later decide by this port
    // whether NUL bytes are changed.
    SetServer(host, port);
    std::string description = "Telnet: " + host;
    if (port != kTelnetPort)
        description += ":" + std::to_string(port);
    SetDescription(description);

    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(), std::to_string(GetSessionNumber()),
                          description);
    WriteUserLog(AuditLogKind::Requested, "%s", "");
    WriteSessionLog(ServiceLogKind::Requested, "%s", "");

    // Compares the parsed host, not the whole line, so "quit 23" also ends the session.
    if (EqualsIgnoringCase(host, "QUIT") || EqualsIgnoringCase(host, "EXIT")) {
        EndSession(kExitNormal);
        return;
    }

    // Refused: the check has sent "Access Denied", logged and ended the session.
    if (!CheckAccess(false))
        return;

    try {
        m_ClientSocket.SendFormatted("Connecting to host %s...", host.c_str());
        if (IEngineServices* engine = GetEngineServices())
            engine->CheckDialFirst(*this);
        // A socket left from an earlier attempt goes before the new one.
        CloseServerSocket();
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, host, port);
        px::SetSocketOption(m_ServerSocket.GetHandle(), px::SocketOption::NoDelay, 1);
        m_ClientSocket.SendFormatted("%s", "Connected\r\n");
        m_ServerSocket.SetEventMask(px::FD_READ | px::FD_CLOSE);
        m_ServerSocket.EnableNotifications();
        // Other ports need not speak Telnet, where these three-byte sequences would arrive as
        // stray data.
        if (port == kTelnetPort)
            ReplayNegotiations();
        // Set last, so that an exception in any earlier step leaves the session in line entry.
        // Echo goes off with it, since from here on the server's output supplies what the client
        // sees.
        m_Connected = 1;
        m_Echo = 0;
    } catch (const X1SocketException& e) {
        // Back to line entry, without a server socket.
        CloseServerSocket();
        WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in CTelnetSession::ProcessConnectRequest() %s",
                        e.GetText().c_str());
        // If this send throws as well, the exception leaves the handler and reaches OnRead, which
        // ends the session.
        m_ClientSocket.SendFormatted("%s\r\n", e.GetText().c_str());
    }
}

void CTelnetSession::ReplayNegotiations()
{
    for (std::int32_t i = 0; i < m_NegotiationCount; ++i) {
        const std::uint8_t bytes[3] = {IAC, m_NegotiatedCommands[i], m_NegotiatedOptions[i]};
        m_ServerSocket.Send(bytes, 3);
    }
}

void CTelnetSession::CloseServerSocket()
{
    // Swallows close errors because it also runs inside an exception handler, where a second
    // exception would keep the first from being logged and reported to the client.
    try {
        if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET)
            m_ServerSocket.Close();
    } catch (const X1SocketException&) {
    }
}

// ---- the end --------------------------------------------------------------------------

void CTelnetSession::OnClose(px::SOCKET socket, px::LPARAM lParam)
{
    try {
        if (socket == px::INVALID_SOCKET)
            return;
        const bool fromServer = socket == m_ServerSocket.GetHandle();
        if (!fromServer && socket != m_ClientSocket.GetHandle())
            return;
        if (WaitForBacklog(socket, true, lParam))
            return;
        if (fromServer) {
            // What the server sent before it closed reaches the client first.
            PassResult result = RelayPass(m_ServerSocket, m_ClientSocket);
            if (result == PassResult::Backlogged)
                ResumeWhenWritable(socket, true, lParam);
            if (result != PassResult::Drained)
                return;
            m_ClientSocket.SendWithoutWaiting("Connection terminated by remote host\r\n", 38);
            CloseWhenFlushed();
            return;
        }
        if (m_Connected != 0) {
            // The same for the last bytes the client typed.
            PassResult result = RelayPass(m_ClientSocket, m_ServerSocket, ClientEdit(), this, &ClientBytesUnchanged);
            if (result == PassResult::Backlogged)
                ResumeWhenWritable(socket, true, lParam);
            if (result != PassResult::Drained)
                return;
            // The client has gone: what the server still holds back is not wanted.
        }
        m_ClientSocket.Close();
        CloseServerSocket();
        EndSession(kExitNormal);
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CTelnetSession::OnClose()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CTelnetSession::OnClose()");
    }
}
