/*
 * Holds the SOCKS settings, stores and loads them, and makes a session for each accepted
 * connection. A session takes a copy of the settings when it is created, so later changes reach
 * new sessions only. FindService is the path by which a session's HTTP handover reaches another
 * service: through the finder that was set or, without one, through the engine's service manager.
 */
#include "proxies/socks/SOCKSService.h"

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "engine/ServiceManager.h"
#include "framework/EngineServices.h"
#include "platform/Archive.h"
#include "proxies/socks/SOCKSSession.h"

#include <mutex>

PX_IMPLEMENT_SERIAL(CSOCKSService, CTCPService, 1)

const char* const CSOCKSService::kDefaultName = "SOCKS Proxy server";

namespace {

// Guards g_Finder, which is shared by all SOCKS services and may be replaced while sessions look
// services up.
std::mutex g_FinderLock;
CSOCKSService::ServiceFinder g_Finder;

} // namespace

CSOCKSService::CSOCKSService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindSOCKS;
}

void CSOCKSService::SaveToRegistry(const std::string& keyPath)
{
    CTCPService::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "UseRFC1929", m_UseRFC1929);
    WriteDWORD(keyPath, "DoReverseLookups", m_DoReverseLookups);
    WriteDWORD(keyPath, "ReferHTTPRequests", m_ReferHTTPRequests);
    WriteDWORD(keyPath, "CacheReferredHTTPRequests", m_CacheReferredHTTPRequests);
    WriteDWORD(keyPath, "UseSpecifiedPolicy", m_UseSpecifiedPolicy);
    WriteText(keyPath, std::string("HTTPPolicy"), m_HTTPPolicy);
}

void CSOCKSService::LoadFromRegistry(const std::string& keyPath)
{
    CTCPService::LoadFromRegistry(keyPath);
    // These defaults match the member initialisers in the class, so a key without the values loads
    // like a new service.
    m_UseRFC1929 = ReadDWORD(keyPath, "UseRFC1929", 0);
    m_DoReverseLookups = ReadDWORD(keyPath, "DoReverseLookups", 0);
    m_ReferHTTPRequests = ReadDWORD(keyPath, "ReferHTTPRequests", 1);
    m_CacheReferredHTTPRequests = ReadDWORD(keyPath, "CacheReferredHTTPRequests", 1);
    m_UseSpecifiedPolicy = ReadDWORD(keyPath, "UseSpecifiedPolicy", 0);
    m_HTTPPolicy = ReadText(keyPath, "HTTPPolicy", "");
}

void CSOCKSService::Serialize(px::Archive& ar)
{
    CTCPService::Serialize(ar);
    // Both branches must list the fields in the same order, since the archive is read back by
    // position. A field added to one has to be added to the other at the same place.
    if (ar.IsStoring())
        ar << m_UseRFC1929 << m_DoReverseLookups << m_ReferHTTPRequests << m_CacheReferredHTTPRequests
           << m_UseSpecifiedPolicy << m_HTTPPolicy;
    else
        ar >> m_UseRFC1929 >> m_DoReverseLookups >> m_ReferHTTPRequests >> m_CacheReferredHTTPRequests >>
            m_UseSpecifiedPolicy >> m_HTTPPolicy;
}

CTCPSession* CSOCKSService::CreateSession(px::SOCKET acceptedHandle)
{
    auto* session = new CSOCKSSession(acceptedHandle);
    // Has to happen before the session is returned, because its constructor leaves the settings at
    // their defaults.
    session->TakeSOCKSSettings(*this);
    return session;
}

void CSOCKSService::SetServiceFinder(ServiceFinder finder)
{
    std::lock_guard<std::mutex> g(g_FinderLock);
    g_Finder = std::move(finder);
}

bool CSOCKSService::FindService(const std::string& name, const std::function<void(CService&)>& use)
{
    ServiceFinder finder;
    {
        std::lock_guard<std::mutex> g(g_FinderLock);
        // The finder is copied under the lock and called outside it, so a finder that runs long or
        // calls SetServiceFinder itself does not block on g_FinderLock.
        finder = g_Finder;
    }
    if (finder)
        return finder(name, use);
    auto* engine = dynamic_cast<CPontrixEngine*>(GetEngineServices());
    if (engine == nullptr)
        return false;
    CServiceManager& services = engine->Services();
    CServiceManager::Guard lock(services);
    CService* service = services.FindService(name);
    if (service == nullptr)
        return false;
    // Runs while the guard is still held, so use must not keep the reference after it returns.
    use(*service);
    return true;
}
