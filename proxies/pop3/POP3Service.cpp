/*
 * Gives the POP3 proxy its defaults and keeps its one extra setting, the delimiter, in the
 * registry and the archive. CreateSession hands that delimiter to each new session, which uses it
 * to split the user name from the server.
 */
#include "proxies/pop3/POP3Service.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "proxies/pop3/POP3Session.h"

PX_IMPLEMENT_SERIAL(CPOP3Service, CTCPService, 1)

const char* const CPOP3Service::kDefaultName = "POP3 Proxy server";

CPOP3Service::CPOP3Service() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindPOP3;
}

void CPOP3Service::SaveToRegistry(const std::string& keyPath)
{
    CTCPService::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "Delimiter", m_Delimiter);
}

void CPOP3Service::LoadFromRegistry(const std::string& keyPath)
{
    CTCPService::LoadFromRegistry(keyPath);
    m_Delimiter = ReadDWORD(keyPath, "Delimiter", kDefaultDelimiter);
}

void CPOP3Service::Serialize(px::Archive& ar)
{
    CTCPService::Serialize(ar);
    if (ar.IsStoring()) {
        // Only the low byte is stored, so 291 (0x123) would come back as 35 (0x23).
        ar << static_cast<std::uint8_t>(m_Delimiter & 0xFF);
    } else {
        std::uint8_t delimiter = 0;
        ar >> delimiter;
        m_Delimiter = delimiter;
    }
}

CTCPSession* CPOP3Service::CreateSession(px::SOCKET acceptedHandle)
{
    auto* session = new CPOP3Session(acceptedHandle);
    session->SetDelimiter(m_Delimiter);
    return session;
}
