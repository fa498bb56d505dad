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

        // One tick for the whole walk; a session found past its deadline is
        // checked again on its own (with the current tick) before it ends.
        const std::uint32_t epoch = CSession::IdleSettingsEpoch();
        const std::uint32_t now = px::GetTickCount();
        for (CMachine* machine : machines) {
            try {
                machine->LockRecord();
                CheckMachineIdle(*machine, now, epoch);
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

void CMachineMap::CheckMachineIdle(CMachine& machine, std::uint32_t now, std::uint32_t epoch)
{
    // Nothing can be due before the earliest deadline the last walk saw:
    // traffic only moves deadlines later, new sessions lower the mark as
    // they are added, and changed settings change the epoch.
    if (machine.m_IdleKnown && machine.m_IdleEpoch == epoch &&
        (!machine.m_IdleAnyOn || static_cast<std::int32_t>(now - machine.m_IdleEarliest) <= 0))
        return;

    // Only this thread can end sessions during the walk (it holds the locks),
    // and normally only the one it just checked: the walk goes straight over
    // the record's sessions, stepping past each before it is checked. Should
    // an end change more than that, what is left is walked over a copy
    // (checking a session again is harmless: the same tick gives the same
    // answer, and an ended session is no longer held).
    auto& held = machine.m_Sessions;
    bool anyOn = false;
    std::uint32_t earliest = 0;
    auto note = [&](CSession* session) {
        if (!session->IdleTimeoutOn())
            return;
        std::uint32_t deadline = session->IdleDeadline();
        if (!anyOn || static_cast<std::int32_t>(deadline - earliest) < 0)
            earliest = deadline;
        anyOn = true;
    };
    auto check = [&](CSession* session) {
        try {
            session->CheckIdleTimeout();
        } catch (...) {
        }
    };
    bool straight = true;
    for (auto it = held.begin(); it != held.end();) {
        CSession* session = it->first;
        ++it;
        if (!session->IdleDeadlinePassed(now)) {
            note(session);
            continue;
        }
        std::size_t before = held.size();
        check(session);
        if (held.size() == before) {
            note(session); // not ended (already ending on its own thread)
            continue;
        }
        if (held.size() + 1 == before && held.count(session) == 0)
            continue; // only this session went: the iterator past it still holds
        straight = false;
        break;
    }
    if (!straight) {
        anyOn = false;
        std::vector<CSession*> rest;
        rest.reserve(held.size());
        for (const auto& entry : held)
            rest.push_back(entry.first);
        for (CSession* session : rest) {
            if (held.count(session) == 0)
                continue;
            if (session->IdleDeadlinePassed(now))
                check(session);
            if (held.count(session) != 0)
                note(session);
        }
    }
    machine.m_IdleKnown = true;
    machine.m_IdleEpoch = epoch;
    machine.m_IdleAnyOn = anyOn;
    machine.m_IdleEarliest = earliest;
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
