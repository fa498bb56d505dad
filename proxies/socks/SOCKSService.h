// CSOCKSService: the SOCKS proxy. Version 4 (and 4a) and version 5 clients
// on one port: CONNECT and BIND for both, UDP ASSOCIATE for version 5, RFC
// 1929 log-in for version 5 when UseRFC1929 is set, and the handover of
// plain HTTP requests made through a CONNECT to port 80 or 8080 to a WWW
// proxy session. Each client is a CSOCKSSession.
//
// Settings (registry values of the service key, archived in this order after
// the CTCPService fields): "UseRFC1929" 0, "DoReverseLookups" 0,
// "ReferHTTPRequests" 1, "CacheReferredHTTPRequests" 1, "UseSpecifiedPolicy"
// 0, "HTTPPolicy" "". Defaults: port 1080, name and description "SOCKS Proxy
// server", service kind 7.
#pragma once

#include "framework/TCPService.h"

#include <cstdint>
#include <functional>
#include <string>

class CService;

class CSOCKSService : public CTCPService {
    PX_DECLARE_SERIAL(CSOCKSService)
public:
    static constexpr std::uint32_t kDefaultPort = 1080;
    static const char* const kDefaultName; // "SOCKS Proxy server"

    CSOCKSService();

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    // A CSOCKSSession with this service's six settings.
    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;

    // How a handover finds the service named by HTTPPolicy: runs use on it
    // under the lock that keeps it alive and returns true, or returns false
    // when there is no such service. Without one set, the engine's service
    // manager is asked.
    using ServiceFinder = std::function<bool(const std::string& name, const std::function<void(CService&)>& use)>;
    static void SetServiceFinder(ServiceFinder finder);
    static bool FindService(const std::string& name, const std::function<void(CService&)>& use);

    std::uint32_t m_UseRFC1929 = 0;
    std::uint32_t m_DoReverseLookups = 0;
    std::uint32_t m_ReferHTTPRequests = 1;
    std::uint32_t m_CacheReferredHTTPRequests = 1;
    std::uint32_t m_UseSpecifiedPolicy = 0;
    std::string m_HTTPPolicy;
};
