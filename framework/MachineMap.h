// CMachineMap: the client machine table - one CMachine record per client
// address that has sessions, owned by the table. The engine holds the one
// table and forwards its RegisterSession and RemoveMachine to it.
//
// Every operation runs under the table's recursive lock (Lock/Unlock, or the
// Guard). Lock order: the table, then a record, then the account database.
//
// Session numbers come from one process-wide counter: the first session of
// the process is number 1, and numbers are never reused.
//
// Archive form (under the lock): the count, then each address and record;
// loading deletes the present records first.
#pragma once

#include "config/CollectionLock.h"
#include "platform/Collections.h"
#include "platform/Sync.h"

#include <cstdint>
#include <set>
#include <string>

class CMachine;
class CSession;

class CMachineMap : public px::MapStringToOb {
    PX_DECLARE_SERIAL(CMachineMap)
public:
    using Guard = CCollectionLock<CMachineMap>;

    CMachineMap();
    ~CMachineMap() override; // DeleteAll
    CMachineMap(const CMachineMap&) = delete;
    CMachineMap& operator=(const CMachineMap&) = delete;

    void Lock() const { m_Mutex.Wait(px::INFINITE); }
    void Unlock() const { m_Mutex.Release(); }

    // Attaches the session to the record of its client address, making the
    // record when there is none (its user from the locations, events 72 and
    // 71); gives the session its machine, user name, level and, when it has
    // none, the next number. Always accepts.
    void RegisterSession(CSession& session);
    // Takes the record of that address out of the table and deletes it,
    // which ends its sessions. During CheckIdleTimeouts the removal waits
    // until the walk is over.
    void RemoveMachine(const std::string& address);
    // The engine's idle walk: CheckIdleTimeout on every session of every
    // record, under the table's and each record's lock. Records whose last
    // session ends meanwhile are removed after the walk; a record whose
    // check raises is removed too.
    void CheckIdleTimeouts();

    // Does any session of any record use address as this host's address on
    // one of its connections (CSession::UsesLocalAddress)? Under the table's
    // and each record's lock.
    bool AnySessionUsesLocalAddress(const std::string& address) const;

    void AddMachine(CMachine* machine);
    // Unlinks the record (not deleted); false when it is not in the table.
    bool RemoveMachineEntry(CMachine* machine);
    CMachine* FindMachine(const std::string& address) const;
    // Lets every record's sessions go (DeleteAllSessions), deletes every
    // record and empties the table.
    virtual void DeleteAll();
    // RemoveMachine for every record: each ends its sessions (code -1) and
    // books their traffic and its connected time. The engine's shutdown.
    void RemoveAllMachines();

    void Serialize(px::Archive& ar) override;

    // The next session number of the process.
    static std::uint32_t NextSessionNumber();

private:
    void DeleteRecord(CMachine* machine);
    // The walk over one record's sessions (its lock held), with the walk's
    // tick and the settings epoch read before it.
    void CheckMachineIdle(CMachine& machine, std::uint32_t now, std::uint32_t epoch);

    mutable px::Mutex m_Mutex;
    // Set while CheckIdleTimeouts walks (only the walking thread can see it:
    // it holds the lock throughout).
    bool m_Walking = false;
    std::set<std::string> m_RemoveAfterWalk;
};
