/*
 * Sets up a TCP service with the Telnet proxy's default port, name and kind, and makes the session
 * object for an accepted connection.
 */
#include "proxies/telnet/TelnetService.h"

#include "proxies/telnet/TelnetSession.h"

PX_IMPLEMENT_SERIAL(CTelnetService, CTCPService, 1)

const char* const CTelnetService::kDefaultName = "Telnet Proxy server";

CTelnetService::CTelnetService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindTelnet;
}

CTCPSession* CTelnetService::CreateSession(px::SOCKET acceptedHandle)
{
    return new CTelnetSession(acceptedHandle);
}
