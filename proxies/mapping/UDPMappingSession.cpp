#include "proxies/mapping/UDPMappingSession.h"

#include "remote/PXDataObject.h"

PX_IMPLEMENT_SERIAL(CUDPMappingSession, CUDPSession, 1)

CUDPMappingSession::CUDPMappingSession(CUDPService* service) : CUDPSession(service) { m_HasServerSide = 1; }

CUDPMappingSession::~CUDPMappingSession() = default;

void CUDPMappingSession::CreateOutsideSocket()
{
    m_OutsideSocket.Create(X1Socket::kDatagram);
    m_OutsideSocket.SetEventMask(px::FD_READ);
    m_OutsideSocket.EnableNotifications();
    SetKey(static_cast<std::uint32_t>(m_OutsideSocket.GetHandle()));
}

void CUDPMappingSession::ConnectOutside(const std::string& host, std::uint32_t address, std::uint32_t port)
{
    if (port == 0 || port > 0xFFFF)
        throw X1SocketException(px::WSAEINVAL);
    {
        std::lock_guard<std::mutex> g(m_DestinationLock);
        m_DestinationHost = host;
        m_DestinationPort = port;
    }
    m_OutsideSocket.Connect(px::FormatDottedAddress(address), static_cast<std::uint16_t>(port));
}

int CUDPMappingSession::Send(const void* data, int length) { return m_OutsideSocket.Send(data, length); }

int CUDPMappingSession::Receive(void* buffer, int size) { return m_OutsideSocket.Receive(buffer, size); }

std::string CUDPMappingSession::GetDestinationHost() const
{
    std::lock_guard<std::mutex> g(m_DestinationLock);
    return m_DestinationHost;
}

std::uint32_t CUDPMappingSession::GetDestinationPort() const
{
    std::lock_guard<std::mutex> g(m_DestinationLock);
    return m_DestinationPort;
}

void CUDPMappingSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    switch (property) {
    case 2:
        value.SetText(GetDestinationHost());
        return;
    case 3:
        value.SetUnsigned(GetDestinationPort());
        return;
    default:
        CUDPSession::GetSessionValue(property, value);
    }
}
