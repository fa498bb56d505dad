/*
 * Keeps locations in order and answers an address with the first match. Lookups by name go through
 * IndexOf, whose result holds only while the same lock is held, so callers find and change within
 * one Guard. Saving prunes stale child keys and then writes the array; loading empties the array
 * and then fills it.
 */
#include "policy/LocationArray.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"
#include "platform/Archive.h"
#include "platform/Registry.h"

#include <set>
#include <utility>

PX_IMPLEMENT_SERIAL(CLocationArray, CLockableArray, 1)

namespace {

constexpr std::string_view kPrefix = "Location";

CLocation* LocationAt(const CLockableArray& array, std::size_t index)
{
    return px::DynamicCast<CLocation>(array.GetAt(index));
}

} // namespace

CLocationArray::CLocationArray() : CLockableArray(PX_RUNTIME_CLASS(CLocation)) {}

CLocationArray::~CLocationArray() = default;

void CLocationArray::AddLocation(CLocation* location)
{
    if (location == nullptr)
        return;
    Guard lock(*this);
    Add(location);
}

std::ptrdiff_t CLocationArray::IndexOf(const std::string& name) const
{
    for (std::size_t i = 0; i < GetSize(); ++i) {
        const CLocation* location = LocationAt(*this, i);
        if (location != nullptr && location->GetName() == name)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

CLocation* CLocationArray::FindLocation(const std::string& name) const
{
    Guard lock(*this);
    const std::ptrdiff_t i = IndexOf(name);
    // The array still owns the location, so a caller that shares the array with other threads must
    // hold its own Guard for as long as it uses the pointer.
    return i < 0 ? nullptr : LocationAt(*this, static_cast<std::size_t>(i));
}

bool CLocationArray::DeleteLocation(const std::string& name)
{
    Guard lock(*this);
    const std::ptrdiff_t i = IndexOf(name);
    if (i < 0)
        return false;
    px::Object* location = GetAt(static_cast<std::size_t>(i));
    RemoveAt(static_cast<std::size_t>(i));
    delete location;
    return true;
}

bool CLocationArray::Promote(const std::string& name)
{
    Guard lock(*this);
    const std::ptrdiff_t i = IndexOf(name);
    if (i < 0)
        return false;
    // Swaps with the nearest occupied position and leaves gaps where they are: promoting B in [A,
    // empty, B] gives [B, empty, A]. The signed j lets the loop end at -1.
    for (std::ptrdiff_t j = i - 1; j >= 0; --j) {
        if (GetAt(static_cast<std::size_t>(j)) != nullptr) {
            std::swap(ElementAt(static_cast<std::size_t>(i)), ElementAt(static_cast<std::size_t>(j)));
            return true;
        }
    }
    return false;
}

bool CLocationArray::Demote(const std::string& name)
{
    Guard lock(*this);
    const std::ptrdiff_t i = IndexOf(name);
    if (i < 0)
        return false;
    for (std::size_t j = static_cast<std::size_t>(i) + 1; j < GetSize(); ++j) {
        if (GetAt(j) != nullptr) {
            std::swap(ElementAt(static_cast<std::size_t>(i)), ElementAt(j));
            return true;
        }
    }
    return false;
}

std::string CLocationArray::UserForAddress(std::string_view address) const
{
    Guard lock(*this);
    for (std::size_t i = 0; i < GetSize(); ++i) {
        const CLocation* location = LocationAt(*this, i);
        // The name is copied out before the Guard is released, so the result stays valid if the
        // location is deleted later.
        if (location != nullptr && location->Matches(address))
            return location->m_Username;
    }
    return {};
}

void CLocationArray::DeleteAll()
{
    Guard lock(*this);
    CLockableArray::DeleteAll();
}

void CLocationArray::SaveToRegistry(const std::string& keyPath)
{
    Guard lock(*this);
    try {
        // Child keys that will not be written now are stale: after a
        // location was deleted the array is one shorter, and its last key
        // would otherwise load again as a copy.
        std::set<std::string> written;
        for (std::size_t i = 0; i < GetSize(); ++i)
            if (GetAt(i) != nullptr)
                written.insert(px::FoldRegistryName(std::string(kPrefix) + std::to_string(i)));
        // With Location0 to Location2 stored and two locations left at positions 0 and 1, just
        // Location2 is deleted. Both sides are folded because registry names ignore case.
        for (const std::string& child : EnumerateSubKeys(keyPath))
            if (written.count(px::FoldRegistryName(child)) == 0)
                DeleteKeyTree(ChildPath(keyPath, child));
    } catch (...) {
        // Saving the locations matters more than tidying the key.
    }
    SaveArrayToRegistry(*this, keyPath, kPrefix);
}

void CLocationArray::LoadFromRegistry(const std::string& keyPath)
{
    // One lock spans the emptying and the refill, so other threads that take it do not see a
    // half-loaded array. DeleteAll takes it again, which needs a recursive lock.
    Guard lock(*this);
    // The registry is the whole truth on a reload: locations added since the
    // last save do not survive it.
    DeleteAll();
    LoadArrayFromRegistry(*this, keyPath, kPrefix, ElementsOfClass<CLocation>());
}

void CLocationArray::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        CLockableArray::Serialize(ar);
        return;
    }
    // Only px::Exception is absorbed here; other exceptions, and faults while storing, reach the
    // caller.
    try {
        CLockableArray::Serialize(ar); // deletes the present locations first
    } catch (const px::Exception&) {
        // A malformed upload keeps what was read before the fault.
    }
}
