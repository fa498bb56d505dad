// CPOP3Service: the POP3 proxy. A mail client logs in to the gateway with
// the user name "user#host" or "user#host:port" ('#' is the "Delimiter"
// setting); each client is a CPOP3Session, which logs in to that server as
// "user" and then relays both ways unchanged.
//
// Defaults: port 110, name and description "POP3 Proxy server", service
// kind 3, "Delimiter" 35 ('#'). The delimiter is stored after the TCP
// service's values and serialized as one byte after its fields.
#pragma once

#include "framework/TCPService.h"

#include <cstdint>

class CPOP3Service : public CTCPService {
    PX_DECLARE_SERIAL(CPOP3Service)
public:
    static constexpr std::uint32_t kDefaultPort = 110;
    static constexpr std::uint32_t kDefaultDelimiter = 35; // '#'
    static const char* const kDefaultName;                  // "POP3 Proxy server"

    CPOP3Service();

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    CTCPSession* CreateSession(px::SOCKET acceptedHandle) override;

    // The character code between user name and server; its low byte is used.
    std::uint32_t m_Delimiter = kDefaultDelimiter;
};
