/*
 * Stores a destination's host and port in an archive or below a registry key, and reads them back.
 */
#include "net/HostPort.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"

PX_IMPLEMENT_SERIAL(CHostPort, px::Object, 1)

CHostPort::~CHostPort() = default;

void CHostPort::Serialize(px::Archive& ar)
{
    // Both branches must keep the same field order, since the archive is read back in sequence;
    // changing it would misread existing archives.
    if (ar.IsStoring())
        ar << m_Host << m_Port;
    else
        ar >> m_Host >> m_Port;
}

void CHostPort::SaveToRegistry(const std::string& keyPath)
{
    WriteText(keyPath, std::string("Host"), m_Host);
    WriteDWORD(keyPath, "Port", m_Port);
}

void CHostPort::LoadFromRegistry(const std::string& keyPath)
{
    m_Host = ReadText(keyPath, "Host", "");
    m_Port = ReadDWORD(keyPath, "Port", 0);
}
