// CGroup: a named set of accounts. A group names its members (users and other
// groups) and does not own them; the accounts live in the account database.
//
// Members map each member's name (exact, case-sensitive) to its kind:
// kMemberGroup (1) for a group, kMemberUser (0) for a user. A member whose
// account no longer exists, or is now of the other kind, is dropped by the
// next membership test.
//
// Locks: the member lock guards only the member map. Includes takes the
// database lock of the group's database first and the member lock inside
// it, and every other path that holds both (the database's registry save)
// takes them in the same order: database lock, then member lock. Never wait
// for the database lock while holding a member lock.
//
// Registry form below the group's key: "Name", "Description", "Type" =
// "Group", and the key "<key>\Members" with one REG_DWORD value per member
// (value name = member name, data = kind). The registry compares names
// without regard to letter case, so two members whose names differ only in
// case share one value there.
// Archive form: Name, Description, then the member count and each member's
// name (text) and kind (32-bit), in the map's order.
#pragma once

#include "platform/Collections.h"
#include "platform/Sync.h"
#include "policy/FilterComponent.h"

#include <cstdint>
#include <string>

class CGroupMemberDatabase;

class CGroup : public CFilterComponent {
    PX_DECLARE_SERIAL(CGroup)
public:
    static constexpr std::uint32_t kMemberUser = 0;
    static constexpr std::uint32_t kMemberGroup = 1;

    CGroup();
    CGroup(std::string name, std::string description);
    CGroup(const CGroup&) = delete;
    CGroup& operator=(const CGroup&) = delete;
    ~CGroup() override;

    // Records account's Name with kMemberGroup for a group and kMemberUser
    // otherwise; an entry of that name takes the new kind. Null is ignored.
    void AddMember(const CFilterComponent* account);
    // The same by name and kind.
    void SetMember(const std::string& name, std::uint32_t kind);
    // Removes the entry; false when there was none.
    bool RemoveMember(const std::string& name);
    // A copy of the member map, taken under the member lock.
    px::MapStringToUInt32 GetMembers() const;
    bool HasMember(const std::string& name) const;

    // Membership, through nested groups: true when a member user is called
    // name, or a member group includes name. Members are looked up in the
    // group's database with FindUser (entry kind non-zero: a group); entries
    // it does not find are removed. A group already being walked by this
    // membership test is not entered again, so a cycle of groups ends the
    // walk (it means "not included through this path"). A group that belongs
    // to no database includes nothing. A group does not include its own name.
    bool Includes(const std::string& name) override;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    // Loading empties the member map first; a group called "Administrators"
    // that lacks the member "Administrator" gets it (as a user) afterwards.
    void Serialize(px::Archive& ar) override;

    // The database whose accounts the members name: the one the group was
    // last added to (CGroupMemberDatabase::Add sets it).
    CGroupMemberDatabase* Database() const { return m_Database; }
    void SetDatabase(CGroupMemberDatabase* database) { m_Database = database; }

private:
    px::MapStringToUInt32 m_Members;
    mutable px::Mutex m_MemberLock;
    CGroupMemberDatabase* m_Database = nullptr;
};
