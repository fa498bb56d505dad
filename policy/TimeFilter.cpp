/*
 * Decides whether a moment falls in some inclusion and in no exclusion. Both lists hold CTimeSlice
 * objects and go through the same three helpers, which add, remove and search under the lock of
 * the list they are given. Saving and loading keep the lists apart by the names of the child keys,
 * the archive by their order.
 */
#include "policy/TimeFilter.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"

PX_IMPLEMENT_SERIAL(CTimeFilter, CFilterComponent, 1)

namespace {

// Compares objects, not contents: two slices with equal times may both be added. Only this list is
// searched, so a slice must not be given to both lists, as each deletes its own.
void AddUnique(CLockableList& list, CTimeSlice* slice)
{
    if (slice == nullptr)
        return;
    CLockableList::Guard lock(list);
    if (list.Find(slice) == list.end())
        list.AddTail(slice);
}

bool RemoveAndDelete(CLockableList& list, CTimeSlice* slice)
{
    CLockableList::Guard lock(list);
    // A slice held by the other list is not found here and so is not deleted.
    if (slice == nullptr || !list.Remove(slice))
        return false;
    delete slice;
    return true;
}

bool AnyMatches(const CLockableList& list, const px::OleDateTime& t)
{
    CLockableList::Guard lock(list);
    for (px::Object* element : list) {
        const CTimeSlice* slice = px::DynamicCast<CTimeSlice>(element);
        if (slice != nullptr && slice->Matches(t))
            return true;
    }
    return false;
}

} // namespace

CTimeFilter::CTimeFilter()
    : m_Inclusions(PX_RUNTIME_CLASS(CTimeSlice)), m_Exclusions(PX_RUNTIME_CLASS(CTimeSlice))
{
}

CTimeFilter::~CTimeFilter() = default;

void CTimeFilter::AddInclusion(CTimeSlice* slice)
{
    AddUnique(m_Inclusions, slice);
}

void CTimeFilter::AddExclusion(CTimeSlice* slice)
{
    AddUnique(m_Exclusions, slice);
}

bool CTimeFilter::RemoveInclusion(CTimeSlice* slice)
{
    return RemoveAndDelete(m_Inclusions, slice);
}

bool CTimeFilter::RemoveExclusion(CTimeSlice* slice)
{
    return RemoveAndDelete(m_Exclusions, slice);
}

bool CTimeFilter::Matches(const px::OleDateTime& t) const
{
    // With weekdays 9:00 to 17:00 included and Mondays 12:00 to 13:00 excluded, Monday 12:30
    // passes this test but fails the next; Monday 14:00 passes both. Without exclusions the second
    // search finds nothing and the inclusion decides.
    if (!AnyMatches(m_Inclusions, t))
        return false;
    return !AnyMatches(m_Exclusions, t);
}

void CTimeFilter::SaveToRegistry(const std::string& keyPath)
{
    // Child keys of a longer earlier list would otherwise survive and be loaded again.
    DeleteKeyTree(keyPath);
    CFilterComponent::SaveToRegistry(keyPath);
    SaveListToRegistry(m_Inclusions, keyPath, "Inclusion", ListSaveMode::AddToKey);
    SaveListToRegistry(m_Exclusions, keyPath, "Exclusion", ListSaveMode::AddToKey);
}

void CTimeFilter::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);
    // Both locks are held until the end, so no match sees new inclusions with old exclusions.
    // Other code that needs both must take them in this order to avoid a deadlock.
    CLockableList::Guard inclusionsLock(m_Inclusions);
    CLockableList::Guard exclusionsLock(m_Exclusions);
    // A reload replaces the slices; appending to what is there would double
    // every slice at each reload and save the doubled lists.
    m_Inclusions.DeleteAll();
    m_Exclusions.DeleteAll();
    try {
        for (const std::string& child : EnumerateSubKeys(keyPath)) {
            if (child.size() > kMaxChildKeyName)
                continue;
            // A name shorter than four characters gives a shorter view rather than an exception,
            // and matches neither prefix. The number in the name is not read; slices follow the
            // enumeration, and their order does not change what matches.
            const std::string_view kind = std::string_view(child).substr(0, 4);
            CLockableList* list = kind == "Incl"   ? &m_Inclusions
                                  : kind == "Excl" ? &m_Exclusions
                                                   : nullptr;
            if (list == nullptr)
                continue;
            auto slice = std::make_unique<CTimeSlice>();
            slice->LoadFromRegistry(ChildPath(keyPath, child));
            // Released only after AddTail has succeeded, so a slice whose loading or adding throws
            // is freed.
            list->AddTail(slice.get());
            slice.release();
        }
    } catch (...) {
        // What was loaded stays; a configuration read never fails its caller.
    }
}

void CTimeFilter::Serialize(px::Archive& ar)
{
    CFilterComponent::Serialize(ar);
    // Both lists have the same form in the archive, so swapping these two lines would turn
    // inclusions into exclusions without an error.
    m_Inclusions.Serialize(ar);
    m_Exclusions.Serialize(ar);
}
