// CWWWSession: FTP URLs fetched by an FTP client inside the proxy.
//
// The session logs in on the server's control connection (the URL's user
// and password, else anonymous), tries CWD on the path to learn whether it
// is a directory, opens a passive data connection and answers the browser
// in HTTP: an HTML listing, the file with the MIME type of its path, or -
// for a PUT - the upload's result.
//
// The answer's head goes out only once the server has accepted the transfer
// (125 or 150 to LIST or RETR), so a refusal still gets its error page, and
// data that arrives before that waits in the data socket. An upload is
// answered after the server's final reply to STOR (226 success, anything
// else the failure page). The data connection goes to the control
// connection's peer at the port of the 227 reply, never to the address the
// reply names.
#include "www/WWWSession.h"

#include "log/LogLines.h"
#include "net/X1SocketException.h"
#include "www/FTPListing.h"
#include "www/HTTPDate.h"
#include "www/MimeTypes.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

constexpr std::uint32_t kControlEventMask = px::FD_READ | px::FD_CLOSE; // 33
constexpr std::uint32_t kReplyTimeoutMs = 30000;
// Lines of a listing longer than this are cut (the rest is dropped).
constexpr std::size_t kMaxListingLine = 8192;
constexpr std::size_t kNamePadding = 20;

// FTP command numbers.
enum : int {
    kNoop = 1,
    kUser = 2,
    kPass = 3,
    kPasv = 4,
    kCwd = 5,
    kPwd = 6,
    kList = 7,
    kTypeI = 8,
    kRetr = 9,
    kStor = 10,
    kQuit = 11,
};

const HTTPErrorPage kLengthRequired = {"LengthRequiredStatus", "411 Length Required", "LengthRequiredTitle",
                                       "FTP Error", "LengthRequiredDescription",
                                       "An upload by FTP needs a Content-Length header"};
const HTTPErrorPage kMethodNotSupported = {"FTPMethodStatus", "501 Protocol not supported", "ProtocolErrorTitle",
                                           "Protocol Error", "FTPMethodDescription",
                                           "Only GET, HEAD and PUT are supported for FTP"};

std::string TrimRight(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// A Content-Length value as a number; false when it is none.
bool ParseLength(const std::string& text, std::uint64_t& length)
{
    std::size_t i = text.find_first_not_of(" \t");
    std::size_t end = text.find_last_not_of(" \t");
    if (i == std::string::npos || end - i > 15)
        return false;
    length = 0;
    for (; i <= end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        length = length * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return true;
}

} // namespace

// ---- the request ------------------------------------------------------------------------

void CWWWSession::FTPProcessRequest()
{
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session processing FTP request in thread %x\n", ThreadNumber());
    if (GetConnectMethod() == kConnectUpstreamProxy) {
        HTTPProcessRequest();
        return;
    }
    const bool get = EqualsNoCase(m_Method, "GET") || EqualsNoCase(m_Method, "HEAD");
    const bool put = EqualsNoCase(m_Method, "PUT");
    if (!get && !put) {
        FTPFailurePage(kMethodNotSupported);
        return;
    }
    {
        // An RFC 1738 type code (";type=a", "i" or "d") is no part of the
        // file's name: every transfer is binary, and CWD finds directories.
        std::lock_guard<std::mutex> g(m_RequestLock);
        std::size_t typeCode = m_Path.rfind(';');
        if (typeCode != std::string::npos && m_Path.size() - typeCode == 7 &&
            EqualsNoCase(m_Path.substr(typeCode, 6), ";type=") &&
            std::string("aAiIdD").find(m_Path.back()) != std::string::npos)
            m_Path.resize(typeCode);
    }
    if (put) {
        // The body's end must be known: without a length (chunked, or up to
        // the close) the framing would be stored as the file.
        if (!ParseLength(m_RequestHeaders.Find("Content-Length"), m_UploadLength) ||
            m_RequestHeaders.Contains("Transfer-Encoding")) {
            FTPFailurePage(kLengthRequired);
            return;
        }
        if (m_ClientBody.size() > m_UploadLength)
            m_ClientBody.resize(static_cast<std::size_t>(m_UploadLength));
    }
    try {
        CheckDialFirst();
        CloseServerSocket();
        m_ServerSocket.Create(X1Socket::kStream);
        ConnectToServer(m_ServerSocket, GetServerHost(), GetServerPort());
        m_ServerSocket.SetEventMask(kControlEventMask);
        m_ServerSocket.EnableNotifications();
    } catch (const X1SocketException& e) {
        SendErrorPage(HTTPErrorPages::SocketError, e.GetText());
        WriteSessionLog(ServiceLogKind::Error,
                        "Caught socket exception in CWWWSession::FTPProcessRequest() %s - terminating",
                        e.GetText().c_str());
        CloseServerSocket();
        EndSession(kExitRefused);
    } catch (const std::bad_alloc&) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught memory exception in CWWWSession::FTPProcessRequest() - terminating");
        EndSession(kExitRefused);
    } catch (...) {
        EndAfterUnknownException("CWWWSession::FTPProcessRequest()");
    }
}

void CWWWSession::FTPFailurePage(const HTTPErrorPage& page)
{
    CloseDataSocket();
    SendErrorPage(page);
    if (m_ServerSocket.GetHandle() != px::INVALID_SOCKET) {
        try {
            SendFTPCommand(kQuit);
        } catch (const X1SocketException&) {
        }
    }
    CloseServerSocket();
    EndSession(kExitRefused);
}

void CWWWSession::SendFTPCommand(int number, const std::string& argument)
{
    std::string line;
    switch (number) {
    case kUser: line = "USER " + m_FTPUser + "\r\n"; break;
    case kPass: line = "PASS " + m_FTPPassword + "\r\n"; break;
    case kPasv: line = "PASV\r\n"; break;
    case kCwd: line = "CWD " + argument + "\r\n"; break;
    case kPwd: line = "PWD \r\n"; break;
    case kList: line = "LIST\r\n"; break;
    case kTypeI: line = "TYPE I\r\n"; break;
    case kRetr: line = "RETR " + argument + "\r\n"; break;
    case kStor: line = "STOR " + argument + "\r\n"; break;
    case kQuit: line = "QUIT\r\n"; break;
    default:
        line = "NOOP\r\n";
        number = kNoop;
        break;
    }
    m_FTPLastCommand = number;
    // The password stays out of the log.
    WriteSessionLog(ServiceLogKind::Debug, "FTP Command (Thread %x): %s ", ThreadNumber(),
                    number == kPass ? "PASS ****\r\n" : line.c_str());
    m_ServerSocket.Send(line.data(), static_cast<int>(line.size()));
}

// ---- the control connection -------------------------------------------------------------

void CWWWSession::OnFTPControlData()
{
    if (!m_ServerSocket.IsConnected())
        return;
    // Every complete reply waiting is handled now.
    for (int pass = 0; pass < 64 && !Ended(); ++pass) {
        if (!FTPReceiveResponse())
            return;
        FTPProcessResponse();
    }
}

bool CWWWSession::FTPReceiveResponse()
{
    WriteSessionLog(ServiceLogKind::Debug, "WWW Session receiving FTP response in thread %x\n", ThreadNumber());
    for (;;) {
        // Nothing is read after a transfer completed, except the final
        // reply an upload waits for.
        if (m_FTPReplyCode == 226 && m_FTPMultiLineCode == 0)
            return false;
        m_FTPReplyLine.clear();
        // A peek that finds nothing counts as the receive that lets the next
        // data be reported.
        char next = 0;
        if (m_ServerSocket.Peek(&next, 1) <= 0)
            return false;
        m_ServerSocket.RecvLine(m_FTPReplyLine, kReplyTimeoutMs);
        if (m_FTPReplyLine.empty() || m_FTPReplyLine.back() != '\n') {
            CloseDataSocket();
            SendErrorPage(HTTPErrorPages::GatewayTimeout);
            CloseServerSocket();
            EndSession(kExitRefused);
            return false;
        }
        const std::string& line = m_FTPReplyLine;
        const FTPReplyLine reply = ClassifyFTPReplyLine(line);
        const bool hasCode = reply.hasCode;
        const std::uint32_t code = reply.code;
        if (reply.continues) {
            if (m_FTPMultiLineCode == 0)
                m_FTPMultiLineText.clear();
            if (m_FTPMultiLineCode == 0 || m_FTPMultiLineCode == code) {
                m_FTPMultiLineCode = code;
                m_FTPMultiLineText += line.substr(4);
            } else {
                m_FTPMultiLineText += line;
            }
            continue;
        }
        if (m_FTPMultiLineCode == 0 || (hasCode && code == m_FTPMultiLineCode)) {
            m_FTPMultiLineCode = 0;
            m_FTPReplyCode = code;
            WriteSessionLog(ServiceLogKind::Debug, "FTP Response (Thread %x): %s", ThreadNumber(), line.c_str());
            return true;
        }
        // A continuation line of a multi-line reply.
        m_FTPMultiLineText += line;
    }
}

void CWWWSession::FTPProcessResponse()
{
    const std::uint32_t code = m_FTPReplyCode;
    const bool preliminary = code == 125 || code == 150;
    switch (m_FTPLastCommand) {
    case 0:
        if (code == 220)
            SendFTPCommand(kUser);
        else if (code >= 400)
            FTPFailurePage(HTTPErrorPages::GatewayTimeout);
        return;
    case kUser:
    case kPass:
        if (m_FTPLastCommand == kUser && code == 331) {
            SendFTPCommand(kPass);
        } else if (code == 230) {
            if (m_FTPTransferMode == 0 && EqualsNoCase(m_Method, "PUT")) {
                m_FTPTransferMode = 2;
                SendFTPCommand(kPasv);
            } else {
                SendFTPCommand(kCwd, m_Path);
            }
        } else if (code == 530 || code == 332) {
            HTTPErrorTexts texts = ReadErrorTexts(HTTPErrorPages::AnonymousAccessDenied);
            CloseDataSocket();
            SendErrorPage("403 Access Denied", texts.title, texts.description);
            CloseServerSocket();
            EndSession(kExitRefused);
        }
        return;
    case kCwd:
        if (code == 250) {
            SendFTPCommand(kPasv);
        } else if (code == 550) {
            m_FTPTransferMode = 1; // the path is a file
            SendFTPCommand(kPasv);
        }
        return;
    case kPasv: {
        if (code != 227)
            return;
        std::uint16_t dataPort = 0;
        if (!ParsePassiveReply(m_FTPReplyLine, dataPort))
            return; // no data connection to open: the session waits
        // The server may name any host; the data connection goes to the
        // server itself (through a SOCKS4 server or a tunnel, by its name:
        // the control connection's peer is the proxy then).
        const std::string dataHost =
            GetConnectMethod() == kConnectDirect ? m_ServerSocket.GetPeerAddress() : GetServerHost();
        CloseDataSocket();
        m_DataSocket.Create(X1Socket::kStream);
        ConnectToServer(m_DataSocket, dataHost, dataPort);
        m_DataSocket.SetEventMask(kControlEventMask);
        m_DataSocket.EnableNotifications();
        SendFTPCommand(m_FTPTransferMode == 0 ? kList : kTypeI);
        return;
    }
    case kList:
        if (preliminary || code == 200) {
            if (!m_FTPHeadSent) {
                SendFTPHead("text/html");
                if (Ended())
                    return;
                ListingHeader();
            }
            if (m_FTPDataClosed)
                FinishFTPTransfer();
            else
                ReadListing();
        } else if (code >= 400) {
            FTPFailurePage(HTTPErrorPages::FileAccessDenied);
        }
        return;
    case kTypeI:
        if (code == 200)
            SendFTPCommand(m_FTPTransferMode == 2 ? kStor : kRetr, m_Path);
        else if (code >= 400)
            FTPFailurePage(HTTPErrorPages::FileAccessDenied);
        return;
    case kRetr:
        if (preliminary) {
            if (!m_FTPHeadSent)
                SendFTPHead(GetMimeType(m_Path));
            if (Ended())
                return;
            if (m_FTPDataClosed)
                FinishFTPTransfer();
            else
                RelayFTPDownload(false);
        } else if (code >= 400) {
            FTPFailurePage(HTTPErrorPages::FileAccessDenied);
        }
        return;
    case kStor:
        if (preliminary && !m_RequestSent) {
            if (m_Version == "HTTP/1.1" && EqualsNoCase(m_RequestHeaders.Find("Expect"), "100-continue")) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                m_ClientSocket.Send(kContinue, static_cast<int>(sizeof kContinue - 1));
            }
            if (!m_ClientBody.empty()) {
                SendUploadBytes(m_ClientBody.data(), m_ClientBody.size());
                m_ClientBody.clear();
            }
            m_RequestSent = true;
            if (m_ClientDataPending) {
                m_ClientDataPending = false;
                OnFTPUploadData();
            }
            CheckUploadComplete();
        } else if (code == 226 || code == 250) {
            if (!m_FTPUploadDone)
                return; // a server that completes early still gets the body's end
            static const char kOK[] = "HTTP/1.0 200 OK\r\n\r\n";
            m_ResponseStarted = true;
            SendFTPCommand(kQuit);
            SendFinalAnswer(std::string(kOK, sizeof kOK - 1));
            CloseServerSocket();
            EndSession(kExitNormal);
        } else if (code >= 400) {
            FTPFailurePage(HTTPErrorPages::FileAccessDenied);
        }
        return;
    default:
        return;
    }
}

void CWWWSession::SendFTPHead(const std::string& contentType)
{
    const std::string head = "HTTP/1.0 200 Document Follows\r\nDate: " + FormatHTTPDate(std::time(nullptr)) +
                             "\r\nServer: " + kServerName + "\r\nContent-Type: " + contentType + "\r\n\r\n";
    m_FTPHeadSent = true;
    m_ResponseStarted = true;
    m_ClientSocket.Send(head.data(), static_cast<int>(head.size()));
    if (EqualsNoCase(m_Method, "HEAD")) {
        // The head is all a HEAD asks for: the transfer is not read.
        CloseDataSocket();
        SendFTPCommand(kQuit);
        CloseServerSocket();
        CloseClientGracefully();
        EndSession(kExitNormal);
    }
}

// ---- the data connection ------------------------------------------------------------------

void CWWWSession::OnFTPData()
{
    // Before the head nothing is taken: it waits in the socket.
    if (!m_FTPHeadSent || m_FTPTransferMode == 2)
        return;
    if (m_FTPTransferMode == 0)
        ReadListing();
    else
        RelayFTPDownload(false);
}

void CWWWSession::RelayFTPDownload(bool all)
{
    X1Socket::NotificationPause pause(m_DataSocket);
    X1Socket::NotificationPause clientPause(m_ClientSocket);
    for (int block = 0; all || block < kBlocksPerRead; ++block) {
        int n = m_DataSocket.Receive(m_TransferBuffer, kTransferBufferSize);
        if (n <= 0)
            break;
        m_ClientSocket.Send(m_TransferBuffer, n);
    }
    clientPause.Resume();
    pause.Resume();
}

void CWWWSession::OnFTPDataClosed()
{
    if (m_FTPTransferMode == 2) {
        // The server ended the upload; its reply on the control connection
        // says how it went.
        m_FTPDataClosed = true;
        return;
    }
    if (!m_FTPHeadSent) {
        // The reply that accepts the transfer may still be on its way.
        m_FTPDataClosed = true;
        OnFTPControlData();
        return;
    }
    FinishFTPTransfer();
}

void CWWWSession::FinishFTPTransfer()
{
    if (Ended())
        return;
    if (m_FTPTransferMode == 0) {
        for (int pass = 0; pass < 100000 && m_DataSocket.BytesAvailable() > 0; ++pass)
            ReadListing();
        // A last line without its line feed.
        if (!m_ListingLine.empty())
            ListingBytes("\n", 1);
        ListingFooter();
    } else {
        RelayFTPDownload(true);
    }
    try {
        SendFTPCommand(kQuit);
    } catch (const X1SocketException&) {
    }
    CloseDataSocket();
    WriteSessionLog(ServiceLogKind::Debug, "Server closed FTP data socket in thread %x\n", ThreadNumber());
    CloseServerSocket();
    CloseClientGracefully();
    EndSession(kExitNormal);
}

void CWWWSession::CloseDataSocket()
{
    try {
        if (m_DataSocket.GetHandle() != px::INVALID_SOCKET)
            m_DataSocket.Close();
    } catch (const X1SocketException&) {
    }
}

// ---- uploads ---------------------------------------------------------------------------------

void CWWWSession::OnFTPUploadData()
{
    if (m_FTPTransferMode != 2 || m_FTPUploadDone || m_DataSocket.GetHandle() == px::INVALID_SOCKET)
        return;
    X1Socket::NotificationPause pause(m_ClientSocket);
    for (int block = 0; block < kBlocksPerRead && !m_FTPUploadDone; ++block) {
        const std::uint64_t left = m_UploadLength - m_FTPUploaded;
        const int want = static_cast<int>(std::min<std::uint64_t>(left, kTransferBufferSize));
        if (want <= 0)
            break;
        int n = m_ClientSocket.Receive(m_TransferBuffer, want);
        if (n <= 0)
            break;
        SendUploadBytes(m_TransferBuffer, static_cast<std::size_t>(n));
        CheckUploadComplete();
    }
    pause.Resume();
}

void CWWWSession::SendUploadBytes(const char* data, std::size_t length)
{
    // Sends in pieces an int can count.
    for (std::size_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min<std::size_t>(length - done, 1u << 30));
        m_DataSocket.Send(data + done, piece);
        done += static_cast<std::size_t>(piece);
        m_FTPUploaded += static_cast<std::uint64_t>(piece);
    }
}

void CWWWSession::CheckUploadComplete()
{
    if (m_FTPUploadDone || m_FTPUploaded < m_UploadLength)
        return;
    // The end of the data connection is the end of the file; the server's
    // final reply decides the answer.
    m_FTPUploadDone = true;
    CloseDataSocket();
    OnFTPControlData();
}

// ---- closes ------------------------------------------------------------------------------------

void CWWWSession::OnFTPControlClosed()
{
    // Replies that came before the close are handled first.
    OnFTPControlData();
    if (Ended())
        return;
    if (m_FTPReplyCode == 530) {
        SendErrorPage(HTTPErrorPages::AnonymousAccessDenied);
    } else if (!m_FTPHeadSent && !m_ResponseStarted) {
        SendErrorPage(HTTPErrorPages::GatewayTimeout);
    } else if (m_FTPHeadSent && m_FTPTransferMode != 2 && m_DataSocket.GetHandle() != px::INVALID_SOCKET) {
        // What the data connection still holds is the rest of the answer.
        FinishFTPTransfer();
        return;
    }
    CloseDataSocket();
    CloseClientGracefully();
    CloseServerSocket();
    WriteSessionLog(ServiceLogKind::Debug, "Server closed connection in thread %x\n", ThreadNumber());
    EndSession(m_FTPHeadSent ? kExitNormal : kExitRefused);
}

void CWWWSession::OnFTPClientClosed()
{
    // An upload's last bytes still go to the server.
    if (m_FTPTransferMode == 2 && m_RequestSent)
        OnFTPUploadData();
    CloseDataSocket();
    try {
        m_ClientSocket.Close();
    } catch (const X1SocketException&) {
    }
    CloseServerSocket();
    WriteSessionLog(ServiceLogKind::Debug, "Client closed connection in thread %x\n", ThreadNumber());
    EndSession(kExitNormal);
}

// ---- the listing ---------------------------------------------------------------------------------

std::string CWWWSession::ListingPath() const
{
    // Links below a directory URL without its final "/" still point into it.
    if (m_Path.empty())
        return "/";
    return m_Path.back() == '/' ? m_Path : m_Path + "/";
}

std::string CWWWSession::GetIconURL(const std::string& name, bool directory)
{
    const std::string base = std::string("http://") + kInternalHost + kResourcePrefix;
    if (directory)
        return Readable("Resources/Directory.gif") ? base + "Directory.gif" : "internal-gopher-menu";
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size()) {
        std::string extension = name.substr(dot + 1);
        bool plain = extension.size() <= 16;
        for (char c : extension)
            plain = plain && std::isalnum(static_cast<unsigned char>(c));
        if (plain && Readable("Resources/" + extension + ".gif"))
            return base + extension + ".gif";
    }
    return Readable("Resources/Default.gif") ? base + "Default.gif" : "internal-gopher-unknown";
}

void CWWWSession::ReadListing()
{
    X1Socket::NotificationPause pause(m_DataSocket);
    for (int block = 0; block < kBlocksPerRead && !Ended(); ++block) {
        int n = m_DataSocket.Receive(m_TransferBuffer, kTransferBufferSize);
        if (n <= 0)
            break;
        ListingBytes(m_TransferBuffer, n);
    }
    pause.Resume();
}

void CWWWSession::ListingBytes(const char* data, int n)
{
    for (int i = 0; i < n && !Ended(); ++i) {
        if (data[i] != '\n') {
            if (m_ListingLine.size() < kMaxListingLine)
                m_ListingLine.push_back(data[i]);
            continue;
        }
        FTPListingEntry entry;
        const bool shown = ParseListingLine(m_ListingLine, entry);
        m_ListingLine.clear();
        if (shown)
            ListingLine(entry.name, entry.details, entry.directory);
    }
}

void CWWWSession::ListingHeader()
{
    const std::string dir = HTMLEscape(m_Path.empty() || m_Path == "/" ? std::string("/") : m_Path);
    std::string banner;
    const std::string text = TrimRight(m_FTPMultiLineText);
    if (!text.empty())
        banner = "<HR><FONT SIZE=3>" + HTMLEscape(text) + "</FONT><HR>";
    std::string out = "<HTML><HEAD><TITLE>Directory of " + dir + "</TITLE></HEAD><BODY>\r\n<H2>Directory of " + dir +
                      "</H2><PRE>" + banner + "\r\n";
    out += "<A HREF=\"" + HTMLEscape(ListingPath()) + "../\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" +
           GetIconURL("", true) + "\"><B>Parent directory</B></A>\r\n";
    m_ClientSocket.Send(out.data(), static_cast<int>(out.size()));
}

void CWWWSession::ListingLine(const std::string& name, const std::string& details, bool directory)
{
    const std::string icon = GetIconURL(directory ? std::string() : name, directory);
    const std::string pad(name.size() < kNamePadding ? kNamePadding - name.size() : 0, ' ');
    const std::string slash = directory ? "/" : "";
    const std::string target = name[0] == '/' ? name + slash : ListingPath() + name + slash;
    const std::string out = "<A HREF=\"" + HTMLEscape(target) + "\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + icon +
                            "\"><B>" + HTMLEscape(name) + "</B></A>" + pad + "\t" + HTMLEscape(details) + "\r\n";
    m_ClientSocket.Send(out.data(), static_cast<int>(out.size()));
}

void CWWWSession::ListingFooter()
{
    static const char kFooter[] =
        "</PRE><HR><FONT SIZE=2 COLOR=\"#0000FF\"><I><B>Pontrix Engine - "
        "<A HREF=\"http://www.orlo-software.com/\">Orlo Software</A></B></I></FONT>\r\n</BODY></HTML>\r\n";
    m_ClientSocket.Send(kFooter, static_cast<int>(sizeof kFooter - 1));
}
