// CRemoteControlService: the TCP service through which the administration
// client reaches the running engine.
//
// Name and description "Remote Control Service", port 808. The service is
// always critical (its listening socket re-uses the address, so the
// administrator's way in comes back at once after a restart): the
// constructor, every registry load and every archive load set the flag.
//
// Each connection is a CRemoteControlSession.
#pragma once

#include "framework/TCPService.h"

class CRemoteControlService : public CTCPService {
    PX_DECLARE_SERIAL(CRemoteControlService)
public:
    static constexpr std::uint32_t kDefaultPort = 808;
    static const char* const kDefaultName; // "Remote Control Service"

    CRemoteControlService();

    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;
};
