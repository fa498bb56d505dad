// CPOP3Session: one client of the POP3 proxy.
//
// Login. The gateway greets the client ("+OK Pontrix Engine POP3 Gateway
// ready"). The USER line names the server: "user#host" or "user#host:port"
// (the last delimiter; the port after the first ':' that follows, 110
// without one). Commands before it get "-ERR" (CAPA, which clients send
// first, included) and QUIT gets "+OK" and the end; a USER line that names
// no usable server, or is longer than 1 KiB, gets "-ERR bad username" and
// the end. Without a delimiter the service's non-proxy request action
// decides, and through an upstream proxy the name passes on unchanged.
//
// Then the access right is asked again with request filters, the server is
// connected by the service's connect method, its "+OK" greeting swallowed
// and answered with the gateway's USER line ("USER user", or "USER
// user#host[:port]" to an upstream POP3 proxy; that '#' is fixed). A
// greeting that is not "+OK" reaches the client. A greeting that does not
// arrive within 30 s, or breaks off, gets "-ERR Server response was too
// slow" and the end. What the client sends meanwhile waits until the
// gateway's USER line has gone.
//
// Relay. Both directions pass unchanged (PASS and everything after). A
// client that closes ends the session with code 1, a server with code 0;
// what either sent last still reaches the other.
#pragma once

#include "net/TwoEndTCPSession.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CPOP3Session : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CPOP3Session)
public:
    static constexpr std::uint32_t kPOP3Port = 110;
    // How long a line of the client (before USER) or the server's greeting may take.
    static constexpr std::uint32_t kLineTimeoutMs = 30000;
    // A USER line (its line end included) is at most this long.
    static constexpr std::size_t kMaxUserLine = 1024;
    // Session detail code answered with the user name.
    static constexpr std::uint32_t kUserDetail = 19;

    CPOP3Session();
    explicit CPOP3Session(px::SOCKET acceptedHandle);
    ~CPOP3Session() override;

    // The service's delimiter (its low byte).
    void SetDelimiter(std::uint32_t delimiter) { m_Delimiter = delimiter; }
    std::uint32_t GetDelimiter() const { return m_Delimiter; }

    // "+OK Pontrix Engine POP3 Gateway ready\r\n".
    void Initialize() override;
    // "-ERR Access Denied\r\n".
    void SendAccessDenied() override;
    // 19: the user; the rest as every two-end session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    std::string GetUser() const;

private:
    void Construct();
    // Client lines before the USER line has been handled.
    void ReadClientLines();
    // The USER line: false when it was refused (the session has ended).
    bool ProcessUser(const std::string& line);
    void ReadServerGreeting();
    void SendLoginLine();
    void TooSlow(const std::string& line);
    void CloseQuietly(X1Socket& socket);
    bool Ended() const { return GetEndCount() != 0; }

    std::uint8_t m_RelayBuffer[kRelayBufferSize];
    std::int32_t m_LastBlockLength = 0;
    std::uint32_t m_Delimiter = 35;
    std::uint32_t m_UserSent = 0;
    std::uint32_t m_GreetingHandled = 0;
    mutable std::mutex m_UserLock;
    std::string m_User;
};
