// CFTPService: the FTP proxy. An FTP client logs in to the gateway as
// "user@host" or "user@host:port"; each client is a CFTPSession, which logs
// in to that server as "user" and runs every data connection through the
// gateway.
//
// It adds no settings to those of a TCP service. Defaults: port 21, name
// and description "FTP Proxy server", service kind 5.
#pragma once

#include "framework/TCPService.h"

class CFTPService : public CTCPService {
    PX_DECLARE_SERIAL(CFTPService)
public:
    static constexpr std::uint32_t kDefaultPort = 21;
    static const char* const kDefaultName; // "FTP Proxy server"

    CFTPService();

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;
};
