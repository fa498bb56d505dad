// CVDOLiveService: the VDOLive proxy. A video player set to use a proxy
// opens a connection and names the server, port and file in its first
// message; each player connection is a CVDOLiveSession, which connects to
// that server directly (the service's connect method is not used), passes
// the player's messages on and forwards the stream's datagrams through UDP
// ports of the gateway.
//
// It adds no settings to those of a TCP service. Defaults: port 7000, name
// and description "VDOLive Proxy server", service kind 11.
#pragma once

#include "framework/TCPService.h"

class CVDOLiveService : public CTCPService {
    PX_DECLARE_SERIAL(CVDOLiveService)
public:
    static constexpr std::uint32_t kDefaultPort = 7000;
    static const char* const kDefaultName; // "VDOLive Proxy server"

    CVDOLiveService();

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;
};
