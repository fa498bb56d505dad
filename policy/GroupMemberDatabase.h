// CGroupMemberDatabase: the account database, every user (CUser) and group
// (CGroup) by its name (exact, case-sensitive). It owns the account objects.
//
// The engine holds one instance, saved and loaded at the key "UserDatabase";
// at start it loads it, runs EnsureBuiltInAccounts and OpenAuditFiles.
//
// Locking. Every operation below takes the database's recursive lock for its
// duration. A caller that reads or changes fields of an account it found,
// while other threads may use it, holds the lock around the lookup and the
// access:
//
//     CGroupMemberDatabase::Guard lock(database);
//     if (CUser* user = database.GetUser(name))
//         user->m_ClientSendTraffic += sent;
//
// Lock order, system-wide: the client machine table, then a client machine
// record, then the account database; a right's recipient list before the
// account database; the account database before a group's member lock.
// Nothing waits for the machine table or a machine record while holding the
// account database's lock.
//
// Registry form below the key: one child key per account, named by its name,
// holding "Type" = "User" or "Group" and the account's values. A save deletes
// the child keys of accounts no longer in the database; a load adds the
// accounts it finds (replacing those of the same names) and keeps the others.
// Archive form: the account count, then per account its name (text) and the
// account with its class identity ("CUser" or "CGroup"). Loading replaces
// every account.
//
// Accounts go in through Add only (not the map's own SetAt): Add keeps the
// key equal to the account's Name and ties groups to this database.
#pragma once

#include "config/LockableMap.h"
#include "log/LogLines.h"
#include "policy/Group.h"
#include "policy/User.h"

#include <memory>
#include <string>
#include <string_view>

class CLogManager;

class CGroupMemberDatabase : public CLockableMap {
    PX_DECLARE_SERIAL(CGroupMemberDatabase)
public:
    using Guard = CCollectionLock<CGroupMemberDatabase>;

    CGroupMemberDatabase();
    CGroupMemberDatabase(const CGroupMemberDatabase&) = delete;
    CGroupMemberDatabase& operator=(const CGroupMemberDatabase&) = delete;
    ~CGroupMemberDatabase() override;

    // Stores the account under its Name; an account already there under that
    // name is deleted (unless it is the same object). Only users and groups
    // are taken: anything else (or null) is deleted and nullptr returned.
    // Otherwise returns the stored account, which the database now owns. A
    // group added here looks its members up in this database.
    CFilterComponent* Add(std::unique_ptr<CFilterComponent> account);
    // Deletes the account of that name; true when there was one.
    bool Remove(const std::string& name);
    // The account of that name, or nullptr.
    CFilterComponent* Find(const std::string& name) const;
    // As Find, but only a user (group false) or only a group (group true).
    CFilterComponent* FindUser(const std::string& name, bool group) const;
    CUser* GetUser(const std::string& name) const;
    CGroup* GetGroup(const std::string& name) const;
    // Deletes every account.
    void DeleteAllAccounts();

    // Adds whichever of "Administrator", "Guest" (users) and
    // "Administrators", "Users" (groups) is missing. Accounts of these names
    // that exist are left as they are.
    void EnsureBuiltInAccounts();

    // OpenAuditFile of every user.
    void OpenAuditFiles();

    // Audits an event of the given kind (an AuditLogKind bit) for the user
    // called userName: finds the user under the lock and, if the user exists,
    // audits and records that kind and the audit file is open, hands the line
    // to the log manager. True when a line was posted.
    bool WriteUserLog(CLogManager& logManager, const std::string& userName, std::uint32_t kind,
                      const SessionLogFields& session, std::string_view message) const;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    // Loading deletes every account first, then reads the archive's; an
    // account that is neither a user nor a group ends the load. A failure of
    // the platform's exception family while reading is swallowed, leaving
    // what was read so far.
    void Serialize(px::Archive& ar) override;
};

// The engine's account database. CPontrixEngine registers its member
// instance here when it is built and clears it (nullptr) when it goes;
// CPontrixEngine::FindUser forwards to GetUserDatabase()->FindUser. Until the
// engine exists, whoever builds the process's database (a test, a tool)
// registers it. Null when none is registered.
CGroupMemberDatabase* GetUserDatabase();
void SetUserDatabase(CGroupMemberDatabase* database);
