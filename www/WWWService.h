// CWWWService: the web proxy. Browsers and tools use it as their HTTP proxy
// (absolute URLs, CONNECT), or reach it directly with origin requests (a
// path only), which the non-proxy request action of the service decides:
//
//   0  refused with the 400 page
//   1  forwarded to the fixed host NonProxyRequestHost:NonProxyRequestPort
//      ("/" + PrependInfo in front of the path when PrependResource is set)
//   2  redirected to RedirectURL
//   3  served from ServerRoot by the local web server
//
// Each client is a CWWWSession. Defaults: port 80, name and description
// "WWW Proxy server", service kind 2.
#pragma once

#include "framework/TCPService.h"

#include <cstdint>
#include <string>

class CWWWService : public CTCPService {
    PX_DECLARE_SERIAL(CWWWService)
public:
    static constexpr std::uint32_t kDefaultPort = 80;
    static const char* const kDefaultName; // "WWW Proxy server"

    // Non-proxy request actions.
    static constexpr std::uint32_t kNonProxyRefuse = 0;
    static constexpr std::uint32_t kNonProxyFixedHost = 1;
    static constexpr std::uint32_t kNonProxyRedirect = 2;
    static constexpr std::uint32_t kNonProxyLocalServer = 3;

    CWWWService();

    // The CTCPService values, then "CacheNonProxyRequests", "PrependResource",
    // "PrependInfo", "RedirectURL", "ServerRoot".
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    // A CWWWSession with this service's five settings.
    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;

    std::uint32_t m_CacheNonProxyRequests = 0;
    std::uint32_t m_PrependResource = 0;
    std::string m_PrependInfo;
    std::string m_RedirectURL;
    std::string m_ServerRoot;
};
