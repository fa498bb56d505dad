// CLockableList: the platform's ordered list of objects with a recursive
// lock of its own, the base of the engine's list collections.
//
// Locking, Serialize and the registry persistence pair come from
// CLockableCollection (config/LockableCollection.h), which describes them:
//
//     void Lock() const;      // recursive; waits without time-out
//     void Unlock() const;
//     void Serialize(px::Archive& ar) override;              // under the lock
//     void SaveToRegistry(const std::string& keyPath) override;   // nothing here
//     void LoadFromRegistry(const std::string& keyPath) override; // nothing here
#pragma once

#include "config/CollectionLock.h"
#include "config/LockableCollection.h"
#include "config/RegistryPersistent.h"
#include "platform/Collections.h"
#include "platform/Sync.h"

#include <string>

class CLockableList : public CLockableCollection<px::ObList> {
    PX_DECLARE_SERIAL(CLockableList)
public:
    using Guard = CCollectionLock<CLockableList>;

    CLockableList();
    explicit CLockableList(const px::RuntimeClass* elementClass);
    ~CLockableList() override;
};
