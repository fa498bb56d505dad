#include "policy/GroupMemberDatabase.h"

#include "platform/Registry.h"

#include "config/RegistryCollections.h"
#include "log/LogManager.h"
#include "platform/Exceptions.h"

#include <atomic>

PX_IMPLEMENT_SERIAL(CGroupMemberDatabase, CLockableMap, 1)

namespace {

std::atomic<CGroupMemberDatabase*> g_userDatabase{nullptr};

bool IsAccount(const px::Object* object)
{
    return object != nullptr &&
           (object->IsKindOf(PX_RUNTIME_CLASS(CUser)) || object->IsKindOf(PX_RUNTIME_CLASS(CGroup)));
}

// The smallest archive form of one account entry: a one-byte text length and
// a two-byte object tag.
constexpr std::size_t kMinEntryBytes = 3;

} // namespace

CGroupMemberDatabase* GetUserDatabase()
{
    return g_userDatabase.load();
}

void SetUserDatabase(CGroupMemberDatabase* database)
{
    g_userDatabase.store(database);
}

CGroupMemberDatabase::CGroupMemberDatabase() : CLockableMap(PX_RUNTIME_CLASS(CFilterComponent)) {}

CGroupMemberDatabase::~CGroupMemberDatabase()
{
    CGroupMemberDatabase* self = this;
    g_userDatabase.compare_exchange_strong(self, nullptr);
}

CFilterComponent* CGroupMemberDatabase::Add(std::unique_ptr<CFilterComponent> account)
{
    // An account is known by its name: without one it could be neither found
    // nor saved.
    if (!IsAccount(account.get()) || account->m_Name.empty())
        return nullptr;
    Guard lock(*this);
    CFilterComponent* added = account.release();
    if (auto* group = px::DynamicCast<CGroup>(added))
        group->SetDatabase(this);
    px::Object* replaced = SetAt(added->m_Name, added);
    if (replaced != nullptr && replaced != added)
        delete replaced;
    return added;
}

bool CGroupMemberDatabase::Remove(const std::string& name)
{
    Guard lock(*this);
    return DeleteKey(name);
}

CFilterComponent* CGroupMemberDatabase::Find(const std::string& name) const
{
    Guard lock(*this);
    return static_cast<CFilterComponent*>(Lookup(name));
}

CFilterComponent* CGroupMemberDatabase::FindUser(const std::string& name, bool group) const
{
    Guard lock(*this);
    px::Object* account = Lookup(name);
    if (group)
        return px::DynamicCast<CGroup>(account);
    return px::DynamicCast<CUser>(account);
}

CUser* CGroupMemberDatabase::GetUser(const std::string& name) const
{
    return static_cast<CUser*>(FindUser(name, false));
}

CGroup* CGroupMemberDatabase::GetGroup(const std::string& name) const
{
    return static_cast<CGroup*>(FindUser(name, true));
}

void CGroupMemberDatabase::DeleteAllAccounts()
{
    Guard lock(*this);
    DeleteAll();
}

void CGroupMemberDatabase::EnsureBuiltInAccounts()
{
    Guard lock(*this);
    if (Find("Administrator") == nullptr) {
        auto administrator =
            std::make_unique<CUser>("Administrator", "", "", "Built in account for administering this server");
        // Its password is empty until the first remote login changes it.
        administrator->m_UserMustChangePassword = true;
        Add(std::move(administrator));
    }
    if (Find("Guest") == nullptr)
        Add(std::make_unique<CUser>("Guest", "", "", "Built in account for guest access to this server"));
    if (Find("Administrators") == nullptr) {
        auto* group = static_cast<CGroup*>(
            Add(std::make_unique<CGroup>("Administrators", "Members can administer this server")));
        group->AddMember(Find("Administrator"));
    }
    if (Find("Users") == nullptr) {
        auto* group = static_cast<CGroup*>(Add(std::make_unique<CGroup>("Users", "Ordinary users")));
        group->AddMember(Find("Administrator"));
        group->AddMember(Find("Guest"));
    }
}

void CGroupMemberDatabase::OpenAuditFiles()
{
    Guard lock(*this);
    for (auto& [name, account] : *this)
        if (auto* user = px::DynamicCast<CUser>(account))
            user->OpenAuditFile();
}

bool CGroupMemberDatabase::WriteUserLog(CLogManager& logManager, const std::string& userName,
                                        std::uint32_t kind, const SessionLogFields& session,
                                        std::string_view message) const
{
    Guard lock(*this);
    const CUser* user = GetUser(userName);
    if (user == nullptr)
        return false;
    return logManager.WriteUserLog(user->AuditFile(), user->m_AuditUser, user->m_AuditOptions, kind, session,
                                   message);
}

void CGroupMemberDatabase::SaveToRegistry(const std::string& keyPath)
{
    // The shared map save removes the keys of accounts that are gone. It
    // swallows what an account's save raised; the engine reports a failed
    // save of the accounts to the administrators, so it learns of it here.
    //
    // The accounts are written in one registry transaction: one durable commit
    // instead of one per value keeps the periodic save short for the engine
    // thread, and a crash never leaves half the accounts saved. The database
    // lock is taken before the transaction, the order every other holder of
    // this lock that touches the registry keeps too.
    Guard lock(*this);
    bool saved = false;
    std::uint32_t result = px::Registry::RunTransaction([&] {
        saved = SaveMapToRegistry(*this, keyPath);
        return saved ? px::ERROR_SUCCESS : px::ERROR_REGISTRY_IO_FAILED;
    });
    if (!saved || result != px::ERROR_SUCCESS)
        throw px::Exception("The user database could not be saved to the registry");
}

void CGroupMemberDatabase::LoadFromRegistry(const std::string& keyPath)
{
    LoadMapFromRegistry(*this, keyPath,
                        ElementsByTypeName("Type", {{"User", PX_RUNTIME_CLASS(CUser)},
                                                    {"Group", PX_RUNTIME_CLASS(CGroup)}}),
                        [this](const std::string& childName, std::unique_ptr<px::Object> element) {
                            std::unique_ptr<CFilterComponent> account(
                                static_cast<CFilterComponent*>(element.release()));
                            // A key without a "Name" value is the account of its key's name.
                            if (account->m_Name.empty())
                                account->m_Name = childName;
                            Add(std::move(account));
                        });
}

void CGroupMemberDatabase::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsStoring()) {
        px::MapStringToOb::Serialize(ar);
        return;
    }
    DeleteAll();
    try {
        std::size_t count = ar.ReadCount(kMinEntryBytes);
        while (count-- > 0) {
            const std::string key = ar.ReadString();
            std::unique_ptr<px::Object> element(ar.ReadObject(PX_RUNTIME_CLASS(CFilterComponent)));
            if (element == nullptr)
                throw px::ArchiveException(px::ArchiveException::badIndex, "null account");
            if (!IsAccount(element.get()))
                throw px::ArchiveException(px::ArchiveException::badClass, "not an account");
            std::unique_ptr<CFilterComponent> account(static_cast<CFilterComponent*>(element.release()));
            if (account->m_Name.empty())
                account->m_Name = key;
            Add(std::move(account));
        }
    } catch (const px::Exception&) {
        // What was read so far stays; the rest of the archive is ignored.
    }
}
