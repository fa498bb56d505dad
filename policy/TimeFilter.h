// CTimeFilter: when a restriction allows something. A moment matches when
// some inclusion matches it and no exclusion does; a filter without
// inclusions matches nothing.
//
// The two lists own their slices. Matching holds one list's lock at a time
// (inclusions, then exclusions); loading holds both, inclusions first.
//
// Registry form below K: "Name", "Description", then each inclusion at
// "K\Inclusion<n>" and each exclusion at "K\Exclusion<n>", numbered from 0 in
// list order. Loading replaces both lists: child keys whose names begin with
// "Incl" become inclusions, "Excl" exclusions (the first four characters,
// exactly), others are ignored.
// Archive form: Name, Description, then the inclusions and the exclusions,
// each as a count and the slices with their class identity. Loading replaces
// both lists.
#pragma once

#include "config/LockableList.h"
#include "platform/OleDateTime.h"
#include "policy/FilterComponent.h"
#include "policy/TimeSlice.h"

#include <string>

class CTimeFilter : public CFilterComponent {
    PX_DECLARE_SERIAL(CTimeFilter)
public:
    CTimeFilter();
    CTimeFilter(const CTimeFilter&) = delete;
    CTimeFilter& operator=(const CTimeFilter&) = delete;
    ~CTimeFilter() override;

    // Append the slice (the filter then owns it) unless that very object is
    // in the list already. Null is ignored.
    void AddInclusion(CTimeSlice* slice);
    void AddExclusion(CTimeSlice* slice);
    // Remove that object from the list and delete it; false when it is not
    // in the list (it is then left alone).
    bool RemoveInclusion(CTimeSlice* slice);
    bool RemoveExclusion(CTimeSlice* slice);

    bool Matches(const px::OleDateTime& t) const;

    // Iterate under the list's Lock / Guard.
    CLockableList& Inclusions() { return m_Inclusions; }
    CLockableList& Exclusions() { return m_Exclusions; }
    const CLockableList& Inclusions() const { return m_Inclusions; }
    const CLockableList& Exclusions() const { return m_Exclusions; }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

private:
    CLockableList m_Inclusions;
    CLockableList m_Exclusions;
};
