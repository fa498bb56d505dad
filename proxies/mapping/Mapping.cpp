/*
 * Chooses the destination for a mapped connection and keeps the rules for that choice in the
 * registry and in archives. Find walks the list under its lock and puts the session to each
 * entry's Matches in turn; the first yes supplies the destination, and the default stands in if it
 * is allowed. Because the first match wins, list order is part of the data: a save numbers the
 * keys in that order and a load sorts by those numbers. Registry calls go from the list to each
 * entry, while archives leave the entries to the base class.
 */
#include "proxies/mapping/Mapping.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "policy/FilterComponent.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/LocationPatterns.h"
#include "policy/PolicySession.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

PX_IMPLEMENT_SERIAL(CMapping, px::Object, 1)
PX_IMPLEMENT_SERIAL(CMappings, CLockableList, 1)

const char* const CMappings::kKeyName = "Mappings";
const char* const CMappings::kMappingPrefix = "Mapping";

// ---- CMapping ---------------------------------------------------------------------------

CMapping::CMapping() = default;
CMapping::~CMapping() = default;

// When both conditions are set, both must hold. A user condition that cannot be checked, because
// there is no account database or the named account is not in it, counts as not met, so Find moves
// on to the next mapping.
bool CMapping::Matches(const IPolicySession& session) const
{
    if (m_Enabled == 0)
        return false;
    if (m_SpecifyUser != 0) {
        // The session's name first: the session takes a lock of its own.
        const std::string userName = session.GetUserName();
        CGroupMemberDatabase* database = GetUserDatabase();
        if (database == nullptr)
            return false;
        // The guard must last until Includes has returned, since account comes from the database.
        // It ends with this block, before the client address is looked at.
        CGroupMemberDatabase::Guard lock(*database);
        CFilterComponent* account = database->Find(m_UserName);
        if (account == nullptr || !account->Includes(userName))
            return false;
    }
    if (m_SpecifyLocation == 0)
        return true;
    const std::string address = session.GetClientAddress();
    return AnyLocationPatternMatches(m_IncludedLocations, address) &&
           !AnyLocationPatternMatches(m_ExcludedLocations, address);
}

std::string CMapping::GetDescription()
{
    // Longer text is cut to 399 characters, so a very long host loses its end and the port with
    // it. The parts added below go to the string and are not cut.
    char head[400];
    std::snprintf(head, sizeof head, "Link to %s:%u", m_Destination.GetHost().c_str(),
                  static_cast<unsigned>(m_Destination.GetPort()));
    std::string text = head;
    if (m_SpecifyLocation == 0 && m_SpecifyUser == 0) {
        text += " no dependencies";
    } else {
        // With both conditions set on a disabled mapping to gate:80 the result is "Link to gate:80
        // by location and user (disabled)".
        text += " by ";
        if (m_SpecifyLocation != 0)
            text += "location";
        if (m_SpecifyLocation != 0 && m_SpecifyUser != 0)
            text += " and ";
        if (m_SpecifyUser != 0)
            text += "user";
    }
    if (m_Enabled == 0)
        text += " (disabled)";
    m_Description = text;
    return text;
}

void CMapping::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        ar << m_Enabled << m_SpecifyUser << m_SpecifyLocation << m_UserName;
        m_Destination.Serialize(ar);
        m_IncludedLocations.Serialize(ar);
        m_ExcludedLocations.Serialize(ar);
    } else {
        // Fields carry no names in the archive, so this order must stay the same as in the storing
        // branch. The description is not stored; GetDescription builds it anew.
        ar >> m_Enabled >> m_SpecifyUser >> m_SpecifyLocation >> m_UserName;
        m_Destination.Serialize(ar);
        // The list forms add to what is there.
        m_IncludedLocations.RemoveAll();
        m_IncludedLocations.Serialize(ar);
        m_ExcludedLocations.RemoveAll();
        m_ExcludedLocations.Serialize(ar);
    }
}

void CMapping::SaveToRegistry(const std::string& keyPath)
{
    WriteDWORD(keyPath, "Enabled", m_Enabled);
    WriteDWORD(keyPath, "SpecifyUser", m_SpecifyUser);
    WriteDWORD(keyPath, "SpecifyLocation", m_SpecifyLocation);
    WriteText(keyPath, std::string("UserName"), m_UserName);
    m_Destination.SaveToRegistry(keyPath);
    SaveLocationPatterns(ChildPath(keyPath, "IncludedLocations"), m_IncludedLocations);
    SaveLocationPatterns(ChildPath(keyPath, "ExcludedLocations"), m_ExcludedLocations);
}

void CMapping::LoadFromRegistry(const std::string& keyPath)
{
    // A key that holds only a host and port therefore gives an enabled mapping without conditions,
    // which applies to every session and hides the mappings after it.
    m_Enabled = ReadDWORD(keyPath, "Enabled", 1);
    m_SpecifyUser = ReadDWORD(keyPath, "SpecifyUser", 0);
    m_SpecifyLocation = ReadDWORD(keyPath, "SpecifyLocation", 0);
    m_UserName = ReadText(keyPath, "UserName", "");
    m_Destination.LoadFromRegistry(keyPath);
    LoadLocationPatterns(ChildPath(keyPath, "IncludedLocations"), m_IncludedLocations);
    LoadLocationPatterns(ChildPath(keyPath, "ExcludedLocations"), m_ExcludedLocations);
}

// ---- CMappings ---------------------------------------------------------------------------

CMappings::CMappings() : CLockableList(PX_RUNTIME_CLASS(CMapping)) {}
CMappings::~CMappings() = default;

bool CMappings::Find(const IPolicySession& session, CHostPort& destination) const
{
    // Held while Matches runs, so the account database's lock is taken inside this one; code that
    // needs both must take them in the same order. The destination is copied out before the lock
    // is released, and is left untouched when the result is false.
    Guard lock(*this);
    for (const px::Object* element : *this) {
        const auto* mapping = static_cast<const CMapping*>(element);
        if (mapping != nullptr && mapping->Matches(session)) {
            destination = mapping->m_Destination;
            return true;
        }
    }
    if (m_AllowDefault == 0)
        return false;
    destination = m_Default;
    return true;
}

void CMappings::AddMapping(CMapping* mapping)
{
    Guard lock(*this);
    AddTail(mapping);
}

CMapping* CMappings::GetMapping(std::size_t index) const
{
    // The lock covers the lookup only. The returned pointer stays the list's and is good only
    // while the mapping remains in it.
    Guard lock(*this);
    return static_cast<CMapping*>(GetAt(index));
}

namespace {

// The number after the prefix of a key name made of the prefix and decimal
// digits only; false for any other name.
bool MappingNumber(const std::string& name, std::size_t prefixLength, std::uint64_t& number)
{
    // At most ten digits are accepted, so the largest value, 9999999999, fits the 64-bit number
    // without overflow. "Mapping10" with a prefix length of 7 gives 1, then 1 * 10 + 0 = 10; a
    // bare "Mapping" has no digits and is refused.
    if (name.size() <= prefixLength || name.size() - prefixLength > 10)
        return false;
    number = 0;
    for (std::size_t i = prefixLength; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
        number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return true;
}

} // namespace

void CMappings::SaveToRegistry(const std::string& keyPath)
{
    const std::string key = ChildPath(keyPath, kKeyName);
    Guard lock(*this);
    // The stored list is always the one in memory, however long it was.
    DeleteKeyTree(key);
    WriteDWORD(key, "AllowDefault", m_AllowDefault);
    m_Default.SaveToRegistry(key);
    unsigned index = 0;
    for (px::Object* element : *this) {
        auto* mapping = static_cast<CMapping*>(element);
        if (mapping == nullptr)
            continue;
        mapping->SaveToRegistry(ChildPath(key, kMappingPrefix + std::to_string(index)));
        // Counts only the entries written, so a null element leaves no gap in the key numbers.
        ++index;
    }
}

void CMappings::LoadFromRegistry(const std::string& keyPath)
{
    const std::string key = ChildPath(keyPath, kKeyName);
    Guard lock(*this);
    // The present mappings go first, as the loop at the end only appends.
    DeleteAll();
    m_AllowDefault = ReadDWORD(key, "AllowDefault", 1);
    m_Default.LoadFromRegistry(key);

    const std::string prefix = kMappingPrefix;
    // Keys 10, 2 and 1 come out as 1, 2, 10. Names with equal numbers, such as "Mapping1" and
    // "Mapping01", keep the order in which the registry listed them, because the sort is stable.
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    std::vector<std::string> others;
    for (const std::string& child : EnumerateSubKeys(key)) {
        if (child.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::uint64_t number = 0;
        if (MappingNumber(child, prefix.size(), number))
            numbered.emplace_back(number, child);
        else
            others.push_back(child);
    }
    // First-match order must survive a restart: numbers, not names, decide.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> order;
    for (auto& [number, name] : numbered)
        order.push_back(name);
    order.insert(order.end(), others.begin(), others.end());
    for (const std::string& child : order) {
        // The unique_ptr frees the mapping should its load throw; release then hands it to the
        // list, which owns it from there.
        auto mapping = std::make_unique<CMapping>();
        mapping->LoadFromRegistry(ChildPath(key, child));
        AddTail(mapping.release());
    }
}

void CMappings::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsStoring()) {
        ar << m_AllowDefault;
        m_Default.Serialize(ar);
    } else {
        ar >> m_AllowDefault;
        // Emptied before the base class reads the stored mappings, so that old entries do not stay
        // in front of them and win the match.
        DeleteAll();
        m_Default.Serialize(ar);
    }
    CLockableList::Serialize(ar);
}
