/*
 * Answers whether a session may do something, and denies unless some recipient grants. Check does
 * the work for both public questions in three stages: the account must be enabled, then the
 * engine's default right may grant, then the right's own recipients are asked. The recipient
 * list's lock also guards the description and covers saving and loading; type and flag are
 * atomics, so Check can read them before it takes that lock. A recipient cannot veto: one that
 * does not grant just passes the question on.
 */
#include "policy/Right.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"
#include "platform/Archive.h"
#include "policy/DefaultRights.h"
#include "policy/GroupMemberDatabase.h"

PX_IMPLEMENT_SERIAL(CRight, px::Object, 1)

CRight::CRight() : m_Recipients(PX_RUNTIME_CLASS(CRecipient)) {}

CRight::~CRight() = default;

// Any exception in the check, from the session, the database or a recipient, counts as a denial.
// The null time makes the clock be read only when needed.
bool CRight::IsAllowed(const IPolicySession& session, bool skipRequest)
{
    try {
        return Check(session, skipRequest, nullptr);
    } catch (...) {
        return false;
    }
}

bool CRight::IsAllowedAt(const IPolicySession& session, bool skipRequest, const px::OleDateTime& now)
{
    try {
        return Check(session, skipRequest, &now);
    } catch (...) {
        return false;
    }
}

bool CRight::Check(const IPolicySession& session, bool skipRequest, const px::OleDateTime* now)
{
    // 1. Only enabled users of the account database get anything.
    {
        // The name is fetched before the database is locked, so the session is not called under
        // that lock. The block ends the lock before any recipient list is locked, which keeps the
        // order list first, database second.
        const std::string userName = session.GetUserName();
        CGroupMemberDatabase* database = GetUserDatabase();
        if (database == nullptr)
            return false;
        CGroupMemberDatabase::Guard lock(*database);
        // The pointer is used only under the lock, since the user belongs to the database.
        const CUser* user = database->GetUser(userName);
        if (user == nullptr || !user->m_AccountEnabled)
            return false;
    }

    // 2. The engine's default right of the same type.
    const std::uint32_t type = m_RightType.load();
    // The type was read once into a local, so the range test and the lookup see the same number
    // even if SetRightType runs meanwhile. Being unsigned, it needs no lower bound.
    if (m_IncludeDefaultRights.load() != 0 && type <= 2) {
        IDefaultRights* defaults = GetDefaultRights();
        CRight* defaultRight = defaults != nullptr ? defaults->GetDefaultRight(type) : nullptr;
        if (defaultRight != nullptr) {
            // A default right never consults a default right.
            defaultRight->m_IncludeDefaultRights.store(0);
            // The engine's own default right asked directly needs no second look.
            if (defaultRight != this && defaultRight->Check(session, skipRequest, now))
                return true;
        }
    }

    // 3. The right's own recipients, in order.
    CLockableList::Guard lock(m_Recipients);
    for (px::Object* element : m_Recipients) {
        const auto* recipient = px::DynamicCast<CRecipient>(element);
        if (recipient != nullptr && recipient->IsAllowedAt(session, skipRequest, now))
            return true;
    }
    return false;
}

void CRight::AddRecipient(CRecipient* recipient)
{
    if (recipient == nullptr)
        return;
    CLockableList::Guard lock(m_Recipients);
    m_Recipients.AddTail(recipient);
}

CRecipient* CRight::AddRecipient(const std::string& name)
{
    // The unique_ptr keeps the recipient until AddTail has returned, so an exception there leaks
    // nothing. The returned pointer stays the right's property and ends with a removal or reload.
    auto recipient = std::make_unique<CRecipient>(name);
    CLockableList::Guard lock(m_Recipients);
    m_Recipients.AddTail(recipient.get());
    return recipient.release();
}

// The result outlives this lock. A caller that goes on using it should hold the list's lock around
// both, as RemoveRecipient does.
CRecipient* CRight::FindRecipient(const std::string& name) const
{
    CLockableList::Guard lock(m_Recipients);
    for (px::Object* element : m_Recipients) {
        auto* recipient = px::DynamicCast<CRecipient>(element);
        if (recipient != nullptr && recipient->m_UserName == name)
            return recipient;
    }
    return nullptr;
}

bool CRight::RemoveRecipient(const std::string& name)
{
    CLockableList::Guard lock(m_Recipients);
    // FindRecipient locks the list again on the same thread, so this code relies on a re-entrant
    // lock. The outer lock keeps the recipient in place between finding and removing.
    CRecipient* recipient = FindRecipient(name);
    if (recipient == nullptr)
        return false;
    m_Recipients.Remove(recipient);
    delete recipient;
    return true;
}

std::string CRight::GetDescription() const
{
    CLockableList::Guard lock(m_Recipients);
    return m_Description;
}

void CRight::SetDescription(std::string description)
{
    CLockableList::Guard lock(m_Recipients);
    m_Description = std::move(description);
}

void CRight::SaveToRegistry(const std::string& keyPath)
{
    // One lock over the whole save keeps the description and the recipients from changing halfway.
    CLockableList::Guard lock(m_Recipients);
    // Without this, going from three recipients to two would leave "Recipient2" behind, and the
    // next load would grant through it again.
    DeleteKeyTree(keyPath);
    WriteDWORD(keyPath, "RightType", m_RightType.load());
    WriteText(keyPath, std::string("Description"), m_Description);
    WriteDWORD(keyPath, "IncludeDefaultRights", m_IncludeDefaultRights.load());
    SaveListToRegistry(m_Recipients, keyPath, "Recipient", ListSaveMode::AddToKey);
}

void CRight::LoadFromRegistry(const std::string& keyPath)
{
    CLockableList::Guard lock(m_Recipients);
    // Missing values give type 0, an empty description and included default rights, the same as a
    // new CRight.
    m_RightType.store(ReadDWORD(keyPath, "RightType", 0));
    m_Description = ReadText(keyPath, "Description", "");
    m_IncludeDefaultRights.store(ReadDWORD(keyPath, "IncludeDefaultRights", 1));
    // A reload (the engine's reload command) replaces the recipients; adding
    // them again would double every recipient and the next save would store
    // the doubled list.
    m_Recipients.DeleteAll();
    LoadListFromRegistry(m_Recipients, keyPath, ElementsOfClass<CRecipient>());
}

void CRight::Serialize(px::Archive& ar)
{
    CLockableList::Guard lock(m_Recipients);
    if (ar.IsStoring()) {
        ar << m_RightType.load() << m_Description << m_IncludeDefaultRights.load();
    } else {
        // Both numbers are read into locals and stored after the whole read, so a malformed
        // archive that throws here leaves type and flag as they were.
        std::uint32_t type = 0, include = 0;
        ar >> type >> m_Description >> include;
        m_RightType.store(type);
        m_IncludeDefaultRights.store(include);
    }
    // Loading deletes the present recipients first.
    m_Recipients.Serialize(ar);
}
