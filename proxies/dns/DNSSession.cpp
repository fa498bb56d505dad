#include "proxies/dns/DNSSession.h"

PX_IMPLEMENT_SERIAL(CDNSSession, CUDPSession, 1)

CDNSSession::CDNSSession(CUDPService* service) : CUDPSession(service) {}

CDNSSession::~CDNSSession()
{
    if (m_LookupHandle != 0)
        px::CancelLookup(m_LookupHandle);
}
