/*
 * Decides whether a session is granted a right by running the restrictions as a chain: level,
 * account, address, time and request, where the first failure refuses. IsAllowed passes to
 * IsAllowedAt, which turns exceptions from Check into a refusal. Each m_Specify flag switches its
 * test on, while the settings behind a switched-off test are still saved and loaded. The archive
 * form carries no field names, so both directions of Serialize must keep the same order.
 */
#include "policy/Recipient.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"
#include "platform/Archive.h"
#include "platform/Registry.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/IPFilter.h"
#include "policy/LocationPatterns.h"

PX_IMPLEMENT_SERIAL(CRecipient, px::Object, 1)

namespace {

constexpr const char* kEveryone = "Everyone";
constexpr const char* kUnrestricted = "Unrestricted Rights";

} // namespace

CRecipient::CRecipient() : m_UserName(kEveryone), m_Description(kUnrestricted) {}

// Setting m_SpecifyUser is what makes the name count; with the flag at 0, Check does not look at
// m_UserName.
CRecipient::CRecipient(std::string name)
    : m_UserName(std::move(name)), m_Description(kUnrestricted), m_SpecifyUser(1)
{
}

CRecipient::~CRecipient() = default;

bool CRecipient::IsAllowed(const IPolicySession& session, bool skipRequest) const
{
    return IsAllowedAt(session, skipRequest, nullptr);
}

bool CRecipient::IsAllowedAt(const IPolicySession& session, bool skipRequest,
                             const px::OleDateTime* now) const
{
    try {
        return Check(session, skipRequest, now);
    } catch (...) {
        return false;
    }
}

bool CRecipient::Check(const IPolicySession& session, bool skipRequest, const px::OleDateTime* now) const
{
    // A minimum of 1 refuses a session at level 0 and lets levels 1 and 2 go on to the next test.
    if (session.GetAuthenticationLevel() < m_MinimumSecurityLevel)
        return false;

    if (m_SpecifyUser != 0) {
        // The session's name first: the session may take locks of its own
        // that come before the account database's.
        const std::string userName = session.GetUserName();
        // Without a database the account cannot be confirmed, so the restriction refuses.
        CGroupMemberDatabase* database = GetUserDatabase();
        if (database == nullptr)
            return false;
        // The lock must cover both the lookup and Includes, because another thread could otherwise
        // change the account between the two.
        CGroupMemberDatabase::Guard lock(*database);
        CFilterComponent* account = database->Find(m_UserName);
        if (account == nullptr || !account->Includes(userName))
            return false;
    }

    if (m_SpecifyLocation != 0) {
        const std::string address = session.GetClientAddress();
        if (!AnyLocationPatternMatches(m_IncludedLocations, address))
            return false;
        if (AnyLocationPatternMatches(m_ExcludedLocations, address))
            return false;
    }

    if (m_SpecifyTime != 0 &&
        !m_TimeFilter.Matches(now != nullptr ? *now : px::OleDateTime::GetCurrentTime()))
        return false;

    // skipRequest waives this test alone; the level, account, address and time tests have already
    // been applied.
    if (m_SpecifyRequest != 0 && !skipRequest && !m_RequestFilter.MatchesSession(session))
        return false;

    return true;
}

void CRecipient::SaveToRegistry(const std::string& keyPath)
{
    WriteText(keyPath, std::string("UserName"), m_UserName);
    WriteText(keyPath, std::string("Description"), m_Description);
    WriteDWORD(keyPath, "SpecifyUser", m_SpecifyUser);
    WriteDWORD(keyPath, "SpecifyLocation", m_SpecifyLocation);
    WriteDWORD(keyPath, "SpecifyTime", m_SpecifyTime);
    WriteDWORD(keyPath, "SpecifyRequest", m_SpecifyRequest);
    // The registry holds unsigned numbers, so -1 is written as 4294967295 and the cast on loading
    // turns it back into -1.
    WriteDWORD(keyPath, "MinimumSecurityLevel", static_cast<std::uint32_t>(m_MinimumSecurityLevel));
    SaveLocationPatterns(ChildPath(keyPath, "IncludedLocations"), m_IncludedLocations);
    SaveLocationPatterns(ChildPath(keyPath, "ExcludedLocations"), m_ExcludedLocations);
    m_TimeFilter.SaveToRegistry(ChildPath(keyPath, "TimeFilter"));
    m_RequestFilter.SaveToRegistry(ChildPath(keyPath, "RequestFilter"));
}

void CRecipient::LoadFromRegistry(const std::string& keyPath)
{
    // Missing values fall back to the state of a default-constructed recipient, with the flags at
    // 0.
    m_UserName = ReadText(keyPath, "UserName", kEveryone);
    m_Description = ReadText(keyPath, "Description", kUnrestricted);
    m_SpecifyUser = ReadDWORD(keyPath, "SpecifyUser", 0);
    m_SpecifyLocation = ReadDWORD(keyPath, "SpecifyLocation", 0);
    m_SpecifyTime = ReadDWORD(keyPath, "SpecifyTime", 0);
    m_SpecifyRequest = ReadDWORD(keyPath, "SpecifyRequest", 0);
    m_MinimumSecurityLevel = static_cast<std::int32_t>(ReadDWORD(keyPath, "MinimumSecurityLevel", 0));
    LoadLocationPatterns(ChildPath(keyPath, "IncludedLocations"), m_IncludedLocations);
    LoadLocationPatterns(ChildPath(keyPath, "ExcludedLocations"), m_ExcludedLocations);
    m_TimeFilter.LoadFromRegistry(ChildPath(keyPath, "TimeFilter"));
    m_RequestFilter.LoadFromRegistry(ChildPath(keyPath, "RequestFilter"));
}

void CRecipient::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        ar << m_UserName << m_Description << m_SpecifyUser << m_SpecifyLocation << m_SpecifyTime
           << m_SpecifyRequest << m_MinimumSecurityLevel;
        m_IncludedLocations.Serialize(ar);
        m_ExcludedLocations.Serialize(ar);
    } else {
        ar >> m_UserName >> m_Description >> m_SpecifyUser >> m_SpecifyLocation >> m_SpecifyTime >>
            m_SpecifyRequest >> m_MinimumSecurityLevel;
        // The list forms add to what is there.
        m_IncludedLocations.RemoveAll();
        m_IncludedLocations.Serialize(ar);
        m_ExcludedLocations.RemoveAll();
        m_ExcludedLocations.Serialize(ar);
    }
    // These two handle both directions themselves, so they stand outside the branch, last in
    // either layout.
    m_TimeFilter.Serialize(ar);
    m_RequestFilter.Serialize(ar);
}
