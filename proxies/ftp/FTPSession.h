// CFTPSession: one client of the FTP proxy.
//
// Login. The gateway greets the client ("220 Pontrix Engine FTP Gateway
// ready"). The client's USER line names the server: "user@host[:port]" (the
// last '@'; the port after the first ':' that follows, 21 without one). The
// access right is asked again with request filters, then the server is
// connected by the service's connect method; its greeting (also a
// multi-line "220-" one) is swallowed and answered with the gateway's own
// USER line: "USER user" directly, "USER user@host[:port]" to an upstream
// FTP proxy. Until the client has sent USER, its other commands get "530
// Please login with USER first"; a later USER closes the server connection
// and opens a new one.
//
// Conversation. Control lines are handled one by one, as each line feed
// arrives (a partial line waits for the rest; lines that arrive while the
// server's greeting is still outstanding wait for it). A line longer than
// 8 KiB gets "500 Line too long" from the client side and ends the session
// from the server side. Multi-line replies pass through whole.
//
// Data connections. Every data connection runs through a listener of the
// gateway's own:
//   PORT  the client's address must be its own; the gateway listens, sends
//         the server a PORT naming itself, and when the server connects,
//         connects to the client's port.
//   PASV  the server's 227 is answered with a 227 naming the gateway's
//         listener; when the client connects, the gateway connects to the
//         server it talks to (its address, not the one the 227 names) on
//         the 227 port, by the connect method for SOCKS and tunnels.
// The listener takes only the peer it waits for (the server for PORT, the
// client for PASV); anybody else is turned away and it keeps listening, for
// 30 s at most.
// EPSV and EPRT are refused, so that clients fall back to PASV and PORT.
// Through SOCKS or a tunnel only PASV works. The data bytes are counted in
// the session's traffic: the client's half with the client connection, the
// server's half with the server connection.
//
// The end. A client that closes ends the session with code 1, a server
// that closes with code 0; a data connection that closes does not end it.
#pragma once

#include "net/TwoEndTCPSession.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CFTPSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CFTPSession)
public:
    static constexpr std::uint32_t kFTPPort = 21;
    // A control line (its line end included) is at most this long.
    static constexpr std::size_t kMaxLineLength = 8192;
    // Bytes taken from the control connections per read notification.
    static constexpr int kClientReadSize = 255;
    static constexpr int kServerReadSize = 2047;
    static constexpr int kListenBacklog = 5;
    // How long a data listener waits for its peer.
    static constexpr std::uint32_t kDataTimeoutMs = 30000;
    // Session detail code answered with the user name.
    static constexpr std::uint32_t kUserDetail = 20;

    CFTPSession();
    explicit CFTPSession(px::SOCKET acceptedHandle);
    ~CFTPSession() override;

    // "220 Pontrix Engine FTP Gateway ready\r\n".
    void Initialize() override;
    // "500 Pontrix Engine Access Denied\r\n".
    void SendAccessDenied() override;
    // 20: the user; the rest as every two-end session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnAccept(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;
    // A side that could not take everything has taken some more: its
    // backlog goes out, and the side that feeds it is read again.
    void OnWrite(px::SOCKET socket, px::LPARAM lParam) override;
    // The data listener's time-out (a thread timer), then the framework's messages.
    bool OnThreadMessage(const px::Message& msg) override;

    // Control bytes plus the data connections' bytes, by side.
    std::uint32_t ClientBytesSent() const override;
    std::uint32_t ClientBytesReceived() const override;
    std::uint32_t ServerBytesSent() const override;
    std::uint32_t ServerBytesReceived() const override;

    std::string GetUser() const;
    bool IsPassive() const { return m_Passive != 0; }

private:
    void Construct();

    // Client side.
    void ReadClient();
    void HandleClientLines();
    void HandleClientLine(const std::string& line);
    void ProcessUser(const std::string& line);
    void ProcessPort(const std::string& line);
    void ConnectServer(const std::string& host, std::uint32_t port);

    // Server side.
    void ReadServer();
    void HandleServerLines();
    void HandleServerLine(const std::string& line);
    void ProcessPassiveReply(const std::string& line);
    void SendLoginLine();
    bool AwaitingGreeting() const;

    // Data connections.
    void OpenDataListener(const std::string& expectedPeer);
    void CloseDataListener();
    // The data halves by index: 0 the accepted one, 1 the connected one
    // (-1 for a socket that is neither).
    int DataHalfIndex(px::SOCKET socket) const;
    X1Socket& DataHalf(int index) { return index == 0 ? m_AcceptedData : m_ConnectedData; }
    // Moves what is waiting on half source to the other half without
    // waiting for it; false when the other half is full (source is then not
    // read until it has taken its backlog). moved counts the bytes taken.
    bool PassData(int source, std::size_t& moved);
    // The relay of a data half that has data or its end waiting.
    void RelayDataHalf(int source);
    // Everything a half sent up to its end has gone on: close both halves.
    void DrainEndedDataHalf();
    // Hands on what both halves have waiting as far as the other takes it
    // now; false when one is left with a backlog.
    bool HandOnData();
    // Hands on what either half has waiting as far as the other takes it
    // now, books their bytes and closes them.
    void FinishDataConnection();
    // A data half still holds bytes its peer has not taken.
    bool DataBacklogged() const;

    // Control lines never wait for a peer: what it cannot take waits in its
    // socket's backlog, and the control connections are not read meanwhile.
    void SendControl(X1Socket& to, const std::string& text);
    void SendControlFormatted(X1Socket& to, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool ControlBacklogged() const { return m_ClientSocket.HasBacklog() || m_ServerSocket.HasBacklog(); }
    // Reads held back by a backlog go on; a server close held back ends now.
    void ResumeHeldControl();
    // Has the peer closed this socket (and nothing is left to read)?
    static bool HasEnded(X1Socket& socket);
    void CloseServerSide();
    void CloseQuietly(X1Socket& socket);
    // A server line beyond kMaxLineLength: an error line, and the end.
    void EndOnLongServerLine();

    bool Ended() const { return GetEndCount() != 0; }

    std::uint8_t m_RelayBuffer[kRelayBufferSize];
    std::int32_t m_LastBlockLength = 0;
    std::uint32_t m_Passive = 0;
    X1Socket m_DataListener;
    X1Socket m_AcceptedData;
    X1Socket m_ConnectedData;
    mutable std::mutex m_UserLock;
    std::string m_User;
    std::string m_DataHost;
    std::uint32_t m_DataPort = 0;
    std::string m_ClientLine;
    std::string m_ServerLine;

    // The address the data listener waits for, and its time-out timer (0: none).
    std::string m_ExpectedDataPeer;
    std::uint32_t m_DataTimer = 0;
    // The server's greeting has been answered with the login line.
    bool m_GreetingDone = false;
    // The rest of an over-long client line is dropped up to its line feed.
    bool m_DiscardingClientLine = false;
    // The code of a multi-line server reply in progress ("" when none).
    std::string m_ReplyContinuation;
    // Counts server connections, so a loop over one connection's lines
    // stops when a line has replaced it.
    std::uint32_t m_ServerGeneration = 0;
    // Reads held back while a peer takes its backlog: a data half's (by
    // index), the client's and the server's control connection; a server
    // close that waits for the client to take the rest.
    bool m_DataHeld[2] = {false, false};
    bool m_ClientHeld = false;
    bool m_ServerHeld = false;
    bool m_ServerClosePending = false;
    // Whether the current data connection's accepted half is the client's.
    std::atomic<bool> m_DataAcceptedIsClient{false};
    // Bytes of finished data connections, by side.
    std::atomic<std::uint32_t> m_DataToClient{0};
    std::atomic<std::uint32_t> m_DataFromClient{0};
    std::atomic<std::uint32_t> m_DataToServer{0};
    std::atomic<std::uint32_t> m_DataFromServer{0};
};
