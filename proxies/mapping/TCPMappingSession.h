// CTCPMappingSession: one client of a TCP port mapping.
//
// Initialize chooses the destination (none: the Failed authorisation line
// "No mapping or default not allowed - terminating" and exit code 1), runs
// the inbound link login when the service asks for it, names the
// destination ("TCPMapping: Connected to host:port"), asks the access right
// again with request filters, brings the outside link up, connects (with the
// outbound link login when asked for) and logs the Requested lines.
//
// Relay. Bytes pass unchanged both ways (the relay of CTwoEndTCPSession). A
// client that closes its sending side after its request has its end passed
// on to the server and still gets the whole reply; when the server closes,
// what it sent reaches the client, both sockets close and the session ends
// with code 0.
#pragma once

#include "net/TwoEndTCPSession.h"

#include <cstdint>
#include <memory>
#include <string>

class CMappings;

class CTCPMappingSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CTCPMappingSession)
public:
    // The service's link settings, copied into each session.
    struct LinkSettings {
        std::uint32_t encryptIn = 0;
        std::uint32_t specifyUserIn = 0;
        std::string userNameIn;
        std::string passwordIn;
        std::uint32_t encryptOut = 0;
        std::string userNameOut;
        std::string passwordOut;
    };

    static const char* const kNoMappingText; // "No mapping or default not allowed - terminating"

    CTCPMappingSession();
    CTCPMappingSession(px::SOCKET acceptedHandle, std::shared_ptr<CMappings> mappings, LinkSettings link);
    ~CTCPMappingSession() override;

    void Initialize() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

private:
    // Ends the session with both sockets closed.
    void Finish(int exitCode);

    std::shared_ptr<CMappings> m_Mappings;
    LinkSettings m_Link;
};
