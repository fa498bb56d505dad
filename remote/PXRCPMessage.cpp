#include "remote/PXRCPMessage.h"

#include "platform/Archive.h"

PX_IMPLEMENT_SERIAL(CPXRCPMessage, px::Object, 1)

CPXRCPMessage::CPXRCPMessage() = default;

CPXRCPMessage::CPXRCPMessage(std::uint16_t type, std::string param1, std::string param2, std::string param3)
    : m_MessageType(type), m_Param1(std::move(param1)), m_Param2(std::move(param2)), m_Param3(std::move(param3))
{
}

CPXRCPMessage::~CPXRCPMessage() = default;

bool CPXRCPMessage::operator==(const CPXRCPMessage& other) const
{
    return m_MessageType == other.m_MessageType && m_Param1 == other.m_Param1 && m_Param2 == other.m_Param2 &&
           m_Param3 == other.m_Param3;
}

void CPXRCPMessage::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        ar << m_MessageType << m_Param1 << m_Param2 << m_Param3;
        return;
    }
    // Read into locals first: a command cut short must not run with the
    // type of a new message and the texts of the old one.
    std::uint16_t type = 0;
    std::string p1, p2, p3;
    ar >> type >> p1 >> p2 >> p3;
    m_MessageType = type;
    m_Param1 = std::move(p1);
    m_Param2 = std::move(p2);
    m_Param3 = std::move(p3);
}
