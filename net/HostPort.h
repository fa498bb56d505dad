// CHostPort: a configured destination, a host text and a port (port
// mappings keep one per target).
//
// Archive form: Host (text), then Port (32-bit). Registry form below the
// record's own key: "Host" (REG_SZ) and "Port" (REG_DWORD), read with the
// defaults "" and 0.
#pragma once

#include "config/RegistryPersistent.h"
#include "platform/Object.h"

#include <cstdint>
#include <string>

class CHostPort : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CHostPort)
public:
    CHostPort() = default;
    CHostPort(std::string host, std::uint32_t port) : m_Host(std::move(host)), m_Port(port) {}
    CHostPort(const CHostPort&) = default;
    CHostPort& operator=(const CHostPort&) = default;
    ~CHostPort() override;

    const std::string& GetHost() const { return m_Host; }
    std::uint32_t GetPort() const { return m_Port; }
    void SetHost(std::string host) { m_Host = std::move(host); }
    void SetPort(std::uint32_t port) { m_Port = port; }

    bool operator==(const CHostPort& other) const { return m_Host == other.m_Host && m_Port == other.m_Port; }

    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

private:
    std::string m_Host;
    std::uint32_t m_Port = 0;
};
