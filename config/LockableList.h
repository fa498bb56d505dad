// CLockableList: the platform's ordered list of objects with a recursive
// lock of its own, the base of the engine's list collections.
//
// Every operation of a derived class, and every caller that iterates the
// collection itself, runs under Lock() / Unlock() (or the scope guard
// CLockableList::Guard). The lock is recursive: the holder may lock again and
// must unlock as often, so an operation that locks may call others that lock.
//
// The collection owns its elements (see platform/Collections.h). Serialize:
// storing writes the count and each element with its class identity under
// the lock; loading takes the lock, deletes the present elements (a
// collection that does not own them only lets go of them), then reads the new
// ones. Elements read before a failure stay; the lock is released either way.
//
// Registry persistence: SaveToRegistry / LoadFromRegistry do nothing here; a
// derived class overrides them with the shared algorithms of
// config/RegistryCollections.h, and an owner that keeps a plain CLockableList
// as a member calls those algorithms for it.
#pragma once

#include "config/CollectionLock.h"
#include "config/RegistryPersistent.h"
#include "platform/Collections.h"
#include "platform/Sync.h"

#include <string>

class CLockableList : public px::ObList, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CLockableList)
public:
    using Guard = CCollectionLock<CLockableList>;

    CLockableList();
    explicit CLockableList(const px::RuntimeClass* elementClass);
    ~CLockableList() override;

    // Waits for the lock without time-out.
    void Lock() const { mutex_.Wait(px::INFINITE); }
    void Unlock() const { mutex_.Release(); }

    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

private:
    mutable px::Mutex mutex_;
};
