// CTelnetService: the Telnet proxy. A client telnets to the gateway, gets
// the prompt "Pontrix>", types the host it wants (optionally with a port)
// and is then relayed to that host; each client is a CTelnetSession.
//
// It adds no settings to those of a TCP service. Defaults: port 23, name
// and description "Telnet Proxy server", service kind 4.
#pragma once

#include "framework/TCPService.h"

class CTelnetService : public CTCPService {
    PX_DECLARE_SERIAL(CTelnetService)
public:
    static constexpr std::uint32_t kDefaultPort = 23;
    static const char* const kDefaultName; // "Telnet Proxy server"

    CTelnetService();

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;
};
