#include "proxies/ftp/FTPService.h"

#include "proxies/ftp/FTPSession.h"

PX_IMPLEMENT_SERIAL(CFTPService, CTCPService, 1)

const char* const CFTPService::kDefaultName = "FTP Proxy server";

CFTPService::CFTPService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindFTP;
}

CTCPSession* CFTPService::CreateSession(px::SOCKET acceptedHandle)
{
    return new CFTPSession(acceptedHandle);
}
