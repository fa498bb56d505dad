// CUDPMappingService: a UDP port mapping. Each client (address and port) is
// one CUDPMappingSession, made on its first datagram: registered with the
// client machine table, asked the access right, given its destination by
// the mapping list (CMappings, as for TCP mappings; none: the Failed
// authorisation line "No mapping or default not allowed - terminating") and
// an outside socket connected to it. The client's datagrams go out on that
// socket; the destination's answers come back from the service's own
// socket. A session ends by its idle time-out; the next datagram from that
// client starts a new one.
//
// Datagrams are taken whole (up to 64 KiB). With "LimitSessions" set, a new
// client beyond "SessionLimit" sessions is not served (its datagrams are
// dropped; one error line when the limit is reached), so a flood of forged
// sources cannot make the service open a socket per source.
//
// Registry and archive: those of a UDP service, then the mappings (the
// "Mappings" key as for TCP mappings). Defaults: port 0, name and
// description "UDP Mapping service", kind 1.
#pragma once

#include "framework/UDPService.h"
#include "proxies/mapping/Mapping.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CUDPMappingSession;

class CUDPMappingService : public CUDPService {
    PX_DECLARE_SERIAL(CUDPMappingService)
public:
    static const char* const kDefaultName; // "UDP Mapping service"
    static constexpr int kDatagramBufferSize = 65536;
    // Datagrams taken per read notification at most.
    static constexpr int kDatagramsPerRead = 32;

    CUDPMappingService();
    ~CUDPMappingService() override;

    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnSessionRemoved(CUDPSession* session) override;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    CMappings& GetMappings() { return m_Mappings; }
    // Clients with a session now.
    std::size_t ClientCount() const;

private:
    void OnClientDatagrams();
    void OnClientDatagram(int length, const std::string& address, std::uint16_t port);
    void OnOutsideDatagrams(px::SOCKET socket);
    // A new client's session, ready to forward, or null (refused, ended).
    CUDPMappingSession* NewSession(const std::string& key, const std::string& address, std::uint16_t port);

    std::vector<std::uint8_t> m_Datagram;
    std::int32_t m_DatagramLength = 0;
    CMappings m_Mappings;
    mutable std::recursive_mutex m_ClientLock;
    std::unordered_map<std::string, CUDPMappingSession*> m_Clients;
    bool m_LimitReported = false;
};
