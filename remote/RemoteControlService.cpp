/*
 * Sets up the administration listener with its port, kind and flag, and turns each accepted socket
 * into a new session object.
 */
#include "remote/RemoteControlService.h"

#include "platform/Archive.h"
#include "remote/RemoteControlSession.h"

PX_IMPLEMENT_SERIAL(CRemoteControlService, CTCPService, 1)

const char* const CRemoteControlService::kDefaultName = "Remote Control Service";

CRemoteControlService::CRemoteControlService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindRemoteControl;
    m_CriticalService = 1;
}

void CRemoteControlService::LoadFromRegistry(const std::string& keyPath)
{
    CTCPService::LoadFromRegistry(keyPath);
    m_CriticalService = 1;
}

void CRemoteControlService::Serialize(px::Archive& ar)
{
    CTCPService::Serialize(ar);
    // Set after the base class load, so whatever that load put in the flag is overridden; storing
    // changes nothing.
    if (!ar.IsStoring())
        m_CriticalService = 1;
}

CTCPSession* CRemoteControlService::CreateSession(px::SOCKET acceptedHandle)
{
    return new CRemoteControlSession(acceptedHandle);
}
