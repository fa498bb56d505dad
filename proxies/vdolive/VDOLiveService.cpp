/*
 * Sets up the VDOLive service with its default port, name and kind, and makes a session object
 * around an accepted player connection.
 */
#include "proxies/vdolive/VDOLiveService.h"

#include "proxies/vdolive/VDOLiveSession.h"

PX_IMPLEMENT_SERIAL(CVDOLiveService, CTCPService, 1)

const char* const CVDOLiveService::kDefaultName = "VDOLive Proxy server";

CVDOLiveService::CVDOLiveService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindVDOLive;
}

CTCPSession* CVDOLiveService::CreateSession(px::SOCKET acceptedHandle)
{
    return new CVDOLiveSession(acceptedHandle);
}
