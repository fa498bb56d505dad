/*
 * Keeps the proxy's five own settings beside those of CTCPService, in the registry and in the
 * archive, and passes them on to sessions. CreateSession wraps an accepted client socket in a
 * CWWWSession and fills in the settings before returning it, so a later change to the service
 * reaches only sessions created afterwards.
 */
#include "www/WWWService.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "www/WWWSession.h"

PX_IMPLEMENT_SERIAL(CWWWService, CTCPService, 1)

const char* const CWWWService::kDefaultName = "WWW Proxy server";

CWWWService::CWWWService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindWWW;
}

void CWWWService::SaveToRegistry(const std::string& keyPath)
{
    CTCPService::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "CacheNonProxyRequests", m_CacheNonProxyRequests);
    WriteDWORD(keyPath, "PrependResource", m_PrependResource);
    WriteText(keyPath, std::string("PrependInfo"), m_PrependInfo);
    WriteText(keyPath, std::string("RedirectURL"), m_RedirectURL);
    WriteText(keyPath, std::string("ServerRoot"), m_ServerRoot);
}

void CWWWService::LoadFromRegistry(const std::string& keyPath)
{
    CTCPService::LoadFromRegistry(keyPath);
    m_CacheNonProxyRequests = ReadDWORD(keyPath, "CacheNonProxyRequests", 0);
    m_PrependResource = ReadDWORD(keyPath, "PrependResource", 0);
    m_PrependInfo = ReadText(keyPath, "PrependInfo", "");
    m_RedirectURL = ReadText(keyPath, "RedirectURL", "");
    m_ServerRoot = ReadText(keyPath, "ServerRoot", "");
}

void CWWWService::Serialize(px::Archive& ar)
{
    CTCPService::Serialize(ar);
    // The archive holds bare values without names, so both branches must list the fields in the
    // same order; a field added to one alone would shift whatever is read after it.
    if (ar.IsStoring())
        ar << m_CacheNonProxyRequests << m_PrependResource << m_PrependInfo << m_RedirectURL << m_ServerRoot;
    else
        ar >> m_CacheNonProxyRequests >> m_PrependResource >> m_PrependInfo >> m_RedirectURL >> m_ServerRoot;
}

CTCPSession* CWWWService::CreateSession(px::SOCKET acceptedHandle)
{
    auto* session = new CWWWSession(acceptedHandle);
    session->TakeWWWSettings(*this);
    return session;
}
