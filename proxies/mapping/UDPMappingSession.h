// CUDPMappingSession: one client (address and port) of a UDP port mapping,
// with a datagram socket of its own connected to the client's destination.
// Being connected, that socket takes datagrams from the destination only.
// Its handle is the session's key in the service's session map.
#pragma once

#include "framework/UDPSession.h"
#include "net/X1Socket.h"

#include <cstdint>
#include <mutex>
#include <string>

class CUDPMappingSession : public CUDPSession {
    PX_DECLARE_SERIAL(CUDPMappingSession)
public:
    explicit CUDPMappingSession(CUDPService* service = nullptr);
    ~CUDPMappingSession() override;

    // A datagram socket with read notifications for the calling thread; its
    // handle becomes the key.
    void CreateOutsideSocket();
    // Connects the outside socket to address (the one host resolved to when
    // the rules checked it; host names the destination for the session).
    void ConnectOutside(const std::string& host, std::uint32_t address, std::uint32_t port);
    int Send(const void* data, int length);
    int Receive(void* buffer, int size);
    X1Socket& OutsideSocket() { return m_OutsideSocket; }

    std::string GetDestinationHost() const;
    std::uint32_t GetDestinationPort() const;

    // 2 the destination host, 3 its port; the rest as every session.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;

private:
    X1Socket m_OutsideSocket;
    mutable std::mutex m_DestinationLock;
    std::string m_DestinationHost;
    std::uint32_t m_DestinationPort = 0;
};
