// CRequestFilter: criteria that must all hold (a filter without criteria
// holds for everything). CRequestFilterCollection: filters of which one must
// hold (an empty collection holds for nothing).
//
// Session filters hold CRequestCriterion objects; the web cache's purge
// filter holds CCachePurgeCriterion objects, and a plain criterion met by
// MatchesEntry counts as not matching.
//
// Each operation takes the list's lock while it walks the list. Lock order
// while matching: the collection, then a filter's criteria, then whatever
// the judged session takes (the account database).
//
// Registry forms:
//   filter below K:      "Name", "Description", each criterion at
//                        "K\Criterion<n>" (with its "Type"), numbered from 0
//   collection below K:  each filter at "K\Filter<n>", numbered from 0
// A save replaces the key's contents. A load replaces the list: reloading
// does not add the criteria or filters a second time. Criteria of another
// "Type" than "CRequestCriterion" and "CCachePurgeCriterion" are skipped.
// Archive forms:
//   filter:      Name, Description, then the count and each criterion with
//                its class identity
//   collection:  the count and each filter with its class identity
// Loading replaces the list; elements read before a malformed part stay and
// the archive's exception goes on to the caller.
#pragma once

#include "config/LockableList.h"
#include "policy/FilterComponent.h"
#include "policy/PolicySession.h"
#include "policy/RequestCriterion.h"

#include <string>

class CRequestFilter : public CFilterComponent {
    PX_DECLARE_SERIAL(CRequestFilter)
public:
    CRequestFilter();
    CRequestFilter(const CRequestFilter&) = delete;
    CRequestFilter& operator=(const CRequestFilter&) = delete;
    ~CRequestFilter() override;

    // Appends (the filter then owns it) unless that object is present; null
    // is ignored.
    void AddCriterion(CRequestCriterion* criterion);
    // Removes and deletes it; false when it is not in the list.
    bool RemoveCriterion(CRequestCriterion* criterion);

    bool MatchesEntry(const ICacheEntryValues& entry) const;
    bool MatchesSession(const IPolicySession& session) const;

    // Iterate under its Lock / Guard.
    CLockableList& Criteria() { return m_Criteria; }
    const CLockableList& Criteria() const { return m_Criteria; }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

private:
    CLockableList m_Criteria;
};

class CRequestFilterCollection : public CLockableList {
    PX_DECLARE_SERIAL(CRequestFilterCollection)
public:
    CRequestFilterCollection();
    CRequestFilterCollection(const CRequestFilterCollection&) = delete;
    CRequestFilterCollection& operator=(const CRequestFilterCollection&) = delete;
    ~CRequestFilterCollection() override;

    // Appends (the collection then owns it); null is ignored.
    void AddFilter(CRequestFilter* filter);

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    bool MatchesEntry(const ICacheEntryValues& entry) const;
    bool MatchesSession(const IPolicySession& session) const;
};
