// CSOCKSSession: one client of the SOCKS proxy.
//
// Request. The client speaks first. Its request is read field by field, each
// field with a bounded timed read (a request split over segments is
// gathered; a client that stops in the middle is ended when the wait runs
// out). Version 4: CD, DSTPORT, DSTIP, then - after the wait for a first
// byte of it - the user id up to its NUL (at most 256 bytes) and, for 4a
// (DSTIP 0.0.0.x), the host name up to its NUL. Version 5: method
// selection (RFC 1929 log-in when the service asks for it), then CMD, RSV,
// ATYP, the address (1 IPv4, 3 a name) and DST.PORT.
//
// Commands. CONNECT connects to the destination directly (not by the
// service's connect method) and relays; on the first client data towards
// port 80 or 8080 a plain HTTP request (GET, HEAD or POST) is handed over
// to a WWW proxy session on the same connection and under the same session
// number. BIND listens, answers with the listener's port, and takes one
// connection from the destination host only. UDP ASSOCIATE relays
// datagrams between the client (with the 10-byte header) and outside.
//
// Replies (exact bytes): version 4 "0, 90|91, port, address"; version 5
// "5, REP, 0, 1, address, port". A refusal or failure is "0, 91, 0 x 6" or
// "5, code, 0, 1, 0 x 6"; an unknown command gets REP 7 (version 4: 91) and
// the end; an unknown version gets nothing and the end.
#pragma once

#include "net/TwoEndTCPSession.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CSOCKSService;

class CSOCKSSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CSOCKSSession)
public:
    // One datagram: the largest a UDP payload can be.
    static constexpr int kDatagramBufferSize = 65536;
    // How long each field of a request may take to arrive.
    static constexpr std::uint32_t kFieldTimeoutMs = 10000;
    // The wait for the first byte of a version 4 user id.
    static constexpr std::uint32_t kUserIdWaitMs = 300;
    // Datagrams relayed per read notification at most.
    static constexpr int kDatagramsPerRead = 32;
    // Ports below this are not bound for a UDP association.
    static constexpr std::uint16_t kLowestUDPPort = 1024;

    CSOCKSSession();
    explicit CSOCKSSession(px::SOCKET acceptedHandle);
    ~CSOCKSSession() override;

    // The service's six settings (before the thread starts).
    void TakeSOCKSSettings(const CSOCKSService& service);

    // The client speaks first: nothing to do.
    void Initialize() override;
    // The error reply with code 2 (nothing before the version is known).
    void SendAccessDenied() override;
    // 22 version, 23 command, 24 address type; the rest as every two-end session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;
    // Also the local address of the bind listener.
    bool UsesLocalAddress(const std::string& address) override;
    void OnAccept(px::SOCKET socket, px::LPARAM lParam) override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    // Does the request head name host (optionally with port) in its Host
    // header? Only then is a handed-over request cached under that host.
    static bool HostHeaderNames(const std::string& head, const std::string& host, std::uint32_t port);

private:
    void Construct();
    void ProcessRequest();
    void ProcessV4();
    void NegotiateV5();
    void ProcessV5();
    // What a request asks for, once its destination is known.
    void StartConnect();
    void StartBind();
    void StartUDPAssociate();
    // "0, 91, 0 x 6" or "5, code, 0, 1, 0 x 6"; nothing for an unknown version.
    void SendErrorReply(std::uint8_t code);
    void SendBytes(const std::vector<std::uint8_t>& bytes);
    // Description, its notification and the Requested lines of both logs.
    void Announce(const std::string& description);
    // After the request: the client's notifications on again.
    void RestoreClientNotifications();
    // The connection rules, then a direct connect to the address they
    // checked (host is looked up once); returns that address.
    std::uint32_t ConnectDirect(X1Socket& socket, const std::string& host, std::uint16_t port);
    // The destination's name when reverse lookups are on and one is found.
    std::string DisplayNameOf(std::uint32_t address) const;
    // The HTTP handover check; true when the connection was handed over.
    // With nothing to look at yet it stays undecided (handover checked 0).
    bool TryHandover();
    void RelayDatagramsFromClient();
    void RelayDatagramsFromOutside();
    // Wraps a datagram from outside and sends it to the client.
    void SendToClient(const std::string& fromAddress, std::uint16_t fromPort, int length);
    void CloseQuietly(X1Socket& socket);
    bool ReadExact(void* buffer, std::size_t count);
    const char* VersionText() const { return m_Version == 4 ? "SOCKS4" : "SOCKS5"; }

    std::vector<std::uint8_t> m_Datagram;
    std::int32_t m_LastBlockLength = 0;
    std::uint32_t m_RequestHandled = 0;
    std::uint8_t m_Version = 0;
    std::uint8_t m_AddressType = 0;
    std::string m_DisplayHost = "0.0.0.0";
    std::string m_UserName;
    std::string m_Password;
    std::uint8_t m_Command = 0;
    std::uint32_t m_ReverseLookups = 0;
    X1Socket m_BindListener;
    // The address the BIND destination was checked and probed at: the only
    // peer its listener takes.
    std::string m_BindPeer;
    X1Socket m_UDPClientSocket;
    X1Socket m_UDPOutsideSocket;
    std::uint32_t m_RequireLogin = 0;
    std::uint32_t m_MethodNegotiated = 0;
    std::uint32_t m_ReferHTTP = 1;
    std::uint32_t m_CacheReferred = 1;
    std::uint32_t m_UseSpecifiedPolicy = 0;
    std::string m_HTTPPolicy;
    std::uint32_t m_HandoverChecked = 0;
    // The client's UDP address and port, once its first datagram came.
    bool m_ClientUDPKnown = false;
    std::uint16_t m_ClientUDPPort = 0;
};
