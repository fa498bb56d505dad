// CRealAudioService: the RealAudio proxy. A streaming player set to use a
// proxy names its server in a small packet protocol; each player connection
// is a CRealAudioSession, which connects to that server directly (the
// service's connect method is not used) and carries the stream over TCP or
// with its UDP datagrams forwarded through ports of the gateway.
//
// It adds no settings to those of a TCP service. Defaults: port 1090, name
// and description "RealAudio Proxy server", service kind 10.
#pragma once

#include "framework/TCPService.h"

class CRealAudioService : public CTCPService {
    PX_DECLARE_SERIAL(CRealAudioService)
public:
    static constexpr std::uint32_t kDefaultPort = 1090;
    static const char* const kDefaultName; // "RealAudio Proxy server"

    CRealAudioService();

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;
};
