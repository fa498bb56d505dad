#include "policy/Group.h"

#include "config/RegistryAccess.h"
#include "policy/GroupMemberDatabase.h"

#include <algorithm>
#include <mutex>
#include <vector>

PX_IMPLEMENT_SERIAL(CGroup, CFilterComponent, 1)

namespace {

// Member value names longer than this are not loaded (the name buffer of the
// loading enumeration).
constexpr std::size_t kMaxMemberName = 512;

// The groups whose membership this thread is walking right now, innermost
// last. A group found here is not entered again, so cycles end.
thread_local std::vector<const CGroup*> t_visiting;

class VisitGuard {
public:
    explicit VisitGuard(const CGroup* group)
    {
        entered_ = std::find(t_visiting.begin(), t_visiting.end(), group) == t_visiting.end();
        if (entered_)
            t_visiting.push_back(group);
    }
    ~VisitGuard()
    {
        if (entered_)
            t_visiting.pop_back();
    }
    VisitGuard(const VisitGuard&) = delete;
    VisitGuard& operator=(const VisitGuard&) = delete;
    bool Entered() const { return entered_; }

private:
    bool entered_;
};

std::string MembersPath(const std::string& keyPath)
{
    return ChildPath(keyPath, "Members");
}

} // namespace

CGroup::CGroup() = default;

CGroup::CGroup(std::string name, std::string description)
    : CFilterComponent(std::move(name), std::move(description))
{
}

CGroup::~CGroup() = default;

void CGroup::AddMember(const CFilterComponent* account)
{
    if (account == nullptr)
        return;
    SetMember(account->m_Name, account->IsKindOf(PX_RUNTIME_CLASS(CGroup)) ? kMemberGroup : kMemberUser);
}

void CGroup::SetMember(const std::string& name, std::uint32_t kind)
{
    std::lock_guard<px::Mutex> lock(m_MemberLock);
    m_Members.SetAt(name, kind);
}

bool CGroup::RemoveMember(const std::string& name)
{
    std::lock_guard<px::Mutex> lock(m_MemberLock);
    return m_Members.RemoveKey(name);
}

px::MapStringToUInt32 CGroup::GetMembers() const
{
    std::lock_guard<px::Mutex> lock(m_MemberLock);
    return m_Members;
}

bool CGroup::HasMember(const std::string& name) const
{
    std::lock_guard<px::Mutex> lock(m_MemberLock);
    return m_Members.Contains(name);
}

bool CGroup::Includes(const std::string& name)
{
    CGroupMemberDatabase* database = m_Database;
    if (database == nullptr)
        return false;
    VisitGuard visit(this);
    if (!visit.Entered())
        return false;
    // Database lock before member lock (see the header). Holding the database
    // lock also keeps every member account alive while it is asked.
    CGroupMemberDatabase::Guard databaseLock(*database);
    std::lock_guard<px::Mutex> lock(m_MemberLock);
    bool included = false;
    std::vector<std::string> stale;
    for (const auto& [member, kind] : m_Members) {
        CFilterComponent* account = database->FindUser(member, kind != kMemberUser);
        if (account == nullptr) {
            stale.push_back(member);
            continue;
        }
        if (account->Includes(name)) {
            included = true;
            break;
        }
    }
    for (const std::string& member : stale)
        m_Members.RemoveKey(member);
    return included;
}

void CGroup::SaveToRegistry(const std::string& keyPath)
{
    CFilterComponent::SaveToRegistry(keyPath);
    WriteText(keyPath, std::string("Type"), std::string("Group"));

    std::lock_guard<px::Mutex> lock(m_MemberLock);
    const std::string membersPath = MembersPath(keyPath);
    px::RegKey key = OpenSettingsKey(membersPath);
    if (key.IsOpen()) {
        std::vector<std::string> stale;
        std::string valueName;
        for (std::uint32_t index = 0; key.EnumValue(index, &valueName) == px::ERROR_SUCCESS; ++index)
            if (!m_Members.Contains(valueName))
                stale.push_back(valueName);
        // The registry matches names without regard to case: a stale value
        // differing only in case from a member goes first, then the member is
        // written under its own spelling.
        for (const std::string& name : stale)
            key.DeleteValue(name);
    }
    for (const auto& [member, kind] : m_Members)
        WriteDWORD(membersPath, member, kind);
}

void CGroup::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);

    std::lock_guard<px::Mutex> lock(m_MemberLock);
    px::RegKey key = OpenSettingsKey(MembersPath(keyPath));
    if (!key.IsOpen())
        return;
    std::string valueName;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t index = 0; key.EnumValue(index, &valueName, &type, &data) == px::ERROR_SUCCESS;
         ++index) {
        if (valueName.size() > kMaxMemberName)
            continue;
        std::uint32_t kind = kMemberUser;
        if (data.size() == 4)
            kind = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                   static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        m_Members.SetAt(valueName, kind);
    }
}

void CGroup::Serialize(px::Archive& ar)
{
    CFilterComponent::Serialize(ar);
    std::lock_guard<px::Mutex> lock(m_MemberLock);
    if (ar.IsStoring()) {
        m_Members.Serialize(ar);
        return;
    }
    m_Members.RemoveAll();
    m_Members.Serialize(ar);
    // The administrators' group never loses the built-in administrator.
    if (m_Name == "Administrators" && !m_Members.Contains("Administrator"))
        m_Members.SetAt("Administrator", kMemberUser);
}
