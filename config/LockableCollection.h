// CLockableCollection<Collection>: what the lockable collections
// (CLockableArray, CLockableList, CLockableMap) add to a platform collection:
// a recursive lock of its own, loading under that lock, and the registry
// persistence pair.
//
// Every operation of a derived class, and every caller that iterates the
// collection itself, runs under Lock() / Unlock() (or the scope guard
// CCollectionLock, which each lockable collection names Guard). The lock is
// recursive: the holder may lock again and must unlock as often, so an
// operation that locks may call others that lock.
//
// The collection owns its elements (see platform/Collections.h). Serialize:
// storing writes the count and each element with its class identity under
// the lock; loading takes the lock, deletes the present elements (a
// collection that does not own them only lets go of them), then reads the new
// ones. Elements read before a failure stay; the lock is released either way.
//
// Registry persistence: SaveToRegistry / LoadFromRegistry do nothing here; a
// derived class overrides them with the shared algorithms of
// config/RegistryCollections.h, and an owner that keeps a plain lockable
// collection as a member calls those algorithms for it.
//
// This is a building block, not a class of its own: it has no run-time class,
// and the lockable collections declare theirs with the platform collection as
// the base.
#pragma once

#include "config/CollectionLock.h"
#include "config/RegistryPersistent.h"
#include "platform/Collections.h"
#include "platform/Sync.h"

#include <string>

template <class Collection>
class CLockableCollection : public Collection, public CRegistryPersistent {
public:
    // Waits for the lock without time-out.
    void Lock() const { mutex_.Wait(px::INFINITE); }
    void Unlock() const { mutex_.Release(); }
    // Takes the lock only if no other thread holds it; true when taken.
    bool TryLock() const { return mutex_.Wait(0) == px::WAIT_OBJECT_0; }

    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

protected:
    CLockableCollection() = default;
    explicit CLockableCollection(const px::RuntimeClass* elementClass) : Collection(elementClass) {}

private:
    mutable px::Mutex mutex_;
};

// Made once, in config/LockableCollection.cpp.
extern template class CLockableCollection<px::ObArray>;
extern template class CLockableCollection<px::ObList>;
extern template class CLockableCollection<px::MapStringToOb>;
