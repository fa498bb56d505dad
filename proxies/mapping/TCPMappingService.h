// CTCPMappingService: a TCP port mapping. Every client that connects is
// joined to a fixed destination chosen by the mapping list (CMappings: the
// first mapping that applies to the client's user and address, else the
// default) and relayed unchanged; each client is a CTCPMappingSession.
//
// Either side may run the authenticated, enciphered link of X1Socket
// (client type 1), so that two gateways carry a mapping between them:
//   EncryptConnectionsIn   the client side; the gateway accepts the login
//                          (SpecifyUserForIncomingConnection 1: only
//                          UsernameIn with PasswordIn; otherwise any user of
//                          the account database with that user's password)
//   EncryptConnectionsOut  the server side; the gateway logs in with
//                          UsernameOut and PasswordOut
//
// Registry, after the values of a TCP service: the "Mappings" key (see
// Mapping.h), "SpecifyUserForIncomingConnection", "EncryptConnectionsIn",
// "UsernameIn", "PasswordIn", "EncryptConnectionsOut", "UsernameOut",
// "PasswordOut"; the passwords scrambled (net/PasswordScramble.h). In
// archives the same, the passwords scrambled too. Defaults: port 0 (a
// mapping must be given its port), name and description "TCP Mapping
// service", kind 1.
#pragma once

#include "framework/TCPService.h"
#include "proxies/mapping/Mapping.h"

#include <memory>
#include <string>

class CTCPMappingService : public CTCPService {
    PX_DECLARE_SERIAL(CTCPMappingService)
public:
    static const char* const kDefaultName; // "TCP Mapping service"

    CTCPMappingService();
    ~CTCPMappingService() override;

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    CMappings& GetMappings() { return *m_Mappings; }
    // Sessions hold the list this way: it outlives a service deleted while
    // they choose their destination.
    std::shared_ptr<CMappings> GetSharedMappings() const { return m_Mappings; }

    std::uint32_t m_EncryptConnectionsIn = 0;
    std::uint32_t m_SpecifyUserForIncomingConnection = 0;
    std::string m_UsernameIn;
    std::string m_PasswordIn; // clear in memory
    std::uint32_t m_EncryptConnectionsOut = 0;
    std::string m_UsernameOut;
    std::string m_PasswordOut; // clear in memory

private:
    std::shared_ptr<CMappings> m_Mappings = std::make_shared<CMappings>();
};
