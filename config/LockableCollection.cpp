/*
 * Loads and stores a collection under its own lock; the registry pair does nothing at this level.
 */
#include "config/LockableCollection.h"

#include "platform/Archive.h"

template <class Collection>
void CLockableCollection<Collection>::Serialize(px::Archive& ar)
{
    CCollectionLock<CLockableCollection> lock(*this);
    if (ar.IsLoading()) {
        if (this->OwnsElements())
            this->DeleteAll();
        else
            this->RemoveAll();
    }
    Collection::Serialize(ar);
}

template <class Collection>
void CLockableCollection<Collection>::SaveToRegistry(const std::string& keyPath) {}

template <class Collection>
void CLockableCollection<Collection>::LoadFromRegistry(const std::string& keyPath) {}

// The member bodies exist only here, so another collection type needs its own instantiation and
// extern declaration.
template class CLockableCollection<px::ObArray>;
template class CLockableCollection<px::ObList>;
template class CLockableCollection<px::MapStringToOb>;
