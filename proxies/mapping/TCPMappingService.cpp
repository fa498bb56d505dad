/*
 * Holds the settings of a TCP port mapping and turns each accepted connection into a session that
 * carries them. CreateSession gives the session the shared mapping list and the login settings for
 * both sides; choosing a destination is left to that list. The three storage methods each run the
 * base class first, then the list, then the link settings, and passwords pass through
 * ScramblePassword on the way out and again on the way in.
 */
#include "proxies/mapping/TCPMappingService.h"

#include "config/RegistryAccess.h"
#include "net/PasswordScramble.h"
#include "platform/Archive.h"
#include "proxies/mapping/TCPMappingSession.h"

PX_IMPLEMENT_SERIAL(CTCPMappingService, CTCPService, 1)

const char* const CTCPMappingService::kDefaultName = "TCP Mapping service";

CTCPMappingService::CTCPMappingService() : CTCPService(0, kDefaultName, kDefaultName)
{
    m_Kind = kKindMapping;
}

CTCPMappingService::~CTCPMappingService() = default;

CTCPSession* CTCPMappingService::CreateSession(px::SOCKET acceptedHandle)
{
    CTCPMappingSession::LinkSettings link;
    link.encryptIn = m_EncryptConnectionsIn;
    link.specifyUserIn = m_SpecifyUserForIncomingConnection;
    link.userNameIn = m_UsernameIn;
    link.passwordIn = m_PasswordIn;
    link.encryptOut = m_EncryptConnectionsOut;
    link.userNameOut = m_UsernameOut;
    link.passwordOut = m_PasswordOut;
    // The list is passed as the shared pointer, so mappings changed later are seen by sessions
    // that have yet to choose, whereas the link settings are those of this moment.
    return new CTCPMappingSession(acceptedHandle, m_Mappings, link);
}

void CTCPMappingService::SaveToRegistry(const std::string& keyPath)
{
    CTCPService::SaveToRegistry(keyPath);
    // The list replaces only its own "Mappings" key below keyPath, so the values written beside it
    // are not affected.
    m_Mappings->SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "SpecifyUserForIncomingConnection", m_SpecifyUserForIncomingConnection);
    WriteDWORD(keyPath, "EncryptConnectionsIn", m_EncryptConnectionsIn);
    WriteText(keyPath, std::string("UsernameIn"), m_UsernameIn);
    WriteText(keyPath, std::string("PasswordIn"), ScramblePassword(m_PasswordIn));
    WriteDWORD(keyPath, "EncryptConnectionsOut", m_EncryptConnectionsOut);
    WriteText(keyPath, std::string("UsernameOut"), m_UsernameOut);
    WriteText(keyPath, std::string("PasswordOut"), ScramblePassword(m_PasswordOut));
}

void CTCPMappingService::LoadFromRegistry(const std::string& keyPath)
{
    CTCPService::LoadFromRegistry(keyPath);
    m_Mappings->LoadFromRegistry(keyPath);
    m_SpecifyUserForIncomingConnection = ReadDWORD(keyPath, "SpecifyUserForIncomingConnection", 0);
    m_EncryptConnectionsIn = ReadDWORD(keyPath, "EncryptConnectionsIn", 0);
    m_UsernameIn = ReadText(keyPath, "UsernameIn", "");
    // The same function scrambles and restores, so it must remain its own inverse or stored
    // passwords could not be read back.
    m_PasswordIn = ScramblePassword(ReadText(keyPath, "PasswordIn", ""));
    m_EncryptConnectionsOut = ReadDWORD(keyPath, "EncryptConnectionsOut", 0);
    m_UsernameOut = ReadText(keyPath, "UsernameOut", "");
    m_PasswordOut = ScramblePassword(ReadText(keyPath, "PasswordOut", ""));
}

void CTCPMappingService::Serialize(px::Archive& ar)
{
    CTCPService::Serialize(ar);
    m_Mappings->Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_SpecifyUserForIncomingConnection << m_EncryptConnectionsIn << m_UsernameIn
           << ScramblePassword(m_PasswordIn) << m_EncryptConnectionsOut << m_UsernameOut
           << ScramblePassword(m_PasswordOut);
    } else {
        // The archive holds the scrambled form, so it is read into locals first and the members
        // only receive the restored text. The order of reading must match the storing branch.
        std::string passwordIn, passwordOut;
        ar >> m_SpecifyUserForIncomingConnection >> m_EncryptConnectionsIn >> m_UsernameIn >> passwordIn >>
            m_EncryptConnectionsOut >> m_UsernameOut >> passwordOut;
        m_PasswordIn = ScramblePassword(passwordIn);
        m_PasswordOut = ScramblePassword(passwordOut);
    }
}
