// CPXRCPMessage: one message of the administration protocol, a 16-bit type
// and three texts. Every command, reply and notification is one.
//
// Archive form: MessageType (16-bit), Param1, Param2, Param3 (texts).
// Loading is all or nothing: a message whose form ends early or is
// malformed keeps what it held before.
#pragma once

#include "platform/Object.h"

#include <cstdint>
#include <string>

class CPXRCPMessage : public px::Object {
    PX_DECLARE_SERIAL(CPXRCPMessage)
public:
    // Replies of the engine to a command, and the end of the login.
    enum Reply : std::uint16_t {
        kCommandAccepted = 1,  // its data exchange follows
        kCommandRefused = 2,
        kCommandCompleted = 3,
        kCommandFailed = 4,    // Param1 "Internal server error"
        kLoginComplete = 5,    // commands are now accepted
    };

    // Type 0 with three empty texts.
    CPXRCPMessage();
    CPXRCPMessage(std::uint16_t type, std::string param1 = {}, std::string param2 = {}, std::string param3 = {});
    CPXRCPMessage(const CPXRCPMessage&) = default;
    CPXRCPMessage& operator=(const CPXRCPMessage&) = default;
    ~CPXRCPMessage() override;

    bool operator==(const CPXRCPMessage& other) const;

    void Serialize(px::Archive& ar) override;

    std::uint16_t m_MessageType = 0;
    std::string m_Param1;
    std::string m_Param2;
    std::string m_Param3;
};
