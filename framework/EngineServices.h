// What the service and session framework asks of the engine.
//
// The engine object owns the client machine table, the locations, the log
// manager, the dialer and the list of administrators subscribed to events.
// Services and sessions reach those through this one interface, registered
// process-wide, so that the framework can run under a stand-in (tests, tools)
// as well as under the engine:
//
//     class CPontrixEngine : public IEngineServices { ... };
//     SetEngineServices(&engine);        // when the engine is built
//     ...
//     SetEngineServices(nullptr);        // before it goes
//
// Accounts are not reached through here: the account database registers
// itself (GetUserDatabase in policy/GroupMemberDatabase.h), and the
// framework looks users up there under the database's lock.
//
// Without a registered implementation the framework still runs: sessions
// are not registered (number 0, user "Guest", level 0), no events are sent,
// nothing is logged, and CheckDialFirst does nothing.
#pragma once

#include <cstdint>
#include <string>

class CLogManager;
class CSession;

// Engine events raised by the framework (texts: see each Raise... caller).
struct EngineEvent {
    static constexpr std::uint32_t MachineAdded = 71;      // address, user, level
    static constexpr std::uint32_t MachineLevelSet = 72;   // address, user, level
    static constexpr std::uint32_t MachineRemoved = 73;    // address, seconds, ""
    static constexpr std::uint32_t SessionCreated = 74;    // client, number, description
    static constexpr std::uint32_t SessionDescription = 75; // client, number, description
    static constexpr std::uint32_t SessionEnded = 76;      // address, number, "%u %u %u %u"
};

class IEngineServices {
public:
    virtual ~IEngineServices() = default;

    // The client machine table (CMachineMap::RegisterSession and
    // CMachineMap::RemoveMachine do the work; the engine forwards to its
    // table). RegisterSession always accepts.
    virtual void RegisterSession(CSession& session) = 0;
    virtual void RemoveMachine(const std::string& address) = 0;

    // The user name the locations assign to a client address; false when no
    // location covers it.
    virtual bool UserForAddress(const std::string& address, std::string& userName) = 0;

    // Brings the outside link up if the session needs it; raises
    // X1SocketException with the dialer's code and text when that fails.
    virtual void CheckDialFirst(CSession& session) = 0;

    // Sends an event to every subscribed administrator.
    virtual void Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                           const std::string& text3) = 0;

    // The log manager every log line goes through; null before it exists.
    virtual CLogManager* GetLogManager() = 0;
};

// The registered implementation, or null. Set it before the first service
// starts and clear it only after every session has ended.
IEngineServices* GetEngineServices();
void SetEngineServices(IEngineServices* services);
