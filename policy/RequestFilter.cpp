/*
 * Judges a session or a cache entry by rules in two levels: a filter needs all its criteria, the
 * collection needs one of its filters. A match on the collection walks the filters until one
 * holds, and that filter walks its criteria until one fails. The lists own their elements and
 * carry the locks, so matching, editing and reloading meet at the same list lock. CFilterComponent
 * handles Name and Description, before the criteria are saved or loaded.
 */
#include "policy/RequestFilter.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"

PX_IMPLEMENT_SERIAL(CRequestFilter, CFilterComponent, 1)
PX_IMPLEMENT_SERIAL(CRequestFilterCollection, CLockableList, 1)

// --- CRequestFilter -------------------------------------------------------------

CRequestFilter::CRequestFilter() : m_Criteria(PX_RUNTIME_CLASS(CRequestCriterion)) {}

CRequestFilter::~CRequestFilter() = default;

// Find and AddTail share one lock, so two threads adding the same object cannot both miss it; an
// object listed twice would be deleted twice.
void CRequestFilter::AddCriterion(CRequestCriterion* criterion)
{
    if (criterion == nullptr)
        return;
    CLockableList::Guard lock(m_Criteria);
    if (m_Criteria.Find(criterion) == m_Criteria.end())
        m_Criteria.AddTail(criterion);
}

bool CRequestFilter::RemoveCriterion(CRequestCriterion* criterion)
{
    CLockableList::Guard lock(m_Criteria);
    // Remove only unlinks, so the deletion follows here. An object not in this list is not the
    // filter's to delete.
    if (criterion == nullptr || !m_Criteria.Remove(criterion))
        return false;
    delete criterion;
    return true;
}

bool CRequestFilter::MatchesEntry(const ICacheEntryValues& entry) const
{
    CLockableList::Guard lock(m_Criteria);
    for (px::Object* element : m_Criteria) {
        const auto* criterion = px::DynamicCast<CCachePurgeCriterion>(element);
        if (criterion == nullptr || !criterion->MatchesEntry(entry))
            return false;
    }
    return true;
}

// CCachePurgeCriterion derives from CRequestCriterion, so a purge criterion passes this cast and
// its inherited MatchesSession is asked.
bool CRequestFilter::MatchesSession(const IPolicySession& session) const
{
    CLockableList::Guard lock(m_Criteria);
    for (px::Object* element : m_Criteria) {
        const auto* criterion = px::DynamicCast<CRequestCriterion>(element);
        if (criterion == nullptr || !criterion->MatchesSession(session))
            return false;
    }
    return true;
}

void CRequestFilter::SaveToRegistry(const std::string& keyPath)
{
    // Clears old children first: after a save of three criteria and then one of two, "Criterion2"
    // would otherwise remain and return at the next load. AddToKey then keeps the Name and
    // Description just written.
    DeleteKeyTree(keyPath);
    CFilterComponent::SaveToRegistry(keyPath);
    SaveListToRegistry(m_Criteria, keyPath, "Criterion", ListSaveMode::AddToKey);
}

void CRequestFilter::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);
    // Held from emptying to refilling, because a filter without criteria matches everything and a
    // match in between would succeed.
    CLockableList::Guard lock(m_Criteria);
    // A reload replaces the criteria instead of adding them again.
    m_Criteria.DeleteAll();
    LoadListFromRegistry(m_Criteria, keyPath,
                         ElementsByClassName<CRequestCriterion>("Type", [](std::string_view cls) {
                             return cls == "CRequestCriterion" || cls == "CCachePurgeCriterion";
                         }));
}

void CRequestFilter::Serialize(px::Archive& ar)
{
    CFilterComponent::Serialize(ar);
    // Loading deletes the present criteria first (under the list's lock).
    m_Criteria.Serialize(ar);
}

// --- CRequestFilterCollection ---------------------------------------------------

CRequestFilterCollection::CRequestFilterCollection() : CLockableList(PX_RUNTIME_CLASS(CRequestFilter)) {}

CRequestFilterCollection::~CRequestFilterCollection() = default;

// Makes no search for duplicates, unlike AddCriterion: the caller must add an object once only, as
// the collection deletes what it holds.
void CRequestFilterCollection::AddFilter(CRequestFilter* filter)
{
    if (filter == nullptr)
        return;
    Guard lock(*this);
    AddTail(filter);
}

void CRequestFilterCollection::SaveToRegistry(const std::string& keyPath)
{
    SaveListToRegistry(*this, keyPath, "Filter", ListSaveMode::ReplaceKey);
}

void CRequestFilterCollection::LoadFromRegistry(const std::string& keyPath)
{
    Guard lock(*this);
    // A reload replaces the filters instead of adding them again.
    DeleteAll();
    LoadListFromRegistry(*this, keyPath, ElementsOfClass<CRequestFilter>());
}

bool CRequestFilterCollection::MatchesEntry(const ICacheEntryValues& entry) const
{
    Guard lock(*this);
    for (px::Object* element : *this) {
        const auto* filter = px::DynamicCast<CRequestFilter>(element);
        // An element of another class is passed over here, while in a filter it fails the match;
        // both lean to "no match". With filters {A, B} and {C}, a thing meeting only A gives
        // false, one meeting only C gives true.
        if (filter != nullptr && filter->MatchesEntry(entry))
            return true;
    }
    return false;
}

bool CRequestFilterCollection::MatchesSession(const IPolicySession& session) const
{
    Guard lock(*this);
    for (px::Object* element : *this) {
        const auto* filter = px::DynamicCast<CRequestFilter>(element);
        if (filter != nullptr && filter->MatchesSession(session))
            return true;
    }
    return false;
}
