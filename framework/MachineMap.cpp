#include "framework/MachineMap.h"

#include "framework/EngineServices.h"
#include "framework/Machine.h"
#include "framework/Session.h"
#include "platform/Archive.h"

#include <atomic>
#include <utility>
#include <vector>

PX_IMPLEMENT_SERIAL(CMachineMap, px::MapStringToOb, 1)

namespace {
// The session numbers of the process: 0 at start, each new number one more.
std::atomic<std::uint32_t> g_sessionCounter{0};
} // namespace

std::uint32_t CMachineMap::NextSessionNumber() { return g_sessionCounter.fetch_add(1) + 1; }

CMachineMap::CMachineMap() : px::MapStringToOb(PX_RUNTIME_CLASS(CMachine)) {}

CMachineMap::~CMachineMap()
{
    try {
        DeleteAll();
    } catch (...) {
    }
}

void CMachineMap::RegisterSession(CSession& session)
{
    Guard lock(*this);
    // The whole registration runs under the table's lock: a record made here
    // cannot be removed by another session's end before this one is in it.
    std::string address = session.GetClientAddress();
    CMachine* machine = FindMachine(address);
    bool created = false;
    if (machine == nullptr) {
        machine = new CMachine(address, this);
        AddMachine(machine);
        created = true;
        std::string user;
        IEngineServices* engine = GetEngineServices();
        if (engine != nullptr && engine->UserForAddress(address, user) && !user.empty()) {
            machine->SetUserName(user);
            machine->SetAuthenticationLevel(CMachine::kLevelLocation);
            if (user == "Guest")
                machine->SetAuthenticationLevel(CMachine::kLevelGuest);
        } else {
            machine->SetUserName("Guest");
            machine->SetAuthenticationLevel(CMachine::kLevelGuest);
        }
    }

    std::uint32_t number = session.GetSessionNumber();
    if (number == 0)
        number = NextSessionNumber();
    std::string user = machine->GetUserName();
    std::int32_t level = machine->GetAuthenticationLevel();
    session.AttachToMachine(machine, this, user, level, number);
    machine->AddSession(session);

    if (created) {
        if (IEngineServices* engine = GetEngineServices())
            engine->Broadcast(EngineEvent::MachineAdded, address, user,
                              std::to_string(static_cast<std::uint32_t>(level)));
    }
}

void CMachineMap::RemoveMachine(const std::string& address)
{
    Guard lock(*this);
    if (m_Walking) {
        m_RemoveAfterWalk.insert(address);
        return;
    }
    CMachine* machine = FindMachine(address);
    if (machine == nullptr)
        return;
    RemoveKey(address);
    DeleteRecord(machine);
}

void CMachineMap::DeleteRecord(CMachine* machine) { delete machine; }

void CMachineMap::CheckIdleTimeouts()
{
    Guard lock(*this);
    if (m_Walking)
        return;
    m_Walking = true;
    struct WalkEnd {
        CMachineMap* table;
        ~WalkEnd() { table->m_Walking = false; }
    };
    {
        WalkEnd walkEnd{this};
        std::vector<CMachine*> machines;
        machines.reserve(GetCount());
        for (auto& entry : *this)
            machines.push_back(static_cast<CMachine*>(entry.second));

        for (CMachine* machine : machines) {
            try {
                machine->LockRecord();
                std::vector<CSession*> sessions;
                sessions.reserve(machine->m_Sessions.size());
                for (const auto& entry : machine->m_Sessions)
                    sessions.push_back(entry.first);
                for (CSession* session : sessions) {
                    // Only this thread can end sessions during the walk (it
                    // holds the locks), and only the one it just checked.
                    if (machine->m_Sessions.count(session) == 0)
                        continue;
                    try {
                        session->CheckIdleTimeout();
                    } catch (...) {
                    }
                }
                machine->UnlockRecord();
            } catch (...) {
                machine->UnlockRecord();
                m_RemoveAfterWalk.insert(machine->GetAddress());
            }
        }
    }
    std::set<std::string> remove;
    remove.swap(m_RemoveAfterWalk);
    for (const std::string& address : remove)
        RemoveMachine(address);
}

void CMachineMap::AddMachine(CMachine* machine)
{
    if (machine == nullptr)
        return;
    Guard lock(*this);
    px::Object* previous = SetAt(machine->GetAddress(), machine);
    if (previous != nullptr && previous != machine)
        delete previous;
}

bool CMachineMap::RemoveMachineEntry(CMachine* machine)
{
    if (machine == nullptr)
        return false;
    Guard lock(*this);
    if (Lookup(machine->GetAddress()) != machine)
        return false;
    return RemoveKey(machine->GetAddress());
}

CMachine* CMachineMap::FindMachine(const std::string& address) const
{
    Guard lock(*this);
    return static_cast<CMachine*>(Lookup(address));
}

void CMachineMap::DeleteAll()
{
    Guard lock(*this);
    std::vector<CMachine*> machines;
    for (auto& entry : *this)
        machines.push_back(static_cast<CMachine*>(entry.second));
    RemoveAll();
    for (CMachine* machine : machines) {
        machine->DeleteAllSessions();
        DeleteRecord(machine);
    }
}

void CMachineMap::RemoveAllMachines()
{
    Guard lock(*this);
    std::vector<std::string> addresses;
    for (auto& entry : *this)
        addresses.push_back(entry.first);
    for (const std::string& address : addresses)
        RemoveMachine(address);
}

void CMachineMap::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsLoading())
        DeleteAll();
    px::MapStringToOb::Serialize(ar);
}

bool CMachineMap::AnySessionUsesLocalAddress(const std::string& address) const
{
    Guard lock(*this);
    for (const auto& [key, record] : *this)
        for (CSession* session : static_cast<CMachine*>(record)->Sessions())
            if (session->UsesLocalAddress(address))
                return true;
    return false;
}
